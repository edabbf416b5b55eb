/*
 * Turns scenario text into steps in one pass and stops at the first bad line. A line loses its
 * comment, is split into words and matched to a row of the verb table; then target and expect= are
 * taken off and the row's counts checked. Only after that do the branches for single verbs look at
 * the arguments, which they index without further size checks. The small parsers and key checkers
 * answer just true or false, and parse_scenario words the error. Accepted arguments stay text in
 * the step: numbers read while checking them are dropped.
 */
#include "tools/lib/scenario.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace tools {

namespace {
// One row per verb, giving the shape of its line; the meaning of the arguments is checked in
// parse_scenario.
struct verb_info {
  const char* name;
  size_t nargs;
  bool cluster = false;  // no target word
  // This is a total that includes the required words, not a count of extras: snapshot has nargs 2
  // and max_args 6, so up to four optional words. Left at 0 it means exactly nargs, because the
  // check takes the larger of the two.
  size_t max_args = 0;   // above nargs: optional KEY=VALUE words
};
// A row alone makes a verb parse with the right number of words. Its arguments pass unchecked
// until parse_scenario also has a branch for it.
constexpr verb_info verbs[] = {{"init_check", 0},       {"init", 0},          {"node_up", 0},
                               {"stats", 0},            {"volume_create", 2, false, 10},
                               {"wait_callback", 2},    {"uninit", 0},        {"await_ready", 1},
                               {"domain", 2, true},     {"option", 1, true},  {"ping", 1},
                               {"device_status", 1},    {"volume_move", 2, true},
                               {"volume_resize", 2, true}, {"volume_nodev", 2, true},
                               {"node_rejoin", 1, true}, {"scan_start", 0, false, 1},
                               {"scan_stop", 0, false, 1}, {"scan_status", 0},
                               {"quiesce", 2, false, 4},  {"unquiesce", 1},
                               {"snapshot", 2, false, 6}, {"restore", 2},
                               {"node_restart", 0, false, 1}, {"volume_add_node", 2, true, 5},
                               {"volume_cancel_add", 2, true}, {"volume_remove_node", 2, true, 3}};

// The optional words of quiesce: path=MOUNT (the file system to freeze)
// and id=QUIESCE_ID.
bool quiesce_key(const std::string& w) {
  // The first '=' splits the word, so a path or id may itself contain '='.
  const size_t eq = w.find('=');
  if (eq == std::string::npos) return false;
  const std::string k = w.substr(0, eq), v = w.substr(eq + 1);
  if (k == "path") return !v.empty() && v.size() < 4096;
  if (k == "id") return !v.empty() && v.size() < 256;
  return false;
}

// The optional words of snapshot: those of quiesce, ro=0|1 and freeze=0|1.
bool snapshot_key(const std::string& w) {
  if (quiesce_key(w)) return true;
  return w == "ro=0" || w == "ro=1" || w == "freeze=0" || w == "freeze=1";
}

// The optional words of volume_create.
bool volume_key(const std::string& w) {
  const size_t eq = w.find('=');
  if (eq == std::string::npos) return false;
  const std::string k = w.substr(0, eq), v = w.substr(eq + 1);
  // Scratch for the numeric keys; the value is only tested here, and the step keeps the word as
  // written.
  uint64_t n = 0;
  if (k == "aggr") return v == "none" || v == "basic";
  if (k == "ro" || k == "journal" || k == "async") return v == "0" || v == "1";
  if (k == "flush") return v == "strict" || v == "delayed" || v == "skip";
  // The stripe must be nonzero and fit in 32 bits; other limits on it are not tested here.
  if (k == "stripe") return parse_u64(v, n) && n > 0 && n <= UINT32_MAX;
  if (k == "sets") return parse_u64(v, n) && n >= 1 && n <= 64;
  if (k == "replicas") return parse_u64(v, n) && n >= 1 && n <= 5;
  if (k == "mount") return parse_u64(v, n) && n < 3000;
  if (k == "early_ack") return parse_u64(v, n) && n <= 100;
  return false;
}

}  // namespace

