// tq-vudck: the offline checker of the native volume store's devices.
//
//   tq-vudck [--kind KIND] [--base N] [--count N] DEVICE BLOCK
//   tq-vudck --pool DEVICE [METADATA-DEVICE] [--journal JOURNAL-DEVICE] [--reach]
//   tq-vudck --export VOLUME-ID OUTPUT DEVICE [METADATA-DEVICE] [--journal JOURNAL-DEVICE [--checksum NAME]]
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
// the blocks in use against the bitmaps, the volume chains and trees, and
// with --reach every allocated block against what reaches it (headers, both
// trees of each volume, data blocks, the trash can) and who may own it
// (vudck_space.h); status 3 when it finds a problem. --export writes the logical content of the active volume
// VOLUME-ID to OUTPUT ("-": standard output): its size in bytes, each mapped
// block as the data device holds it and zeros elsewhere (a file gets holes
// there); "export" is the same mode. With --journal the pool is first seen
// as the next start would leave it, so a pool stopped by a crash or kill -9
// exports what the store shows after its restart; nothing is written to
// the pool. A problem (no such volume, an unreadable tree or block) is
// status 3, the export then incomplete.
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
// With --checksum (after --journal) an export also runs the start-up check
// of the trash can on the replayed view, with the data checksum NAME
// ("AD32", "CR32", ...) the store was configured with: a block whose new
// data never reached the device reads as the data it replaced, as the
// restarted store shows it.
// A device that a running store holds (the store keeps an exclusive flock on
// every device it opens) is refused with status 2.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/vudck/vudck_btree.h"
#include "tools/vudck/vudck_format.h"
#include "tools/vudck/vudck_journal.h"
#include "tools/vudck/vudck_pool.h"
#include "runtime/checksum.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: tq-vudck [--kind KIND] [--base N] [--count N] DEVICE BLOCK\n"
          "       tq-vudck --pool DEVICE [METADATA-DEVICE] [--journal JOURNAL-DEVICE] [--reach]\n"
          "       tq-vudck --export VOLUME-ID OUTPUT DEVICE [METADATA-DEVICE] [--journal JOURNAL-DEVICE]\n"
          "                [--checksum NAME]  (after --journal)\n"
          "       tq-vudck --journal JOURNAL-DEVICE\n"
          "       tq-vudck --dump JOURNAL-DEVICE [-l] [-x] OUTPUT\n"
          "       tq-vudck --tree METADATA-DEVICE ROOT HEIGHT [blockmap|snapmap]\n"
          "--export (or export) writes the active volume VOLUME-ID's content, its size in bytes\n"
          "with zeros where nothing is mapped, to OUTPUT (\"-\": standard output); with --journal\n"
          "the pool is seen as the next start would leave it (nothing is written to it); with\n"
          "--checksum also after the start's check of the trash can, data checksum NAME.\n");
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

