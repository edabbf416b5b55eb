#include "repair/freeze.h"

#include <curl/curl.h>

#include <mutex>

#include "runtime/dprintf.h"

namespace repair {

namespace {

std::mutex settings_lock;
freeze_service settings;

// A small reader of one JSON text: enough to find a top-level member of an
// object and to skip any value. Malformed input reads as "no".
class json_reader {
 public:
  explicit json_reader(std::string_view s) : s_(s) {}

  // The value of the top-level member `key` when it is a string; false when
  // the text is not one object, or the member is missing or not a string.
  bool member_string(std::string_view key, std::string& out) {
    ws();
    if (!eat('{')) return false;
    bool found = false;
    ws();
    if (eat('}')) return end_ok() && found;
    for (;;) {
      std::string k;
      ws();
      if (!string(k)) return false;
      ws();
      if (!eat(':')) return false;
      ws();
      if (k == key) {
        if (peek() != '"' || !string(out)) return false;
        found = true;
      } else if (!value(0)) {
        return false;
      }
      ws();
      if (eat(',')) continue;
      if (!eat('}')) return false;
      return end_ok() && found;
    }
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool eat(char c) {
    if (peek() != c || i_ >= s_.size()) return false;
    ++i_;
    return true;
  }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool end_ok() {
    ws();
    return i_ == s_.size();
  }
  bool string(std::string& out) {
    if (!eat('"')) return false;
    out.clear();
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      if (e == 'u') {
        if (i_ + 4 > s_.size()) return false;
        i_ += 4;
        out.push_back('?');  // the text of an escaped code point does not matter here
      } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
        out.push_back(e);
      } else {
        return false;
      }
    }
    return false;
  }
  bool value(int depth) {
    if (depth > 32) return false;
    ws();
    const char c = peek();
    if (c == '"') {
      std::string ignored;
      return string(ignored);
    }
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++i_;
      ws();
      if (eat(close)) return true;
      for (;;) {
        ws();
        if (c == '{') {
          std::string k;
          if (!string(k)) return false;
          ws();
          if (!eat(':')) return false;
        }
        if (!value(depth + 1)) return false;
        ws();
        if (eat(',')) continue;
        return eat(close);
      }
    }
    // Numbers and the literals: a run of their characters.
    const size_t start = i_;
    while (i_ < s_.size() && std::string_view("+-.0123456789eEtruefalsn").find(s_[i_]) != std::string_view::npos) ++i_;
    return i_ > start;
  }

  std::string_view s_;
  size_t i_ = 0;
};

size_t collect(char* p, size_t size, size_t n, void* out) {
  std::string& body = *static_cast<std::string*>(out);
  // A service's answer is a few bytes; a flood is refused (the call fails).
  if (body.size() + size * n > 65536) return 0;
  body.append(p, size * n);
  return size * n;
}

}  // namespace

freeze_service freeze_service_settings() {
  std::lock_guard g(settings_lock);
  return settings;
}

void set_freeze_service(const freeze_service& s) {
  std::lock_guard g(settings_lock);
  settings = s;
}

bool freeze_path_ok(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  for (const char c : p)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

std::string freeze_body(std::string_view mount_path, bool freeze) {
  std::string b = R"({"Path":"fsfreeze","Args":["-)";
  b += freeze ? "-f" : "-u";
  b += R"(",")";
  b += mount_path;
  b += R"("]})";
  return b;
}

bool freeze_reply_ok(long http_status, std::string_view body) {
  if (http_status != 200) return false;
  std::string error;
  return json_reader(body).member_string("Error", error) && error.empty();
}

}  // namespace repair

int freeze_mount(const std::string& mountpoint, bool freeze) {
  const char* what = freeze ? "freeze" : "unfreeze";
  if (!repair::freeze_path_ok(mountpoint)) {
    LOG_ERROR("%s: refused mount path \"%s\": not absolute, or holds a quote, a backslash or a control character",
              what, mountpoint.c_str());
    return -22;
  }
  const repair::freeze_service s = repair::freeze_service_settings();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return -1;
  const std::string body = repair::freeze_body(mountpoint, freeze);
  std::string reply;
  curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, s.socket_path.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, "http://localhost/v1/exec/cmd/1");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &repair::collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  // A silent service must not hold the quiesce (and the file system
  // frozen) for ever: the whole call is bounded.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  const CURLcode rc = curl_easy_perform(curl);
  long http_status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http_status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    LOG_ERROR("%s %s failed", what, mountpoint.c_str());
    LOG_ERROR("%s %s: %s", what, mountpoint.c_str(), curl_easy_strerror(rc));
    return 1;
  }
  if (!repair::freeze_reply_ok(http_status, reply)) {
    LOG_ERROR("%s %s refused: HTTP %ld, reply of %zu bytes", what, mountpoint.c_str(), http_status, reply.size());
    return 1;
  }
  return 0;
}
