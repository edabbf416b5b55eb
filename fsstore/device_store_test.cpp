// The store base without a file system of its own: what the factory
// accepts, and how the pool table is filled from the control plane's list.
#include "fsstore/device_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fsstore/ext4/ext4.h"

namespace {

bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

pool_state_list pools(std::initializer_list<uint32_t> ids) {
  pool_state_list l;
  for (uint32_t id : ids) l.push_back(pool_status{dm::pool_id(id)});
  return l;
}

TEST(DeviceStoreConfig, OnlyWhatTheFactoryCanBuildPasses) {
  struct {
    const char* name;
    config::PoolType type;
    const char* base;
    pool_state_list list;
    int32_t want;
    const char* line;  // part of the ERROR line, when refused
  } cases[] = {
      {"btrfs", config::PoolType::btrfs, "/b", pools({0, 1}), 0, nullptr},
      {"dmthin", config::PoolType::dmthin, "/b", pools({0}), 0, nullptr},
      {"ext4", config::PoolType::ext4, "/b", pools({0, 31}), 0, nullptr},
      {"mdraid has no store", config::PoolType::mdraid, "/b", pools({0}), -22, "pool type mdraid (2) has no replica store"},
      {"a value outside the type", config::PoolType(9), "/b", pools({0}), -22, "pool type unknown (9) has no replica store"},
      {"no base directory", config::PoolType::ext4, "", pools({0}), -22, "no base directory"},
      {"no pool", config::PoolType::ext4, "/b", pools({}), -22, "no pool"},
      {"a pool id past the table", config::PoolType::ext4, "/b", pools({0, 32}), -22, "pool id 32 out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Storage conf;
    conf.pool_type = c.type;
    conf.base_dir = c.base;
    ::testing::internal::CaptureStderr();
    const tq::Status st = DeviceStore::check_config(conf, c.list);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, c.want);
    if (c.line) {
      EXPECT_TRUE(has(log, "level=ERROR") && has(log, c.line)) << log;
    } else {
      EXPECT_TRUE(log.empty()) << log;
    }
  }
}

// The list is the control plane's: ids past the table and repeated ids take
// no slot, so init's count of slots holds.
TEST(DeviceStoreTable, FilledFromThePoolList) {
  config::Storage conf;
  conf.base_dir = "/base";
  ::testing::internal::CaptureStderr();
  Ext4DeviceStore s(pools({1, 0, 1, 40}), conf);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.num_pools(), 2u);
  EXPECT_EQ(s.ds_pool_base(dm::pool_id(0)), "/base/0");
  EXPECT_EQ(s.ds_pool_base(dm::pool_id(1)), "/base/1");
  EXPECT_EQ(s.ds_pool_base(dm::pool_id(2)), "");
  EXPECT_EQ(s.ds_pool_base(dm::pool_id(40)), "");
  EXPECT_EQ(s.ds_pool_fd(dm::pool_id(0)), -1);
  EXPECT_EQ(s.ds_pool_fd(dm::pool_id(40)), -1);
  EXPECT_TRUE(s.has_pool(dm::pool_id(1)));
  EXPECT_FALSE(s.has_pool(dm::pool_id(2)));
  EXPECT_FALSE(s.has_pool(dm::pool_id(40)));
  EXPECT_TRUE(has(log, "pool id 40 out of range, skipped")) << log;
}

}  // namespace
