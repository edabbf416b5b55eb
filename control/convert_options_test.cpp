/*
 * Checks the conversion between option maps and runtime_config in both directions, mostly through
 * one table with a row per option key. A row's getter flattens its field to a uint64_t, so the
 * same loops can compare defaults, set values, the preset and the round trip. Separate tests cover
 * what a table row cannot show: zero and huge durations, enumeration fallbacks, unknown keys,
 * truncation and log text. The log tests capture stderr around the conversion, and the log level
 * they set is shared state that outlives a test.
 */
#include "control/convert.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "runtime/dprintf.h"

namespace {

using namespace std::chrono_literals;

// The overloads let one getter type serve fields of different types; the field's own type picks
// the overload. Expected values in the table are in this flattened form.
uint64_t rep(bool v) { return v; }
uint64_t rep(uint8_t v) { return v; }
// Widened with the sign, so -1 compares equal to minus_one and not to 4294967295.
uint64_t rep(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }
uint64_t rep(uint32_t v) { return v; }
uint64_t rep(uint64_t v) { return v; }
// Durations compare as nanosecond counts, whatever unit their option uses.
uint64_t rep(runtime_config::duration d) { return static_cast<uint64_t>(d.count()); }
// This is the engine's number for the type, not the number the option map carries.
uint64_t rep(ChecksumType t) { return static_cast<uint32_t>(t); }
uint64_t rep(DebugLevel l) { return static_cast<uint32_t>(l); }

// Expands to two initializers, the field's name as text and a getter for it, so one use fills both
// field and get of a Row and the two cannot drift apart.
#define F(field) #field, [](const runtime_config& c) { return rep(c.field); }

// Key and field are held separately because some differ, such as wb_flush_period and
// writeback_flush_period. value is in the option's own unit, while def and want are in the form
// rep returns.
struct Row {
  const char* key;
  const char* field;
  std::function<uint64_t(const runtime_config&)> get;
  uint64_t def;    // the compiled-in default
  uint64_t value;  // what the option map carries
  uint64_t want;   // the field afterwards
};

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t ms = 1000000;
constexpr uint64_t sec = 1000000000;
// What rep makes of an int32_t holding -1.
constexpr uint64_t minus_one = ~0ull;

// Every key: its field, default, a value and the stored result. Narrow
// fields take the low bits; durations count in ms or s; 0 is tested apart.
const std::vector<Row>& rows() {
  // Built on the first call and shared afterwards. Apart from repladd_checksum, which stays 0,
  // each want differs from its default, so a key that has no effect is caught. Some values are too
  // wide on purpose: 300 leaves 44 in read_weight, 0x130 leaves 0x30, and 0x100000012 leaves 18.
  // For num_threads, 4294967295 is 32 one bits and so becomes -1.
  static const std::vector<Row> r = {
      {"timestamp_locator_mem", F(timestamp_locator_mem), 100 * MiB, 7, 7},
      {"timestamp_mem", F(timestamp_mem), 50 * MiB, 8, 8},
      {"timestamp_on_disk_hi", F(timestamp_on_disk_hi), 32ull << 30, 1ull << 40, 1ull << 40},
      {"timestamp_on_disk_low", F(timestamp_on_disk_low), 16ull << 30, 9, 9},
      {"read_mem", F(read_mem), 256 * MiB, 10, 10},
      {"remote_read_mem", F(remote_read_mem), 256 * MiB, 11, 11},
      {"remote_rpc_mem", F(remote_rpc_mem), 64 * MiB, 12, 12},
      {"writeback_cache_mem", F(writeback_cache_mem), 256 * MiB, 13, 13},
      {"wb_dirty_buf_max", F(writeback_dirty_buf_max), 100 * MiB, 14, 14},
      {"wb_dirty_buf_min", F(writeback_dirty_buf_min), 25 * MiB, 15, 15},
      {"wb_target_sync_duration", F(writeback_target_sync_duration), 500 * ms, 250, 250 * ms},
      {"wb_flush_period", F(writeback_flush_period), 100 * ms, 30, 30 * ms},
      {"writeback_limited", F(writeback_limited), 1, 0, 0},
      {"writeback_repl1_timer", F(writeback_repl1_timer), 1, 0, 0},
      {"checksum_type", F(chksum_type), static_cast<uint32_t>(ChecksumType::adler32), 4,
       static_cast<uint32_t>(ChecksumType::XXHASH)},
      {"debug_level", F(debug_level), 1, 2, 2},
      {"log_size", F(log_size), 128 * MiB, 16, 16},
      {"proxy_writes", F(proxy_writes), 0, 2, 1},
      {"debug_log_refs", F(debug_log_refs), 0, 1, 1},
      {"rpc_timeout_sec", F(rpc_timeout_sec), 15, 17, 17},
      {"keep_alive_idle_seconds", F(keep_alive_idle_seconds), 300, 0x100000012ull, 18},
      {"num_threads", F(num_threads), 8, 4294967295ull, minus_one},
      {"num_io_threads", F(num_io_threads), 0, 3, 3},
      {"num_cpu_threads", F(num_cpu_threads), 0, 4, 4},
      {"num_high_cos_threads", F(num_high_cos_threads), 0, 5, 5},
      {"max_aio_in_progress", F(max_aio_in_progress), 1024, 2048, 2048},
      {"max_pending_writes", F(max_pending_writes), 86928, 19, 19},
      {"log_max_write_dependency_size", F(log_max_write_dependency_size), 0, 20, 20},
      {"relaxed_recovery", F(relaxed_recovery), 1, 0, 0},
      {"shm_data_size", F(shm_data_size), 256 * MiB, 21, 21},
      {"shm_log_size", F(shm_log_size), 12 * MiB, 22, 22},
      {"read_weight", F(read_weight), 100, 300, 44},
      {"write_weight", F(write_weight), 100, 23, 23},
      {"resync_weight", F(resync_weight), 1, 24, 24},
      {"repl_add_weight", F(repl_add_weight), 2, 25, 25},
      {"ts_disk_flush_factor", F(ts_disk_flush_factor), 5, 26, 26},
      {"resync_mem", F(resync_mem), 128 * MiB, 27, 27},
      {"num_repl_add", F(num_repl_add), 1, 28, 28},
      {"num_target_clones", F(num_target_clones), 1, 29, 29},
      {"repl_add_outstanding", F(repl_add_outstanding), 3, 30, 30},
      {"device_flush_count_high", F(device_flush_count_high), 128, 31, 31},
      {"device_flush_period", F(device_flush_period), 500 * ms, 32, 32 * ms},
      {"sm_timeout", F(sm_warn_timeout), 5 * sec, 7, 7 * sec},
      {"sm_abort_timeout", F(sm_abort_timeout), 0, 33, 33 * sec},
      {"pool_down_timeout", F(pool_down_timeout), 600 * sec, 34, 34 * sec},
      {"watchdog_expiry", F(watchdog_expiry), 10 * sec, 35, 35 * sec},
      {"abort_on_watchdog_expiry", F(abort_on_watchdog_expiry), 0, 1, 1},
      {"repladd_checksum", F(repladd_checksum), 0, 1, 0},
      {"vud_log_size", F(vud_log_size), 0, 36, 36},
      {"vud_reader_thresh", F(vud_reader_thresh), 0, 37, 37},
      {"vud_writer_thresh", F(vud_writer_thresh), 0, 38, 38},
      {"vud_fsync_thresh", F(vud_fsync_thresh), 0, 39, 39},
      {"vud_reader_interval", F(vud_reader_interval), 0, 40, 40},
      {"vud_writer_interval", F(vud_writer_interval), 0, 41, 41},
      {"vud_sort_writes", F(vud_sort_writes), 0, 1, 1},
      {"vud_disable_direct_io", F(vud_disable_direct_io), 0, 1, 1},
      {"vud_direct_io", F(vud_direct_io), 1, 0, 0},
      {"vud_meta_direct_io", F(vud_meta_direct_io), 1, 0, 0},
      {"vud_journal_direct_io", F(vud_journal_direct_io), 1, 0, 0},
      {"vud_syncFileRange", F(vud_syncFileRange), 1, 0, 0},
      {"vud_stopWritesForSync", F(vud_stopWritesForSync), 1, 0, 0},
      {"vud_async_write", F(vud_async_write), 1, 0, 0},
      {"vud_async_read", F(vud_async_read), 1, 0, 0},
      {"vud_pageNoReclaim", F(vud_pageNoReclaim), 1, 0, 0},
      {"vud_pcache_size", F(vud_pcache_size), 0, 0x100000042ull, 0x42},
      {"vud_pclock_count", F(vud_pclock_count), 0, 43, 43},
      {"vud_write_cluster_size", F(vud_write_cluster_size), 0, 44, 44},
      {"vud_page_free_interval", F(vud_page_free_interval), 0, 45, 45},
      {"vud_pool_page_max", F(vud_pool_page_max), 0, 46, 46},
      {"vud_flusher_interval", F(vud_flusher_interval), 0, 47, 47},
      {"vud_journal_segments_flush", F(vud_journal_segments_flush), 0, 0x130, 0x30},
      {"vud_journal_segments_fsync", F(vud_journal_segments_fsync), 0, 49, 49},
      {"vud_journal_full_segments", F(vud_journal_full_segments), 0, 50, 50},
      {"vud_journal_iovcnt", F(vud_journal_iovcnt), 0, 51, 51},
      {"vud_dirty_page_max", F(vud_dirty_page_max), 0, 52, 52},
      {"vud_max_read_size", F(vud_max_read_size), 0, 53, 53},
      {"vud_max_write_size", F(vud_max_write_size), 0, 54, 54},
      {"vud_write_commit_size", F(vud_write_commit_size), 0, 55, 55},
      {"vud_chunk_cache_size", F(vud_chunk_cache_size), 0, 56, 56},
      {"vud_dump_journal_on_startup", F(vud_dump_journal_on_startup), 0, 1, 1},
      {"vud_stats_enabled", F(vud_stats_enabled), 0, 1, 1},
      {"rset_degraded_timeout_period", F(rset_degraded_timeout_period), 0, 57, 57 * sec},
      {"read_chksum_coordinator", F(read_chksum_coordinator), 1, 0, 0},
      {"read_chksum_target", F(read_chksum_target), 1, 0, 0},
      {"writeback_flush_checkum", F(writeback_flush_checkum), 1, 0, 0},
  };
  return r;
}

// Fields no key sets.
TEST(RuntimeConfig, FixedDefaults) {
  auto c = default_runtime_config();
  EXPECT_EQ(c.target_device_idle_timeout, 30s);
  EXPECT_EQ(c.read_on_restart_limit_, 1ull << 30);
  EXPECT_EQ(c.num_low_cos_threads, 0);
  EXPECT_EQ(c.num_sms, 262144u);
  // Compares whole records, so a field changed in only one of the two functions is noticed.
  EXPECT_EQ(base_runtime_config(), c);
}

// Builds the message from a braced list of pairs. Assignment through the map's index means that
// the last value wins if a key is given twice.
common::RuntimeConfig options(std::initializer_list<std::pair<const char*, uint64_t>> kv) {
  common::RuntimeConfig m;
  for (const auto& [k, v] : kv) (*m.mutable_rt_options())[k] = v;
  return m;
}

// Sets one key at a time and then looks at the whole table, so a key wired to the wrong field
// fails twice: its own field did not move, and another one did.
TEST(RuntimeConfig, EveryKeyDefaultAndSetValue) {
  const auto def = default_runtime_config();
  // The storage flag and processor count have no influence here, since the map does not choose the
  // preset.
  const auto empty = RuntimeConfig_2_runtime_config(common::RuntimeConfig(), true, 4);
  EXPECT_EQ(empty, def) << "an empty map yields the defaults";
  for (const Row& r : rows()) {
    EXPECT_EQ(r.get(def), r.def) << r.key;
    auto c = RuntimeConfig_2_runtime_config(options({{r.key, r.value}}), false, 4);
    EXPECT_EQ(r.get(c), r.want) << r.key;
    // No other field moved.
    for (const Row& o : rows()) {
      // Comparing pointers is enough, because both rows come from the same static table and a
      // field has one row there; this skips just the row under test.
      if (o.field == r.field) continue;
      EXPECT_EQ(o.get(c), o.def) << r.key << " changed " << o.field;
    }
  }
}

// Applies the whole table from one map, which would show an option that disturbs another only when
// both are present.
TEST(RuntimeConfig, AllKeysTogether) {
  common::RuntimeConfig m;
  for (const Row& r : rows()) (*m.mutable_rt_options())[r.key] = r.value;
  auto c = RuntimeConfig_2_runtime_config(m, false, 4);
  for (const Row& r : rows()) EXPECT_EQ(r.get(c), r.want) << r.key;
}

// Lists just the fields the preset moves and expects the default for the rest of the table, so an
// unlisted change in the preset fails too.
TEST(RuntimeConfig, HighResourcePreset) {
  struct Changed {
    const char* field;
    uint64_t want;
  };
  // Named by field and not by option key, hence writeback_flush_period where the key is
  // wb_flush_period. num_threads ends at 8, which is also the default; PresetThreadCount tries
  // other counts.
  const std::vector<Changed> changed = {
      {"read_mem", 1ull << 30},
      {"remote_read_mem", 1ull << 30},
      {"remote_rpc_mem", 512 * MiB},
      {"writeback_cache_mem", 1ull << 30},
      {"shm_data_size", 2ull << 30},
      {"shm_log_size", 96 * MiB},
      {"writeback_dirty_buf_max", 1ull << 30},
      {"writeback_dirty_buf_min", 128 * MiB},
      {"writeback_limited", 0},
      {"writeback_flush_period", 400 * ms},
      {"num_threads", 8},  // 16 processors, not a storage node
  };
  auto c = RuntimeConfig_2_runtime_config(options({{"rt_opts_conf_high", 1}}), false, 16);
  // With no other key in the map, the option pass must leave the preset exactly as it was,
  // including the fields that are written without a key.
  EXPECT_EQ(c, high_resource_runtime_config(false, 16));
  for (const Row& r : rows()) {
    uint64_t want = r.def;
    // Here the names come from two different tables, so the text is compared; equal literals need
    // not share an address.
    for (const auto& ch : changed)
      if (std::string(ch.field) == r.field) want = ch.want;
    EXPECT_EQ(r.get(c), want) << r.field;
  }
}

// A storage node gets one thread per processor and other nodes get half, rounded down, so 7 gives
// 3. A count of 0, meaning unknown, gives the same results as 8 processors: 8 threads for storage
// and 4 otherwise.
TEST(RuntimeConfig, PresetThreadCount) {
  struct Case {
    bool storage;
    unsigned cpus;
    int32_t want;
  } cases[] = {{false, 16, 8}, {true, 16, 16}, {false, 7, 3}, {true, 0, 8}, {false, 0, 4}};
  for (const auto& c : cases)
    EXPECT_EQ(high_resource_runtime_config(c.storage, c.cpus).num_threads, c.want)
        << c.storage << " " << c.cpus;
  // A zero value of the preset key selects nothing.
  EXPECT_EQ(RuntimeConfig_2_runtime_config(options({{"rt_opts_conf_high", 0}}), true, 16), default_runtime_config());
}

// read_mem is set below the preset's 1 GiB, so a preset applied last would show. remote_read_mem
// and num_threads have no key of their own and must keep the preset's values.
TEST(RuntimeConfig, ExplicitKeysApplyAfterPreset) {
  auto c = RuntimeConfig_2_runtime_config(options({{"rt_opts_conf_high", 1}, {"read_mem", 1048576}}), true, 16);
  EXPECT_EQ(c.read_mem, 1048576u);
  EXPECT_EQ(c.remote_read_mem, 1ull << 30);
  EXPECT_EQ(c.num_threads, 16);
  // Without a checksum key the preset still ends with "AD32".
  EXPECT_EQ(c.chksum_type, ChecksumType::adler32);
}

TEST(RuntimeConfig, ZeroDurationKeepsFieldButIsLogged) {
  // The expected line is logged at INFO, so the threshold must let it through whatever an earlier
  // test left behind.
  tq::set_log_level(tq::LOG_INFO);
  testing::internal::CaptureStderr();
  auto plain = RuntimeConfig_2_runtime_config(options({{"wb_flush_period", 0}}), false, 4);
  // The preset's period is 400 ms and the default 100 ms, so this tells keeping the current field
  // from falling back to the default.
  auto preset = RuntimeConfig_2_runtime_config(options({{"rt_opts_conf_high", 1}, {"wb_flush_period", 0}}), false, 4);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(plain.writeback_flush_period, 100ms);
  EXPECT_EQ(preset.writeback_flush_period, 400ms);
  EXPECT_NE(err.find("level=INFO msg=\"Setting wb_flush_period option to 0\""), std::string::npos) << err;
  // The preset key is looked up directly and not through set_rt_option, so no line mentions it.
  EXPECT_EQ(err.find("rt_opts_conf_high"), std::string::npos) << "the preset key is not printed: " << err;
}

TEST(RuntimeConfig, MessagesFollowTheLogThreshold) {
  // This threshold holds back the INFO line that setting an option would otherwise print.
  tq::set_log_level(tq::LOG_NOTE);
  testing::internal::CaptureStderr();
  auto c = RuntimeConfig_2_runtime_config(options({{"read_mem", 5}}), false, 4);
  std::string err = testing::internal::GetCapturedStderr();
  // Put back so that later tests do not run with the quieter level.
  tq::set_log_level(tq::LOG_INFO);
  // The option must take effect even when its message is suppressed.
  EXPECT_EQ(c.read_mem, 5u);
  EXPECT_EQ(err, "");
}

// Each case sets one key and checks both fields, so the other field shows its fallback for a
// missing key. Numbers without a case of their own, such as 9 for the checksum or 3 for the level,
// end at the same fallback; 0xFFFFFFFF does so as -1.
TEST(RuntimeConfig, EnumerationFallbacks) {
  struct Case {
    const char* key;
    uint64_t value;
    ChecksumType sum;
    DebugLevel level;
  } cases[] = {
      {"checksum_type", 0, ChecksumType::none, DebugLevel::normal},
      {"checksum_type", 1, ChecksumType::adler32, DebugLevel::normal},
      {"checksum_type", 2, ChecksumType::crc16, DebugLevel::normal},
      {"checksum_type", 3, ChecksumType::crc32, DebugLevel::normal},
      {"checksum_type", 5, ChecksumType::sse4crc32, DebugLevel::normal},
      {"checksum_type", 9, ChecksumType::adler32, DebugLevel::normal},
      {"checksum_type", 0xFFFFFFFFull, ChecksumType::adler32, DebugLevel::normal},
      {"debug_level", 0, ChecksumType::adler32, DebugLevel::low},
      {"debug_level", 3, ChecksumType::adler32, DebugLevel::normal},
      {"debug_level", (1ull << 40) | 2, ChecksumType::adler32, DebugLevel::pedantic},  // low 32 bits
  };
  for (const auto& c : cases) {
    auto r = RuntimeConfig_2_runtime_config(options({{c.key, c.value}}), false, 4);
    EXPECT_EQ(r.chksum_type, c.sum) << c.key << "=" << c.value;
    EXPECT_EQ(r.debug_level, c.level) << c.key << "=" << c.value;
  }
}

TEST(RuntimeConfig, UnknownKeysAreIgnoredWithALogLine) {
  testing::internal::CaptureStderr();
  // The first key is one letter away from the real key, which is spelled writeback_flush_checkum,
  // so only an exact match may count. Its value 0 would switch off a field that defaults to true,
  // and the comparison with the defaults would then fail.
  auto c = RuntimeConfig_2_runtime_config(options({{"writeback_flush_checksum", 0}, {"no_such_option", 3}}), false, 4);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(c, default_runtime_config());
  EXPECT_NE(err.find("level=WARN msg=\"Ignoring unknown runtime option writeback_flush_checksum"), std::string::npos) << err;
  EXPECT_NE(err.find("Ignoring unknown runtime option no_such_option"), std::string::npos) << err;
}

// Covers both units. In milliseconds the largest count that fits is 9223372036854, far below 1 <<
// 62, so multiplying without the limit would overflow the field.
TEST(RuntimeConfig, HugeDurationSaturates) {
  auto c = RuntimeConfig_2_runtime_config(options({{"sm_timeout", ~0ull}, {"wb_flush_period", 1ull << 62}}), false, 4);
  EXPECT_EQ(c.sm_warn_timeout, runtime_config::duration::max());
  EXPECT_EQ(c.writeback_flush_period, runtime_config::duration::max());
}

TEST(RuntimeConfig, SetRtOptionTruncates) {
  rt_option_map m;
  // The low 33 bits are set, so each narrower integer receives only ones: -1 as int32_t, 0xFF as
  // uint8_t and 0xFFFFFFFF as uint32_t.
  m["v"] = 0x1FFFFFFFFull;
  int32_t i = 0;
  uint8_t b = 0;
  uint32_t u = 0;
  bool flag = false;
  set_rt_option(i, "v", m);
  set_rt_option(b, "v", m);
  set_rt_option(u, "v", m);
  set_rt_option(flag, "v", m);
  EXPECT_EQ(i, -1);
  EXPECT_EQ(b, 0xFF);
  EXPECT_EQ(u, 0xFFFFFFFFu);
  EXPECT_TRUE(flag);
  // An arbitrary starting value shows that a missing key leaves the field alone and does not zero
  // it.
  uint64_t untouched = 77;
  set_rt_option(untouched, "absent", m);
  EXPECT_EQ(untouched, 77u);
}

}  // namespace