// Order and repeats are kept: "4,0,2" gives 4, 0, 2. An empty piece fails as a number, which
// refuses "", "0,,1" and a trailing comma alike. The ids gather in a local list, so out is
// unchanged when the answer is false.
bool parse_node_list(const std::string& v, std::vector<uint32_t>& out) {
  std::vector<uint32_t> ids;
  size_t at = 0;
  for (;;) {
    const size_t comma = v.find(',', at);
    uint64_t n = 0;
    // The last piece has no comma after it and runs to the end of the text.
    if (!parse_u64(v.substr(at, comma == std::string::npos ? std::string::npos : comma - at), n) || n >= 3000)
      return false;
    ids.push_back(static_cast<uint32_t>(n));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  // At least one id is certain here, since the loop either adds one or returns, so only the upper
  // bound needs a test.
  if (ids.size() > 5) return false;
  out = std::move(ids);
  return true;
}

namespace {

// The optional words of volume_add_node.
bool add_node_key(const std::string& w) {
  const size_t eq = w.find('=');
  if (eq == std::string::npos) return false;
  const std::string k = w.substr(0, eq), v = w.substr(eq + 1);
  uint64_t n = 0;
  if (k == "set") return parse_u64(v, n) && n < 64;
  if (k == "pool") return parse_u64(v, n) && n <= UINT32_MAX;
  // Needed only as a place for parse_node_list to write; the ids are thrown away.
  std::vector<uint32_t> ids;
  if (k == "sources") return parse_node_list(v, ids);
  return false;
}

// Domain ids and option names travel to every daemon and into its logs:
// short, and letters, digits, '_', '-' and '.' only.
bool plain_name(const std::string& s) {
  if (s.empty() || s.size() > 63) return false;
  // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
  for (char c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

// Reads the code after expect=, which may be negative, such as -95. Twenty characters are enough
// for the lowest value, -9223372036854775808; text left over or a value out of range is refused.
bool parse_i64(const std::string& s, int64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(s.c_str(), &end, 10);
  if (errno || *end) return false;
  out = v;
  return true;
}
}  // namespace

// Decimal only, and out is written only on success. A leading '-' must be refused by hand, because
// strtoull would accept "-1" and return 18446744073709551615. The largest value has 20 digits, but
// so has 99999999999999999999, which gets past the length test and is caught by errno.
bool parse_u64(const std::string& s, uint64_t& out) {
  if (s.empty() || s.size() > 20 || s[0] == '-' || s[0] == '+') return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  unsigned long long v = strtoull(s.c_str(), &end, 10);
  if (errno || *end) return false;
  out = v;
  return true;
}

bool known_callback(const std::string& m) {
  for (const char* k : {"NodeDownNotify", "BlockStateNotify", "BlockStateOpComplete", "BlockStateCloneComplete",
                        "BlockReady", "RaiseAlert", "ClearAlert"})
    if (m == k) return true;
  return false;
}

// On an error, out keeps the steps of the lines before the bad one, so callers must look at the
// returned text first.
std::string parse_scenario(const std::string& text, uint32_t num_nodes, std::vector<step>& out) {
  out.clear();
  std::istringstream in(text);
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    // Counted before blank and comment lines are skipped, so that the number matches the file.
    ++lineno;
    // The cut is made at the first '#' wherever it stands, even inside a word.
    if (auto h = line.find('#'); h != std::string::npos) line.resize(h);
    std::istringstream ws(line);
    std::vector<std::string> words;
    for (std::string w; ws >> w;) words.push_back(w);
    if (words.empty()) continue;
    const std::string where = "line " + std::to_string(lineno) + ": ";
    step s;
    s.line = lineno;
    s.verb = words[0];
    const verb_info* vi = nullptr;
    for (const auto& v : verbs)
      if (s.verb == v.name) vi = &v;
    if (!vi) return where + "unknown step " + s.verb;
    s.cluster = vi->cluster;
    if (!s.cluster && words.size() < 2) return where + "missing target (all or a node id)";
    if (!s.cluster && words[1] != "all") {
      uint64_t n;
      if (!parse_u64(words[1], n) || n >= num_nodes) return where + "no node " + words[1];
      s.all = false;
      s.node = static_cast<uint32_t>(n);
    }
    size_t end = words.size();
    // Looked at only in the last place; anywhere else expect= counts as an ordinary argument.
    if (words.back().rfind("expect=", 0) == 0) {
      int64_t e;
      if (!parse_i64(words.back().substr(7), e)) return where + "bad " + words.back();
      s.expect = e;
      --end;
    }
    // Tests whether a code was given, not its value, so expect=0 is refused too.
    if (s.cluster && s.expect) return where + s.verb + " answers no code: no expect=";
    // The range cannot run backwards: with a target, a line such as "init expect=0" has already
    // failed because expect=0 is no node id.
    s.args.assign(words.begin() + (s.cluster ? 1 : 2), words.begin() + static_cast<long>(end));
    if (s.args.size() < vi->nargs || s.args.size() > std::max(vi->nargs, vi->max_args))
      return where + s.verb + " takes " + std::to_string(vi->nargs) + " arguments" +
             (s.cluster ? "" : " after the target");
    // Shared by the checks below; each reads it only after parse_u64 succeeded, as the order
    // within the conditions ensures.
    uint64_t n;
    if (s.verb == "wait_callback") {
      if (!known_callback(s.args[0])) return where + "unknown callback " + s.args[0];
      if (!parse_u64(s.args[1], n) || n > 600000) return where + "wait limit must be 0..600000 ms";
    }
    // The limit of node_restart is optional, so its args may be empty and must be tested before
    // args[0] is read.
    if ((s.verb == "await_ready" || (s.verb == "node_restart" && !s.args.empty())) &&
        (!parse_u64(s.args[0], n) || n > 600000))
      return where + "wait limit must be 0..600000 ms";
    // volume_resize has exactly two arguments, so the settings loop runs only for volume_create.
    if (s.verb == "volume_create" || s.verb == "volume_resize") {
      if (!parse_u64(s.args[0], n) || n == 0) return where + "bad volume id " + s.args[0];
      if (!parse_u64(s.args[1], n) || n == 0 || n % 4096) return where + "volume size must be a positive multiple of 4096";
      for (size_t i = 2; i < s.args.size(); ++i)
        if (!volume_key(s.args[i])) return where + "bad volume setting " + s.args[i];
    }
    if (s.verb == "device_status" && (!parse_u64(s.args[0], n) || n == 0)) return where + "bad volume id " + s.args[0];
    if (s.verb == "quiesce" || s.verb == "unquiesce") {
      if (!parse_u64(s.args[0], n) || n == 0) return where + "bad volume id " + s.args[0];
      // unquiesce has a single argument; the verb test must come first to keep args[1] from being
      // read for it.
      if (s.verb == "quiesce" && (!parse_u64(s.args[1], n) || n > 86400)) return where + "quiesce time must be 0..86400 s";
      for (size_t i = 2; i < s.args.size(); ++i)
        if (!quiesce_key(s.args[i])) return where + "bad quiesce setting " + s.args[i];
    }
    if (s.verb == "snapshot" || s.verb == "restore") {
      if (!parse_u64(s.args[0], n) || n == 0) return where + "bad volume id " + s.args[0];
      if (!parse_u64(s.args[1], n) || n == 0) return where + "bad snapshot id " + s.args[1];
      for (size_t i = 2; i < s.args.size(); ++i)
        if (!snapshot_key(s.args[i])) return where + "bad snapshot setting " + s.args[i];
    }
    if (s.verb == "volume_move" || s.verb == "volume_nodev") {
      if (!parse_u64(s.args[0], n) || n == 0) return where + "bad volume id " + s.args[0];
      // Bounded by 3000, not num_nodes, so a volume may move to a node outside the given count.
      // node_rejoin below is held to num_nodes.
      if (s.verb == "volume_move" && s.args[1] != "none" && (!parse_u64(s.args[1], n) || n >= 3000))
        return where + "bad node id " + s.args[1];
      if (s.verb == "volume_nodev" && s.args[1] != "0" && s.args[1] != "1") return where + "no_device must be 0 or 1";
    }
    if (s.verb == "volume_cancel_add") {
      if (!parse_u64(s.args[0], n) || n == 0) return where + "bad volume id " + s.args[0];
      if (!parse_u64(s.args[1], n) || n >= 3000) return where + "bad set id " + s.args[1];
    }
    if (s.verb == "volume_remove_node") {
      if (!parse_u64(s.args[0], n) || n == 0) return where + "bad volume id " + s.args[0];
      if (!parse_u64(s.args[1], n) || n >= 3000) return where + "bad node id " + s.args[1];
      if (s.args.size() > 2 && (s.args[2].rfind("set=", 0) != 0 || !parse_u64(s.args[2].substr(4), n) || n >= 64))
        return where + "bad remove setting " + s.args[2];
    }
    if (s.verb == "volume_add_node") {
      if (!parse_u64(s.args[0], n) || n == 0) return where + "bad volume id " + s.args[0];
      if (!parse_u64(s.args[1], n) || n >= 3000) return where + "bad node id " + s.args[1];
      for (size_t i = 2; i < s.args.size(); ++i)
        if (!add_node_key(s.args[i])) return where + "bad add setting " + s.args[i];
    }
    if (s.verb == "scan_start" && !s.args.empty() && s.args[0] != "resume")
      return where + "scan_start takes only the word resume";
    if (s.verb == "scan_stop" && !s.args.empty() && s.args[0] != "pause")
      return where + "scan_stop takes only the word pause";
    if (s.verb == "node_rejoin" && (!parse_u64(s.args[0], n) || n >= num_nodes)) return where + "no node " + s.args[0];
    // Ids up to 2147483647 pass, whether or not the cluster has such a node.
    if (s.verb == "ping" && (!parse_u64(s.args[0], n) || n > INT32_MAX)) return where + "bad node id " + s.args[0];
    if (s.verb == "domain") {
      if (!plain_name(s.args[0])) return where + "bad domain id " + s.args[0];
      if (s.args[1] != "active" && s.args[1] != "inactive") return where + "domain state must be active or inactive";
    }
    if (s.verb == "option") {
      const std::string& a = s.args[0];
      const size_t eq = a.find('=');
      // An empty name fails in plain_name, and the value is unsigned: "=3" and "num_threads=-1"
      // are both refused.
      if (eq == std::string::npos || !plain_name(a.substr(0, eq)) || !parse_u64(a.substr(eq + 1), n))
        return where + "option must be NAME=VALUE (VALUE a number)";
    }
    out.push_back(std::move(s));
  }
  return "";
}

}  // namespace tools
