// Volume contents for tests, before the write path exists: data blocks
// allocated from the volume's chunks, their bytes written straight into the
// pool file, and the blocks entered into the block map in one committed
// transaction (as the updater will); plus the offline checker's export and
// block accounting of a stopped pool, run as the tq-vudck command.
#pragma once

#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

#include "runtime/tq_thread.h"
#include "vud/tw_btree.h"
#include "vud/tw_btree_update.h"
#include "vud/tw_io.h"
#include "vud/tw_journal_test_util.h"
#include "vud/tw_vol.h"

namespace tw_test {

// The bytes of one volume block as the tests write it: `fill` everywhere
// but the first 8 bytes, which hold the offset (a block written at the
// wrong offset is told apart from the right one).
inline std::vector<uint8_t> block_bytes(uint64_t off, uint8_t fill) {
  std::vector<uint8_t> b(TW_BLOCK_SIZE, fill);
  memcpy(b.data(), &off, 8);
  return b;
}

// Writes `fills` at offsets off, off + 1, ... of `v`: one run of new data
// blocks (smaller runs when the pool has no long one), their data in the
// pool file at `ppath`, entered with the version pair (`cversion`,
// `version`) in one transaction per run. Returns the blocks used, in offset
// order.
inline std::vector<uint64_t> write_blocks(const std::string& ppath, vol* v, uint64_t off,
                                          const std::vector<uint8_t>& fills, uint64_t version = 1,
                                          uint64_t cversion = 0) {
  std::vector<uint64_t> used;
  // Through the store's I/O calls, so that a power-loss layer sees the
  // data writes as it sees the store's own.
  const int fd = ::open(ppath.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) abort();
  size_t i = 0;
  while (i < fills.size()) {
    uint64_t n = fills.size() - i, b = TW_INVALID_BLOCK;
    for (; n > 0 && (b = tw_blockAlloc(v, n, false)) == TW_INVALID_BLOCK; n /= 2) {
    }
    if (b == TW_INVALID_BLOCK) abort();  // the pool is full: the test's pool is too small
    std::vector<uint32_t> crcs(n);
    gvol* gv = v->vl_pool->pl_gvol;
    for (uint64_t k = 0; k < n; ++k) {
      const std::vector<uint8_t> d = block_bytes(off + i + k, fills[i + k]);
      if (tw_io().pwrite(fd, d.data(), d.size(), off_t((b + k) * TW_BLOCK_SIZE)) != ssize_t(d.size())) abort();
      crcs[k] = gv->gv_crc_calculate(d.data(), d.size());
      used.push_back(b + k);
    }
    tranp* t = tw_tranInit(v);
    const btentry be{off + i, b, crcs[0], version, cversion};
    tw_vLock(v, true);
    tw_btreeAddRecord(t, v, &be, nullptr, crcs.data(), off + i, uint32_t(n), &v->vl_header.vh_root,
                      v->vl_header.vh_rlevel, true);
    tw_vUnlock(v);
    tw_tranCommit(t, true);
    i += n;
  }
  ::close(fd);
  return used;
}

// tq-vudck run with `args`: its exit status (-1 when it did not exit) and
// what it printed.
inline int vudck(const std::vector<std::string>& args, std::string* out = nullptr) {
  tq::command_output io;
  std::vector<std::string> argv{TQ_VUDCK_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  const int st = tq::run_command(argv, io);
  if (out != nullptr) *out = io.out + io.err;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The export of volume `id` from the pool file (through the journal when
// one is given): the file's bytes, or "" with the reason in `why`.
inline std::string exported(const std::string& dir, const std::string& ppath, uint64_t id, std::string* why,
                            const std::string& jpath = "") {
  const std::string out = dir + "/export." + std::to_string(id);
  std::vector<std::string> args{"--export", std::to_string(id), out, ppath};
  if (!jpath.empty()) args.insert(args.end(), {"--journal", jpath});
  std::string said;
  const int st = vudck(args, &said);
  std::string bytes;
  if (st != 0) {
    *why = "status " + std::to_string(st) + ": " + said;
  } else {
    FILE* f = fopen(out.c_str(), "rb");
    char buf[65536];
    for (size_t n; f != nullptr && (n = fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
    if (f != nullptr) fclose(f);
  }
  unlink(out.c_str());
  return bytes;
}

// The problems tq-vudck --pool --reach finds (through the journal when one
// is given); empty when the pool is clean.
inline std::vector<std::string> reach_problems(const std::string& ppath, const std::string& jpath = "") {
  std::vector<std::string> args{"--pool", ppath};
  if (!jpath.empty()) args.insert(args.end(), {"--journal", jpath});
  args.push_back("--reach");
  std::string out;
  const int st = vudck(args, &out);
  std::vector<std::string> problems;
  for (size_t at = 0; (at = out.find("problem: ", at)) != std::string::npos;) {
    const size_t end = out.find('\n', at);
    problems.push_back(out.substr(at + 9, end - at - 9));
    at = end;
  }
  if (st != 0 && problems.empty()) problems.push_back("status " + std::to_string(st) + ": " + out);
  return problems;
}

}  // namespace tw_test