namespace {

TEST(RuntimeConfig, OptionMapRoundTrip) {
  // The map of the defaults names exactly the keys of the table above, so a
  // key added to the engine without a row here is noticed.
  common::RuntimeConfig m;
  runtime_config_2_RuntimeConfig(default_runtime_config(), &m);
  std::set<std::string> keys, table;
  for (const auto& [k, v] : m.rt_options()) keys.insert(k);
  for (const Row& r : rows()) table.insert(r.key);
  // Equality of the sets works both ways: a key without a row fails, and so does a row whose key
  // is no longer written.
  EXPECT_EQ(keys, table);

  struct Case {
    const char* name;
    runtime_config c;
  };
  // Holds the input values of the table, not the stored results, so the third case starts from
  // fields that were already cut or scaled once.
  common::RuntimeConfig all;
  for (const Row& r : rows()) (*all.mutable_rt_options())[r.key] = r.value;
  std::vector<Case> cases = {
      {"defaults", default_runtime_config()},
      {"preset", high_resource_runtime_config(true, 12)},
      {"every key set", RuntimeConfig_2_runtime_config(all, false, 4)},
  };
  for (const auto& c : cases) {
    common::RuntimeConfig out;
    runtime_config_2_RuntimeConfig(c.c, &out);
    // Captured only to keep the line logged for each option out of the test output; the text is
    // dropped.
    testing::internal::CaptureStderr();
    // The written map has no preset key, so the preset case, made for a storage node with 12
    // processors, must come back from its single values despite the different arguments here.
    auto back = RuntimeConfig_2_runtime_config(out, false, 4);
    testing::internal::GetCapturedStderr();
    // Compares through the table, so fields without a key are not covered. A duration of 0 is
    // written as 0 and skipped on reading; sm_abort_timeout still matches in the first two cases
    // because its default is 0.
    for (const Row& r : rows()) EXPECT_EQ(r.get(back), r.get(c.c)) << c.name << ": " << r.key;
  }
}

}  // namespace
