// tq-vudck: the offline checker of the native volume store's devices.
//
//   tq-vudck [--kind KIND] [--base N] [--count N] DEVICE BLOCK
//   tq-vudck --pool DEVICE [METADATA-DEVICE] [--journal JOURNAL-DEVICE]
//   tq-vudck --journal JOURNAL-DEVICE
//   tq-vudck --dump JOURNAL-DEVICE [-l] [-x] OUTPUT
//   tq-vudck --tree METADATA-DEVICE ROOT HEIGHT [blockmap|snapmap]
//
// Decodes BLOCK (and the COUNT - 1 blocks after it) of DEVICE field by
// field, by the block's magic or as KIND (pool-super, journal-super,
// journal-block, volume-header, btree-inner, blockmap-leaf, snapmap-leaf,
// trash, summary, bitmap; BASE is a summary block's first chunk or a bitmap's
// first block). With --pool, checks a whole pool: its super block and the
// geometry recomputed from it, each chunk's state against its bitmap, and
// the blocks in use against the bitmaps; status 3 when it finds a problem.
// With --journal the pool is checked as the next start would leave it: a
// dirty journal's committed transactions of the pool are replayed into a
// view of its devices first (nothing is written). --journal alone reads the
// journal (super block, the current run, every record) and says whether a
// start would replay it; a malformed journal is status 3. --dump writes the
// current run record by record to OUTPUT ("-": standard output; -l lists
// the records, -x adds the bytes of block data). --tree checks the tree
// (by default a block map) whose root is metadata block ROOT (with or
// without bit 63) of height HEIGHT, as a volume header gives them, on the
// device that holds the pool's metadata; status 3 when it finds a problem.
// A device that a running store holds (the store keeps an exclusive flock on
// every device it opens) is refused with status 2.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "tools/vudck/vudck_btree.h"
#include "tools/vudck/vudck_format.h"
#include "tools/vudck/vudck_journal.h"
#include "tools/vudck/vudck_pool.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: tq-vudck [--kind KIND] [--base N] [--count N] DEVICE BLOCK\n"
          "       tq-vudck --pool DEVICE [METADATA-DEVICE] [--journal JOURNAL-DEVICE]\n"
          "       tq-vudck --journal JOURNAL-DEVICE\n"
          "       tq-vudck --dump JOURNAL-DEVICE [-l] [-x] OUTPUT\n"
          "       tq-vudck --tree METADATA-DEVICE ROOT HEIGHT [blockmap|snapmap]\n");
  return 1;
}

// Opens a device for reading, refusing one a running store holds: the
// descriptor, -1 (status 1) or -2 (status 2) after a message.
int open_device(const char* dev, uint64_t* blocks) {
  std::string err;
  const int fd = vudck::open_device(dev, blocks, &err);
  if (fd < 0) fprintf(stderr, "tq-vudck: %s\n", err.c_str());
  return fd;
}

vudck::journal_block_reader reader_of(int fd) {
  return [fd](uint64_t n, uint8_t* buf) {
    return pread(fd, buf, vudck::kBlock, off_t(n * vudck::kBlock)) == ssize_t(vudck::kBlock);
  };
}

const char* state_name(vudck::journal_run::state s) {
  switch (s) {
    case vudck::journal_run::state::clean: return "clean";
    case vudck::journal_run::state::empty: return "empty";
    case vudck::journal_run::state::dirty: return "dirty";
  }
  return "?";
}

// Reads the journal on `path`: 0, or the exit status after a message.
int load_journal(const char* path, vudck::journal_run* run) {
  uint64_t blocks = 0;
  const int fd = open_device(path, &blocks);
  if (fd < 0) return fd == -2 ? 2 : 1;
  const std::string e = vudck::read_journal(reader_of(fd), blocks, run);
  close(fd);
  if (!e.empty()) {
    fprintf(stderr, "tq-vudck: %s: malformed journal: %s\n", path, e.c_str());
    return 3;
  }
  return 0;
}

int check_journal(int argc, char** argv) {
  if (argc != 3) return usage();
  vudck::journal_run run;
  if (const int st = load_journal(argv[2], &run); st != 0) return st;
  printf("  journal %s\n", state_name(run.st));
  printf("  cookie %s\n", vudck::hex(run.sb.cookie).c_str());
  if (run.st == vudck::journal_run::state::dirty) {
    printf("  tail %llu seg %u head %llu seq %llu\n", static_cast<unsigned long long>(run.start), run.tail_seg,
           static_cast<unsigned long long>(run.head), static_cast<unsigned long long>(run.head_seq));
    printf("  blocks %zu records %zu\n", run.read.size(), run.records.size());
    printf("  end %s\n", run.end.empty() ? "at the head" : run.end.c_str());
  }
  printf("clean\n");
  return 0;
}

