// Progress records of replica adds, kept so that both sides of an add can
// resume after a restart: the source list (which snapshot is being sent)
// and the target list (how far data has arrived, and whether it finished).
//
// ReplAddStatDb keeps both lists in memory and rewrites the whole status
// file after every change (temporary file, synced, renamed over the current
// one, the directory synced after the rename). Its operations take its
// mutex; callers are worker threads. A failed write, sync or rename keeps
// the change in memory and returns its tq::Status (-errno).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "messaging/cluster_types.h"
#include "messaging/net_types.h"
#include "messaging/node_id.h"
#include "runtime/io_types.h"
#include "runtime/status.h"

// A record carries the write timestamp of its replica add.
using repl_add_timestamp = net::Timestamp;
static_assert(sizeof(repl_add_timestamp) == 24);

namespace v2 {
// The legacy 56-byte record: no source flag, no timestamp.
struct repl_add_status {
  uint32_t pool_id = 0xFFFFFFFFu;
  uint32_t pad_ = 0;
  uint64_t dev_id = 0;
  uint64_t dest_id = 0;
  uint64_t clone_id = 0;
  uint64_t prev_clone_id = 0;
  uint64_t last_offset = 0;
  uint32_t rset_id = 0xFFFFFFFFu;
  uint32_t finished = 0;

  repl_add_status() = default;
  repl_add_status(dm::pool_id pool, dm::dev_id dev, dm::dev_id dest, dm::dev_id clone, dm::dev_id prev,
                  io::off last, dm::rset_id rset, uint32_t fin)
      : pool_id(pool.val_), dev_id(dev), dest_id(dest), clone_id(clone), prev_clone_id(prev),
        last_offset(last.to_ulong()), rset_id(rset), finished(fin) {}
};
}  // namespace v2

// The 80-byte record, in memory as in the file (little-endian host order).
struct repl_add_status {
  uint32_t is_source = 0;
  uint32_t pool_id = 0xFFFFFFFFu;
  uint64_t dev_id = 0;
  uint64_t dest_id = 0;
  uint64_t clone_id = 0;
  uint64_t prev_clone_id = 0;
  uint64_t last_offset = 0;
  uint32_t rset_id = 0xFFFFFFFFu;
  uint32_t finished = 0;
  repl_add_timestamp ts{};

  repl_add_status() = default;
  repl_add_status(uint32_t src, dm::pool_id pool, dm::dev_id dev, dm::dev_id dest, dm::dev_id clone,
                  dm::dev_id prev, io::off last, dm::rset_id rset, uint32_t fin, const repl_add_timestamp& t)
      : is_source(src), pool_id(pool.val_), dev_id(dev), dest_id(dest), clone_id(clone),
        prev_clone_id(prev), last_offset(last.to_ulong()), rset_id(rset), finished(fin), ts(t) {}
  explicit repl_add_status(const v2::repl_add_status& o)
      : is_source(0), pool_id(o.pool_id), dev_id(o.dev_id), dest_id(o.dest_id), clone_id(o.clone_id),
        prev_clone_id(o.prev_clone_id), last_offset(o.last_offset), rset_id(o.rset_id),
        finished(o.finished), ts{} {}
};

struct repl_add_status_hdr {
  uint32_t smon_magic = 0x4E4F4D53u;  // "SMON"
  uint8_t smon_version = 1;
  uint8_t pad[3] = {0, 0, 0};
};

static_assert(sizeof(v2::repl_add_status) == 56 && offsetof(v2::repl_add_status, dev_id) == 8 &&
              offsetof(v2::repl_add_status, rset_id) == 48 && offsetof(v2::repl_add_status, finished) == 52);
static_assert(sizeof(repl_add_status) == 80 && offsetof(repl_add_status, pool_id) == 4 &&
              offsetof(repl_add_status, last_offset) == 40 && offsetof(repl_add_status, rset_id) == 48 &&
              offsetof(repl_add_status, finished) == 52 && offsetof(repl_add_status, ts) == 56);
static_assert(sizeof(repl_add_status_hdr) == 8);

class ReplAddStatDb {
 public:
  using list = std::vector<repl_add_status>;
  static constexpr uint32_t any_rset = 0xFFFFFFFFu;

  // Loads the lists from base_dir + file (the current file), or from the
  // legacy file beside it when only that one exists; the legacy records are
  // then written into the current file and the legacy file removed, so that
  // it is read once. Runs before any replica add; takes no lock.
  void init(const std::string& base_dir, const std::string& file, const std::string& legacy_file);

  [[nodiscard]] tq::Status put_repl_add_src_status(const repl_add_status& s, bool remove);
  [[nodiscard]] tq::Status put_repl_add_target_status(const repl_add_status& s, bool remove);
  // {ok, the record, true} for the first record of (dev, rset); {ok, a
  // default record, false} when there is none.
  std::tuple<tq::Status, repl_add_status, bool> get_repl_add_src_status(dm::dev_id dev, dm::rset_id rset);
  std::tuple<tq::Status, repl_add_status, bool> get_repl_add_target_status(dm::dev_id dev, dm::rset_id rset);
  // Deletes the current file and empties both lists.
  void reset();

  // Copies of the lists, for inspection.
  list source_list();
  list target_list();
  const std::string& filename() const { return filename_; }

 private:
  tq::Status put_repl_add_status(list& l, const repl_add_status& s, bool remove);
  std::tuple<tq::Status, repl_add_status, bool> get_repl_add_status(list& l, dm::dev_id dev, dm::rset_id rset);
  tq::Status persist_file();
  tq::Status write_status(int fd, const list& l);
  tq::Status load_file(int fd);
  tq::Status load_file_v2(const std::string& path);

  std::mutex mtx_;          // guards everything below and the file
  std::string filename_;    // the current file's full path
  std::string base_dir_;
  list src_statuses_;
  list target_statuses_;
};
