#include "fsstore/dmthin/lvm.h"

namespace lvm {

std::string name_problem(std::string_view name) {
  if (name.empty()) return "empty name";
  // The device-mapper name of a volume joins group and volume names; LVM
  // keeps each below 128 bytes.
  if (name.size() > 127) return "name longer than 127 characters";
  if (name == "." || name == "..") return "name \".\" or \"..\"";
  if (name[0] == '-') return "name starts with '-'";
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return "name holds a character other than A-Z a-z 0-9 + _ . -";
  }
  return {};
}

std::string volume_name_problem(std::string_view name) {
  if (std::string p = name_problem(name); !p.empty()) return p;
  for (std::string_view prefix : {"snapshot", "pvmove"})
    if (name.substr(0, prefix.size()) == prefix) return "name starts with a prefix LVM reserves";
  // The parts LVM builds its own volumes from are named with these.
  for (std::string_view part : {"_cdata", "_cmeta", "_corig", "_cpool", "_cvol", "_iorig", "_mimage", "_mlog",
                                "_pmspare", "_rimage", "_rmeta", "_tdata", "_tmeta", "_vdata", "_vorigin", "_wcorig"})
    if (name.find(part) != std::string_view::npos) return "name holds a part name LVM reserves";
  return {};
}

}  // namespace lvm