int check_pool(int argc, char** argv) {
  const char* journal = nullptr;
  if (argc >= 5 && strcmp(argv[argc - 2], "--journal") == 0) {
    journal = argv[argc - 1];
    argc -= 2;
  }
  if (argc < 3 || argc > 4) return usage();
  int fds[2] = {-1, -1};
  uint64_t blocks[2] = {0, 0};
  for (int d = 0; d + 2 < argc; ++d) {
    fds[d] = open_device(argv[d + 2], &blocks[d]);
    if (fds[d] < 0) return fds[d] == -2 ? 2 : 1;
  }
  vudck::block_reader read = [&](bool meta, uint64_t n, uint8_t* buf) {
    const int d = meta ? 1 : 0;
    if (fds[d] < 0 || n >= blocks[d]) return false;
    return pread(fds[d], buf, vudck::kBlock, off_t(n * vudck::kBlock)) == ssize_t(vudck::kBlock);
  };
  vudck::pool_view view;
  std::vector<std::string> problems;
  if (journal != nullptr) {
    vudck::journal_run run;
    if (const int st = load_journal(journal, &run); st != 0) return st;
    view = vudck::replay_pool(run, read, fds[1] >= 0);
    printf("  journal %s\n", state_name(run.st));
    if (view.replayed)
      printf("  replayed: committed %llu undone %llu blocks written %zu\n", static_cast<unsigned long long>(view.committed),
             static_cast<unsigned long long>(view.undone), view.written.size());
    for (unsigned pid : view.other_pools) printf("  records of pool %u not checked here\n", pid);
    for (const auto& p : view.problems) problems.push_back("replay: " + p);
    read = vudck::through(view, read);
  }
  const vudck::pool_report r = vudck::check_pool(read, blocks[0], blocks[1]);
  problems.insert(problems.end(), r.problems.begin(), r.problems.end());
  for (const auto& [name, value] : r.info) printf("  %s %s\n", name.c_str(), value.c_str());
  for (const auto& p : problems) printf("problem: %s\n", p.c_str());
  printf("%s\n", problems.empty() ? "clean" : "not clean");
  for (int fd : fds)
    if (fd >= 0) close(fd);
  return problems.empty() ? 0 : 3;
}

int dump(int argc, char** argv) {
  std::string err;
  const int st = vudck::journal_dump(std::vector<std::string>(argv + 2, argv + argc), &err);
  if (st != 0) fprintf(stderr, "tq-vudck: %s\n", err.c_str());
  return st;
}

bool parse_u64(const char* s, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s, &end, 0);
  if (errno != 0 || end == s || *end != '\0' || s[0] == '-') return false;
  *out = v;
  return true;
}

int check_tree(int argc, char** argv) {
  if (argc < 5 || argc > 6) return usage();
  uint64_t root, height;
  vudck::tree_kind kind = vudck::tree_kind::blockmap;
  if (!parse_u64(argv[3], &root) || !parse_u64(argv[4], &height) || height > 255) return usage();
  if (argc == 6 && !vudck::tree_kind_by_name(argv[5], &kind)) return usage();
  uint64_t blocks = 0;
  const int fd = open_device(argv[2], &blocks);
  if (fd < 0) return fd == -2 ? 2 : 1;
  const uint64_t meta = uint64_t(1) << 63;
  const vudck::node_reader read = [&](uint64_t block, uint8_t* buf) {
    const uint64_t n = block & ~meta;
    return n < blocks && pread(fd, buf, vudck::kBlock, off_t(n * vudck::kBlock)) == ssize_t(vudck::kBlock);
  };
  const vudck::tree_report r = vudck::check_tree(read, root | meta, unsigned(height), kind, true);
  close(fd);
  printf("  nodes %llu records %llu\n", static_cast<unsigned long long>(r.nodes),
         static_cast<unsigned long long>(r.records));
  for (const auto& p : r.problems) printf("problem: %s\n", p.c_str());
  printf("%s\n", r.problems.empty() ? "clean" : "not clean");
  return r.problems.empty() ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--tree") == 0) return check_tree(argc, argv);
  if (argc > 1 && strcmp(argv[1], "--pool") == 0) return check_pool(argc, argv);
  if (argc > 1 && strcmp(argv[1], "--journal") == 0) return check_journal(argc, argv);
  if (argc > 1 && strcmp(argv[1], "--dump") == 0) return dump(argc, argv);
  vudck::kind k = vudck::kind::unknown;
  uint64_t base = 0, count = 1;
  int i = 1;
  for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--kind") {
      k = vudck::kind_by_name(argv[i + 1]);
      if (k == vudck::kind::unknown) return usage();
    } else if (opt == "--base") {
      if (!parse_u64(argv[i + 1], &base)) return usage();
    } else if (opt == "--count") {
      if (!parse_u64(argv[i + 1], &count) || count == 0 || count > (1u << 20)) return usage();
    } else {
      return usage();
    }
  }
  if (argc - i != 2) return usage();
  const char* dev = argv[i];
  uint64_t block;
  if (!parse_u64(argv[i + 1], &block) || block > (~uint64_t(0) >> 13)) return usage();
  uint64_t dev_blocks = 0;
  const int fd = open_device(dev, &dev_blocks);
  if (fd < 0) return fd == -2 ? 2 : 1;
  static uint8_t buf[vudck::kBlock];
  for (uint64_t n = 0; n < count; ++n) {
    const ssize_t got = pread(fd, buf, sizeof buf, off_t((block + n) * vudck::kBlock));
    if (got != ssize_t(sizeof buf)) {
      fprintf(stderr, "tq-vudck: %s: block %llu cannot be read (%s)\n", dev,
              static_cast<unsigned long long>(block + n), got < 0 ? strerror(errno) : "past the end");
      return 1;
    }
    printf("block %llu\n", static_cast<unsigned long long>(block + n));
    for (const auto& [name, value] : vudck::decode(buf, k, base)) printf("  %s %s\n", name.c_str(), value.c_str());
  }
  close(fd);
  return 0;
}
