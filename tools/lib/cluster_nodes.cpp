/*
 * Turns a node list into text and back, and derives the ports and directories of a single node.
 * format_nodes writes its entries unchecked; the checks are all on the reading side, where
 * parse_nodes splits each line at whitespace and hands the values to safe_path, parse_port and
 * parse_size. Paths therefore must not contain whitespace, or a written line would not read back.
 */
#include "tools/lib/cluster_nodes.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace tools {

// Each node takes three consecutive ports: base 19000 and id 2 give 19006, 19007 and 19008. The
// casts keep only the low 16 bits, so the caller must keep base + 3 * id + 2 within 65535.
node_entry make_node(uint32_t id, uint16_t base, const std::string& node_dir) {
  node_entry n;
  n.id = id;
  n.service_port = static_cast<uint16_t>(base + 3 * id);
  n.callback_port = static_cast<uint16_t>(base + 3 * id + 1);
  n.msg_port = static_cast<uint16_t>(base + 3 * id + 2);
  n.base_dir = node_dir + "/data";
  n.base_dir_md = node_dir + "/md";
  return n;
}

std::string format_nodes(const std::vector<node_entry>& nodes) {
  std::ostringstream o;
  for (const auto& n : nodes) {
    o << "node " << n.id << " service_port=" << n.service_port << " callback_port=" << n.callback_port
      << " msg_port=" << n.msg_port << " base_dir=" << n.base_dir << " base_dir_md=" << n.base_dir_md;
    if (!n.journal_dev.empty()) o << " journal_dev=" << n.journal_dev;
    if (n.native) o << " store=native pool_size=" << n.pool_size;
    o << "\n";
  }
  return o.str();
}

bool safe_path(const std::string& p) {
  if (p.empty() || p[0] != '/' || p.size() > 4096) return false;
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 names
  // would be refused.
  for (char c : p)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  std::istringstream s(p);
  std::string part;
  while (std::getline(s, part, '/'))
    if (part == "." || part == "..") return false;
  return true;
}

namespace {
bool parse_port(const std::string& v, uint16_t& out) {
  if (v.empty() || v.size() > 5) return false;
  char* end = nullptr;
  errno = 0;
  long n = strtol(v.c_str(), &end, 10);
  if (errno || *end || n < 1 || n > 65535) return false;
  out = static_cast<uint16_t>(n);
  return true;
}

// Decimal digits only, no overflow.
bool parse_size(const std::string& v, uint64_t& out) {
  // strtoull would accept a minus sign and wrap the value, so non-digits are refused first. Twenty
  // digits can still overflow; errno catches that.
  if (v.empty() || v.size() > 20 || v.find_first_not_of("0123456789") != std::string::npos) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = strtoull(v.c_str(), &end, 10);
  if (errno || *end) return false;
  out = n;
  return true;
}
}  // namespace

// On an error `out` keeps the nodes read before the bad line, so use it only when the returned
// string is empty.
std::string parse_nodes(const std::string& text, std::vector<node_entry>& out) {
  out.clear();
  std::istringstream in(text);
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    std::istringstream ws(line);
    std::string word;
    if (!(ws >> word) || word[0] == '#') continue;
    const std::string where = "line " + std::to_string(lineno) + ": ";
    if (word != "node") return where + "expected \"node\"";
    std::string id;
    // Compared as text, so "01" is refused where "1" is due.
    if (!(ws >> id) || id != std::to_string(out.size())) return where + "node ids must run 0, 1, 2, ...";
    node_entry n;
    n.id = static_cast<uint32_t>(out.size());
    // One bit per required key, 31 when all five were given; a repeated key passes and its last
    // value wins.
    int seen = 0;
    while (ws >> word) {
      auto eq = word.find('=');
      if (eq == std::string::npos) return where + "expected key=value, got " + word;
      std::string k = word.substr(0, eq), v = word.substr(eq + 1);
      bool ok = true;
      if (k == "service_port") ok = parse_port(v, n.service_port), seen |= 1;
      else if (k == "callback_port") ok = parse_port(v, n.callback_port), seen |= 2;
      else if (k == "msg_port") ok = parse_port(v, n.msg_port), seen |= 4;
      else if (k == "base_dir") ok = safe_path(v), n.base_dir = v, seen |= 8;
      else if (k == "base_dir_md") ok = safe_path(v), n.base_dir_md = v, seen |= 16;
      else if (k == "journal_dev") ok = safe_path(v), n.journal_dev = v;
      else if (k == "store") ok = v == "fs" || v == "native", n.native = v == "native";
      else if (k == "pool_size") ok = parse_size(v, n.pool_size) && n.pool_size > 0;
      else return where + "unknown key " + k;
      if (!ok) return where + "bad value for " + k;
    }
    if (seen != 31) return where + "missing fields";
    // The native store opens its journal and its pool's data file of this
    // size: both must be named.
    if (n.native && (n.journal_dev.empty() || n.pool_size == 0))
      return where + "a native node needs journal_dev and pool_size";
    out.push_back(n);
  }
  if (out.empty()) return "no nodes";
  return "";
}

}  // namespace tools