// A pool's devices opened for reading, seen as the next start would leave
// them when a journal is given (its committed transactions of the pool
// replayed into a view; nothing is written).
struct pool_devices {
  int fds[2] = {-1, -1};
  uint64_t blocks[2] = {0, 0};
  vudck::pool_view view;
  vudck::block_reader read;
  std::vector<std::string> problems;  // of the replay
  ~pool_devices() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

// Opens DEVICE [METADATA-DEVICE] (`devs`) and replays `journal` (or none):
// 0, or the exit status after a message. `quiet`: the replay's lines are not
// printed (standard output carries an export).
int open_pool(const std::vector<const char*>& devs, const char* journal, bool quiet, pool_devices* p) {
  for (size_t d = 0; d < devs.size(); ++d) {
    p->fds[d] = open_device(devs[d], &p->blocks[d]);
    if (p->fds[d] < 0) return p->fds[d] == -2 ? 2 : 1;
  }
  p->read = [p](bool meta, uint64_t n, uint8_t* buf) {
    const int d = meta ? 1 : 0;
    if (p->fds[d] < 0 || n >= p->blocks[d]) return false;
    return pread(p->fds[d], buf, vudck::kBlock, off_t(n * vudck::kBlock)) == ssize_t(vudck::kBlock);
  };
  if (journal == nullptr) return 0;
  vudck::journal_run run;
  if (const int st = load_journal(journal, &run); st != 0) return st;
  p->view = vudck::replay_pool(run, p->read, p->fds[1] >= 0);
  FILE* out = quiet ? stderr : stdout;
  fprintf(out, "  journal %s\n", state_name(run.st));
  if (p->view.replayed)
    fprintf(out, "  replayed: committed %llu undone %llu blocks written %zu\n",
            static_cast<unsigned long long>(p->view.committed), static_cast<unsigned long long>(p->view.undone),
            p->view.written.size());
  for (unsigned pid : p->view.other_pools) fprintf(out, "  records of pool %u not checked here\n", pid);
  for (const auto& e : p->view.problems) p->problems.push_back("replay: " + e);
  p->read = vudck::through(p->view, p->read);
  return 0;
}

// Takes a trailing "--journal JOURNAL-DEVICE" off the arguments.
const char* journal_arg(int* argc, char** argv) {
  if (*argc >= 5 && strcmp(argv[*argc - 2], "--journal") == 0) {
    *argc -= 2;
    return argv[*argc + 1];
  }
  return nullptr;
}

int check_pool(int argc, char** argv) {
  bool reach = false;
  if (argc >= 4 && strcmp(argv[argc - 1], "--reach") == 0) {
    reach = true;
    --argc;
  }
  const char* journal = journal_arg(&argc, argv);
  if (argc < 3 || argc > 4) return usage();
  pool_devices p;
  if (const int st = open_pool(std::vector<const char*>(argv + 2, argv + argc), journal, false, &p); st != 0)
    return st;
  std::vector<std::string> problems = p.problems;
  const vudck::pool_report r = vudck::check_pool(p.read, p.blocks[0], p.blocks[1], reach);
  problems.insert(problems.end(), r.problems.begin(), r.problems.end());
  for (const auto& [name, value] : r.info) printf("  %s %s\n", name.c_str(), value.c_str());
  for (const auto& e : problems) printf("problem: %s\n", e.c_str());
  printf("%s\n", problems.empty() ? "clean" : "not clean");
  return problems.empty() ? 0 : 3;
}

bool parse_u64(const char* s, uint64_t* out);

// Takes a trailing "--checksum NAME" off the arguments into *sum: the
// data checksum of that four-letter name (null when not given); false
// (after a message) for an unknown name.
bool checksum_arg(int* argc, char** argv, const Checksum** sum) {
  *sum = nullptr;
  if (*argc < 4 || strcmp(argv[*argc - 2], "--checksum") != 0) return true;
  const char* name = argv[*argc - 1];
  *argc -= 2;
  uint32_t code = 0;
  if (strlen(name) == 4) memcpy(&code, name, 4);
  const ChecksumType t = ChecksumType(code);
  if (code == 0 || t == ChecksumType::none || !Checksum::type_is_valid(t)) {
    fprintf(stderr, "tq-vudck: unknown data checksum %s\n", name);
    return false;
  }
  *sum = Checksum::instance_for_type(t);
  return true;
}

// tq-vudck --export ID OUTPUT DEVICE [METADATA-DEVICE] [--journal J] [--checksum NAME]
int export_volume(int argc, char** argv) {
  const Checksum* sum = nullptr;
  if (!checksum_arg(&argc, argv, &sum)) return usage();
  const char* journal = journal_arg(&argc, argv);
  if (sum != nullptr && journal == nullptr) return usage();
  uint64_t id = 0;
  if (argc < 5 || argc > 6 || !parse_u64(argv[2], &id)) return usage();
  const std::string out = argv[3];
  pool_devices p;
  if (const int st = open_pool(std::vector<const char*>(argv + 4, argv + argc), journal, out == "-", &p); st != 0)
    return st;
  for (const auto& e : p.problems) fprintf(stderr, "tq-vudck: %s\n", e.c_str());
  if (!p.problems.empty()) return 3;
  uint8_t sb[vudck::kBlock];
  vudck::pool_geometry g;
  std::string why = p.read(p.fds[1] >= 0, 0, sb) ? "" : "block 0 cannot be read";
  if (why.empty() && (vudck::le(sb, 4) != 0x5f5f5f5f || vudck::le(sb + 12, 4) != 5))
    why = "block 0 is not a pool super block";
  if (why.empty()) why = vudck::geometry_of(sb, p.blocks[0], p.blocks[1], &g);
  if (!why.empty()) {
    fprintf(stderr, "tq-vudck: %s\n", why.c_str());
    return 3;
  }
  // A file gets the volume's size with holes where nothing is mapped;
  // standard output gets every byte, zeros included.
  const bool to_stdout = out == "-";
  const int fd = to_stdout ? STDOUT_FILENO : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    fprintf(stderr, "tq-vudck: %s: %s\n", out.c_str(), strerror(errno));
    return 1;
  }
  static const uint8_t zeros[vudck::kBlock] = {};
  uint64_t at = 0;  // standard output: bytes written so far
  const auto put = [&](const uint8_t* d, size_t n) {
    for (size_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, d + done, n - done);
      if (w <= 0) return false;
      done += size_t(w);
    }
    at += n;
    return true;
  };
  const auto zero_to = [&](uint64_t end) {
    while (at < end)
      if (!put(zeros, size_t(std::min<uint64_t>(sizeof zeros, end - at)))) return false;
    return true;
  };
  // What the next start's check of the trash can rewrites.
  vudck::restore_report restored;
  if (sum != nullptr) {
    restored = vudck::restore_replaced(p.read, g, [sum](const uint8_t* b) {
      return uint32_t(sum->calculate(b, vudck::kBlock, 0));
    });
    for (const auto& e : restored.problems) fprintf(stderr, "tq-vudck: %s\n", e.c_str());
    if (!restored.problems.empty()) {
      if (!to_stdout) close(fd);
      return 3;
    }
    if (!restored.data.empty())
      fprintf(stderr, "  trash check: %zu blocks of the pool restored\n", restored.data.size());
  }
  const vudck::block_reader read = vudck::with_restored(restored, p.read);
  const vudck::export_report r = vudck::export_volume(read, g, id, [&](uint64_t off, const uint8_t* d, size_t n) {
    if (!to_stdout) return pwrite(fd, d, n, off_t(off)) == ssize_t(n);
    return zero_to(off) && put(d, n);
  });
  bool ok = true;
  if (r.problems.empty() || r.size != 0)
    ok = to_stdout ? zero_to(r.size) : ftruncate(fd, off_t(r.size)) == 0;
  if (!to_stdout) ok = close(fd) == 0 && ok;
  if (!ok) {
    fprintf(stderr, "tq-vudck: %s: %s\n", out.c_str(), strerror(errno));
    return 1;
  }
  for (const auto& e : r.problems) fprintf(stderr, "tq-vudck: volume %llu: %s\n", static_cast<unsigned long long>(id), e.c_str());
  fprintf(stderr, "  volume %llu size %llu mapped %llu\n", static_cast<unsigned long long>(id),
          static_cast<unsigned long long>(r.size), static_cast<unsigned long long>(r.mapped));
  return r.problems.empty() ? 0 : 3;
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
  if (argc > 1 && (strcmp(argv[1], "--export") == 0 || strcmp(argv[1], "export") == 0)) return export_volume(argc, argv);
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
