// The helpers of vud_datastore_test_util.h: apart, since the store's own
// headers do not mix with the target's.
#include "vud/vud_datastore_test_util.h"

#include <gtest/gtest.h>

#include "vud/tw_journal_test_util.h"
#include "vud/tw_volume_test_util.h"

namespace vud_testing {

namespace {
// The reserve each pool had before a test raised it.
std::map<pool*, uint64_t>& saved() {
  static std::map<pool*, uint64_t> m;
  return m;
}
}  // namespace

void set_pool_full(void* store, uint32_t pid, bool full) {
  pool* pl = tw_getPool(static_cast<gvol*>(store), pid, true);
  ASSERT_NE(pl, nullptr);
  if (full) {
    saved().emplace(pl, pl->pl_blocksReserved);
    pl->pl_blocksReserved = pl->pl_super->sb_tblocks;
  } else if (auto it = saved().find(pl); it != saved().end()) {
    pl->pl_blocksReserved = it->second;
    saved().erase(it);
  }
}

bool journal_written_through(void* store, uint64_t vid) {
  journal* j = static_cast<gvol*>(store)->gv_journal;
  const vol* v = reinterpret_cast<const vol*>(uintptr_t(vid));
  return j != nullptr && j->j_wseq.load() >= v->vl_tseq.load();
}

pid_t spawn_child_test(const std::string& test, const char* env, const std::string& value, int report_fd) {
  return tw_test::spawn_child_test(test, env, value, report_fd);
}

std::vector<std::string> pool_problems(const std::string& pool, const std::string& journal) {
  return tw_test::reach_problems(pool, journal);
}

}  // namespace vud_testing
