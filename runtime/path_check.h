// The shape every path from outside the process must have before it is
// used: absolute, without a ".." component and without a NUL byte. Only the
// text is looked at; what the path names is the caller's to check. Any
// thread.
#pragma once

#include <string_view>

namespace tq {

inline bool is_plain_absolute_path(std::string_view path) noexcept {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
  // Walk the components: "/a/../b", "/..", "/a/.." are all refused.
  for (size_t pos = 0; pos < path.size();) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    if (path.substr(pos, next - pos) == "..") return false;
    pos = next + 1;
  }
  return true;
}

}  // namespace tq
