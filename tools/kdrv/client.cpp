/*
 * Turns one command line into one request over the local interface and prints the outcome.
 * Arguments are sorted into options and plain words, the words after the command are parsed as
 * numbers, and only then is the connection made, so a malformed number never reaches it. The exit
 * status is 0 when the request's status is 0, 1 when it is not or the connection fails, and 2 for
 * usage errors or an input file of the wrong size.
 */
#include "tools/kdrv/client.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/lib/kdrv_local.h"

namespace kdrv {

namespace {

int usage() {
  fprintf(stderr,
          "usage: tq-kdrv client --local PATH list\n"
          "       tq-kdrv client --local PATH read VOLUME OFFSET LEN [--out FILE]\n"
          "       tq-kdrv client --local PATH write VOLUME OFFSET LEN (--in FILE | --byte N) [--fua]\n"
          "       tq-kdrv client --local PATH flush VOLUME\n"
          "       tq-kdrv client --local PATH discard VOLUME OFFSET LEN\n"
          "OFFSET and LEN: whole 512-byte sectors (a discard: whole 4096-byte blocks)\n");
  return 2;
}

// Trailing characters, an empty string and a value past 64 bits all fail, and out is then left
// untouched. Base 0 lets 0x1000 mean 4096, but also makes 010 mean 8. The leading minus is refused
// because strtoull would wrap -1 to the largest value.
bool parse_u64(const std::string& s, uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = strtoull(s.c_str(), &end, 0);
  if (errno || end == s.c_str() || *end || s[0] == '-') return false;
  out = v;
  return true;
}

int report(int status) {
  printf("status %d\n", status);
  return status == 0 ? 0 : 1;
}

}  // namespace

int client_main(int argc, char** argv) {
  std::string local, out_file, in_file;
  std::vector<std::string> words;
  int byte = -1;
  uint32_t flags = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--local" && i + 1 < argc) {
      local = argv[++i];
    } else if (a == "--out" && i + 1 < argc) {
      out_file = argv[++i];
    } else if (a == "--in" && i + 1 < argc) {
      in_file = argv[++i];
    } else if (a == "--byte" && i + 1 < argc) {
      uint64_t b;
      if (!parse_u64(argv[++i], b) || b > 255) return usage();
      byte = static_cast<int>(b);
    } else if (a == "--fua") {
      flags |= local_fua;
    } else {
      // An option in last place, without its value, also lands here; after a command it then fails
      // the number parse and ends in the usage text.
      words.push_back(a);
    }
  }
  if (local.empty() || words.empty()) return usage();
  const std::string cmd = words[0];
  std::vector<uint64_t> n;
  for (size_t i = 1; i < words.size(); ++i) {
    uint64_t v;
    if (!parse_u64(words[i], v)) return usage();
    n.push_back(v);
  }
  local_client c;
  if (int rc = c.connect(local); rc < 0) {
    fprintf(stderr, "tq-kdrv client: cannot connect to %s: %s\n", local.c_str(), strerror(-rc));
    return 1;
  }
  if (cmd == "list" && n.empty()) {
    std::vector<local_device> l;
    const int rc = c.list(l);
    for (const auto& d : l)
      printf("minor %u volume %lu size %lu queue_depth %d\n", d.minor, (unsigned long)d.dev_id,
             (unsigned long)d.size, d.queue_depth);
    return report(rc);
  }
  if (cmd == "flush" && n.size() == 1) return report(c.flush(n[0]));
  // The length is bounded while still 64 bits wide; narrowed first, 4294967808 would pass as 512.
  if (n.size() != 3 || n[2] > local_max_len) return usage();
  const uint32_t len = static_cast<uint32_t>(n[2]);
  if (cmd == "discard") return report(c.discard(n[0], n[1], len));
  if (cmd == "read") {
    std::vector<uint8_t> buf(len);
    const int rc = c.read(n[0], n[1], buf.data(), len);
    if (rc == 0 && !out_file.empty()) {
      std::ofstream f(out_file, std::ios::binary);
      f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
      if (!f) fprintf(stderr, "tq-kdrv client: cannot write %s\n", out_file.c_str());
    }
    return report(rc);
  }
  if (cmd == "write") {
    std::vector<uint8_t> buf;
    if (!in_file.empty()) {
      std::ifstream f(in_file, std::ios::binary);
      buf.assign(std::istreambuf_iterator<char>(f), {});
      // The write below is told len bytes whatever the buffer holds, so the two sizes must agree.
      if (buf.size() != len) {
        fprintf(stderr, "tq-kdrv client: %s holds %zu bytes, not %u\n", in_file.c_str(), buf.size(), len);
        return 2;
      }
    } else if (byte >= 0) {
      buf.assign(len, static_cast<uint8_t>(byte));
    } else {
      return usage();
    }
    return report(c.write(n[0], n[1], buf.data(), len, flags));
  }
  return usage();
}

}  // namespace kdrv
