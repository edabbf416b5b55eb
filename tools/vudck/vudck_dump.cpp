// The journal dump and the checker's device opening. See vudck_journal.h.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "tools/vudck/vudck_format.h"
#include "tools/vudck/vudck_journal.h"

namespace vudck {

// Returns a descriptor the caller must close, which also drops the lock; -2 means another holder
// has a conflicting lock, -1 any other failure. A partial block at the end is not counted: 10000
// bytes give 2 blocks.
int open_device(const std::string& path, uint64_t* blocks, std::string* err) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = path + ": " + strerror(errno);
    return -1;
  }
  // A shared lock lets several readers run together but conflicts with an exclusive holder, and
  // LOCK_NB reports that at once instead of waiting.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    // Taken before close(), which may change errno.
    const bool held = errno == EWOULDBLOCK;
    *err = held ? path + " is held by a running store; stop it first" : "flock " + path + ": " + strerror(errno);
    close(fd);
    return held ? -2 : -1;
  }
  const off_t end = lseek(fd, 0, SEEK_END);
  *blocks = end > 0 ? uint64_t(end) / kBlock : 0;
  return fd;
}

namespace {

const char* state_name(journal_run::state s) {
  switch (s) {
    case journal_run::state::clean: return "clean";
    case journal_run::state::empty: return "empty";
    case journal_run::state::dirty: return "dirty";
  }
  return "?";
}

// Results of the single writes are not checked here; journal_dump() tests the stream once at the
// end.
void write_run(FILE* f, const std::string& dev, const journal_run& r, bool list, bool bytes) {
  const jsuper& s = r.sb;
  fprintf(f, "journal %s\n", dev.c_str());
  fprintf(f, "super magic %s crc %s%s journalBlock %llu size %llu nextTranId %llu replayCount %llu cookie %s "
             "version %u dirty %u\n",
          hex(s.magic).c_str(), hex(s.crc).c_str(), s.crc_ok ? " ok" : " bad",
          static_cast<unsigned long long>(s.journal_block), static_cast<unsigned long long>(s.size),
          static_cast<unsigned long long>(s.next_tran), static_cast<unsigned long long>(s.replay_count),
          hex(s.cookie).c_str(), s.version, unsigned(s.dirty));
  fprintf(f, "state %s\n", state_name(r.st));
  if (!r.found) {
    fprintf(f, "run none: block 256 is not of run %s\n", hex(s.cookie).c_str());
    return;
  }
  fprintf(f, "run tail %llu (seg %u) head %llu (seg %llu) seq %llu blocks %zu records %zu\n",
          static_cast<unsigned long long>(r.start), r.tail_seg, static_cast<unsigned long long>(r.head),
          static_cast<unsigned long long>(r.head / r.seg_blocks), static_cast<unsigned long long>(r.head_seq),
          r.read.size(), r.records.size());
  if (list) {
    for (const run_block& b : r.read) {
      fprintf(f, "block %llu seq %llu tseg %u unused %u records %zu\n", static_cast<unsigned long long>(b.block),
              static_cast<unsigned long long>(b.seq), b.tseg, b.unused, b.records);
      // Records of all blocks sit in one vector, and each block names its slice by first index and
      // count.
      for (size_t i = b.first_record; i < b.first_record + b.records; ++i) {
        const record& rec = r.records[i];
        fprintf(f, "  %s\n", describe(rec).c_str());
        if (bytes && !rec.data.empty()) {
          for (size_t o = 0; o < rec.data.size(); o += 32) {
            fprintf(f, "    %04zx ", size_t(rec.off) + o);
            for (size_t k = o; k < rec.data.size() && k < o + 32; ++k) fprintf(f, "%02x", rec.data[k]);
            fprintf(f, "\n");
          }
        }
      }
    }
  }
  fprintf(f, "end %s\n", r.end.empty() ? "at the head" : r.end.c_str());
  // Counts cover every record read, whether or not the blocks were listed.
  size_t count[kRecordTypes] = {};
  for (const record& rec : r.records) ++count[rec.type];
  fprintf(f, "records by type\n");
  for (unsigned t = 0; t < kRecordTypes; ++t) fprintf(f, "  %s %zu\n", record_name(t), count[t]);
}

}  // namespace

// Returns 0 on success, 3 for a malformed journal and 1 for bad arguments or a device or output
// failure, with the reason in err.
int journal_dump(const std::vector<std::string>& args, std::string* err) {
  bool list = false, bytes = false;
  std::vector<std::string> paths;
  for (const std::string& a : args) {
    // Options may stand anywhere among the paths. A lone "-" fails the length test below and is
    // kept as a path, meaning standard output.
    if (a == "-l")
      list = true;
    else if (a == "-x")
      bytes = true;
    else if (a.size() > 1 && a[0] == '-') {
      *err = "unknown option " + a;
      return 1;
    } else {
      paths.push_back(a);
    }
  }
  if (paths.size() != 2 || paths[0].empty() || paths[1].empty()) {
    *err = "usage: JOURNAL-DEVICE [-l] [-x] OUTPUT";
    return 1;
  }
  uint64_t blocks = 0;
  const int fd = open_device(paths[0], &blocks, err);
  if (fd < 0) return 1;
  journal_run run;
  // A short read counts as a failed one, so the parser is never told that a partly filled buffer
  // is a block.
  std::string e = read_journal(
      [fd](uint64_t n, uint8_t* buf) { return pread(fd, buf, kBlock, off_t(n * kBlock)) == ssize_t(kBlock); }, blocks,
      &run, true);
  // The run is in memory by now, so the device and its lock are released before any output. A
  // malformed journal returns before the output file is created.
  close(fd);
  if (!e.empty()) {
    *err = paths[0] + ": malformed journal: " + e;
    return 3;
  }
  const bool out_std = paths[1] == "-";
  // The "x" mode makes fopen fail on an existing file, so an earlier dump is not overwritten.
  FILE* f = out_std ? stdout : fopen(paths[1].c_str(), "wxe");
  if (f == nullptr) {
    *err = paths[1] + ": " + strerror(errno);
    return 1;
  }
  write_run(f, paths[0], run, list, bytes);
  // Flushing pushes out what is still buffered, and ferror also catches a write that failed
  // earlier.
  const bool ok = fflush(f) == 0 && !ferror(f);
  // Tested before ok so that the file is closed on the failure path too; stdout is left open.
  if (!out_std && fclose(f) != 0) {
    *err = paths[1] + ": " + strerror(errno);
    return 1;
  }
  if (!ok) {
    *err = paths[1] + ": write failed";
    return 1;
  }
  return 0;
}

}  // namespace vudck
