// Conversion between the control plane's named runtime options and the
// engine's runtime_config record.
#include "control/convert.h"

#include <cinttypes>
#include <limits>
#include <string_view>
#include <thread>

#include "runtime/dprintf.h"

namespace {

// Map values are raw 64-bit numbers, and here one is cut to the type of its target. A value that
// does not fit is neither refused nor clamped: 300 becomes 44 in a uint8_t field, and 0x1FFFFFFFF
// becomes -1 in an int32_t one.
template <class T>
T convert(uint64_t v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v != 0;
  } else if constexpr (std::is_enum_v<T>) {
    // Message enumerations are open: any 32-bit number passes through.
    return static_cast<T>(static_cast<int32_t>(static_cast<uint32_t>(v)));
  } else {
    return static_cast<T>(v);  // the low bits, two's complement for signed
  }
}

// A duration option counts in `unit`; 0 leaves the field as it was. A count
// too large for the nanosecond field saturates instead of wrapping.
void set_duration(runtime_config::duration& field, const char* key, const rt_option_map& options,
                  uint64_t ns_per_unit) {
  // The local starts at 0, so a missing key and an explicit 0 both leave at the check below. The
  // read goes through set_rt_option first, so an explicit 0 is still logged.
  uint64_t count = 0;
  set_rt_option(count, key, options);
  if (count == 0) return;
  constexpr uint64_t max_ns = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The limit is divided by the unit before anything is multiplied, so the product cannot wrap.
  // With 1000000000 ns per unit the largest count multiplied is 9223372036; 9223372037 already
  // yields max_ns. ns_per_unit must not be 0, as it is the divisor.
  uint64_t ns = count > max_ns / ns_per_unit ? max_ns : count * ns_per_unit;
  field = runtime_config::duration(static_cast<int64_t>(ns));
}

// Each kind of option knows how to apply its key to the record and how to
// express the record's field as the option's value again.
template <auto Member>
struct plain {
  // The field itself is passed by reference, so without the key it keeps what the default or the
  // preset put there.
  static void apply(runtime_config& c, const char* key, const rt_option_map& m) { set_rt_option(c.*Member, key, m); }
  static uint64_t get(const runtime_config& c) {
    using T = std::remove_reference_t<decltype(c.*Member)>;
    // A signed field is widened with its sign, so an int32_t of -1 is written as 64 one bits;
    // convert keeps the low 32 and gives -1 again.
    if constexpr (std::is_signed_v<T>)
      return static_cast<uint64_t>(static_cast<int64_t>(c.*Member));
    else
      return static_cast<uint64_t>(c.*Member);
  }
};

// NsPerUnit fixes the option's unit for both directions, so apply and get cannot disagree about
// it.
template <auto Member, uint64_t NsPerUnit>
struct scaled {
  static void apply(runtime_config& c, const char* key, const rt_option_map& m) {
    set_duration(c.*Member, key, m, NsPerUnit);
  }
  static uint64_t get(const runtime_config& c) {
    auto ns = (c.*Member).count();
    // Only whole units survive: 1500000 ns read back in milliseconds gives 1. Zero and negative
    // durations both give 0, which apply takes as leaving the field alone, so a 0 written here
    // does not clear a field that starts out nonzero.
    return ns <= 0 ? 0 : static_cast<uint64_t>(ns) / NsPerUnit;
  }
};
// A count of 30 is stored as 30000000 ns.
template <auto Member>
using millis = scaled<Member, 1000000>;
template <auto Member>
using seconds = scaled<Member, 1000000000>;

// Missing key: "AD32"; values past the list also fall back to "AD32".
struct checksum {
  static void apply(runtime_config& c, const char* key, const rt_option_map& m) {
    // The local starts from a fixed type and not from the field, so a missing key overwrites
    // whatever the preset chose, unlike the plain options.
    common::ChecksumType t = common::CHECKSUM_ADLER32;
    set_rt_option(t, key, m);
    // The cast to int32_t lets the switch take numbers that have no enumerator; 0xFFFFFFFF arrives
    // here as -1 and lands in the default.
    switch (static_cast<int32_t>(t)) {
      case common::CHECKSUM_NONE: c.chksum_type = ChecksumType::none; break;
      case common::CHECKSUM_CRC16: c.chksum_type = ChecksumType::crc16; break;
      case common::CHECKSUM_CRC32: c.chksum_type = ChecksumType::crc32; break;
      case common::CHECKSUM_XXHASH: c.chksum_type = ChecksumType::XXHASH; break;
      case common::CHECKSUM_SSE4CRC32: c.chksum_type = ChecksumType::sse4crc32; break;
      default: c.chksum_type = ChecksumType::adler32; break;
    }
  }
  // Pairs the two enumerations by enumerator, so their numbers need not agree. A new type needs a
  // case both here and in apply, or it turns into Adler-32 in one direction.
  static uint64_t get(const runtime_config& c) {
    switch (c.chksum_type) {
      case ChecksumType::none: return common::CHECKSUM_NONE;
      case ChecksumType::crc16: return common::CHECKSUM_CRC16;
      case ChecksumType::crc32: return common::CHECKSUM_CRC32;
      case ChecksumType::XXHASH: return common::CHECKSUM_XXHASH;
      case ChecksumType::sse4crc32: return common::CHECKSUM_SSE4CRC32;
      default: return common::CHECKSUM_ADLER32;
    }
  }
};

// Works like checksum: a missing key or a number without a case sets normal, even over a preset.
// Since convert keeps the low 32 bits, a map value of (1 << 40) | 2 is read as 2.
struct debug_level {
  static void apply(runtime_config& c, const char* key, const rt_option_map& m) {
    common::DebugLevel l = common::DEBUG_LEVEL_NORMAL;
    set_rt_option(l, key, m);
    switch (static_cast<int32_t>(l)) {
      case common::DEBUG_LEVEL_LOW: c.debug_level = DebugLevel::low; break;
      case common::DEBUG_LEVEL_PEDANTIC: c.debug_level = DebugLevel::pedantic; break;
      default: c.debug_level = DebugLevel::normal; break;
    }
  }
  static uint64_t get(const runtime_config& c) {
    switch (c.debug_level) {
      case DebugLevel::low: return common::DEBUG_LEVEL_LOW;
      case DebugLevel::pedantic: return common::DEBUG_LEVEL_PEDANTIC;
      default: return common::DEBUG_LEVEL_NORMAL;
    }
  }
};

// Checksummed replica adds are switched off whatever the option says; the
// option is still accepted (and logged) so that old control planes work.
struct repladd_checksum {
  static void apply(runtime_config& c, const char* key, const rt_option_map& m) {
    set_rt_option(c.repladd_checksum, key, m);
    // The override must follow the read, or a map value of 1 would stay in the field.
    c.repladd_checksum = false;
  }
  static uint64_t get(const runtime_config& c) { return c.repladd_checksum; }
};

// The kinds share the same two static signatures whatever member they are bound to, so plain
// function pointers let one table hold them, and both conversions run over the same rows. The key
// is the text that is looked up and logged; changing its spelling turns the old one into an
// unknown option.
struct option {
  const char* key;
  void (*apply)(runtime_config&, const char*, const rt_option_map&);
  uint64_t (*get)(const runtime_config&);
};

// Takes both functions from one Kind, so the two directions of a row belong together.
template <class Kind>
constexpr option opt(const char* key) {
  return {key, Kind::apply, Kind::get};
}

// Applied in this order after the preset; the order only shows in the log.
constexpr option k_options[] = {
    opt<plain<&runtime_config::timestamp_locator_mem>>("timestamp_locator_mem"),
    opt<plain<&runtime_config::timestamp_mem>>("timestamp_mem"),
    opt<plain<&runtime_config::timestamp_on_disk_hi>>("timestamp_on_disk_hi"),
    opt<plain<&runtime_config::timestamp_on_disk_low>>("timestamp_on_disk_low"),
    opt<plain<&runtime_config::read_mem>>("read_mem"),
    opt<plain<&runtime_config::remote_read_mem>>("remote_read_mem"),
    opt<plain<&runtime_config::remote_rpc_mem>>("remote_rpc_mem"),
    opt<plain<&runtime_config::writeback_cache_mem>>("writeback_cache_mem"),
    opt<plain<&runtime_config::writeback_dirty_buf_max>>("wb_dirty_buf_max"),
    opt<plain<&runtime_config::writeback_dirty_buf_min>>("wb_dirty_buf_min"),
    opt<millis<&runtime_config::writeback_target_sync_duration>>("wb_target_sync_duration"),
    opt<millis<&runtime_config::writeback_flush_period>>("wb_flush_period"),
    opt<plain<&runtime_config::writeback_limited>>("writeback_limited"),
    opt<plain<&runtime_config::writeback_repl1_timer>>("writeback_repl1_timer"),
    opt<checksum>("checksum_type"),
    opt<debug_level>("debug_level"),
    opt<plain<&runtime_config::log_size>>("log_size"),
    opt<plain<&runtime_config::proxy_writes>>("proxy_writes"),
    opt<plain<&runtime_config::debug_log_refs>>("debug_log_refs"),
    opt<plain<&runtime_config::rpc_timeout_sec>>("rpc_timeout_sec"),
    opt<plain<&runtime_config::keep_alive_idle_seconds>>("keep_alive_idle_seconds"),
    opt<plain<&runtime_config::num_threads>>("num_threads"),
    opt<plain<&runtime_config::num_io_threads>>("num_io_threads"),
    opt<plain<&runtime_config::num_cpu_threads>>("num_cpu_threads"),
    opt<plain<&runtime_config::num_high_cos_threads>>("num_high_cos_threads"),
    opt<plain<&runtime_config::max_aio_in_progress>>("max_aio_in_progress"),
    opt<plain<&runtime_config::max_pending_writes>>("max_pending_writes"),
    opt<plain<&runtime_config::log_max_write_dependency_size>>("log_max_write_dependency_size"),
    opt<plain<&runtime_config::relaxed_recovery>>("relaxed_recovery"),
    opt<plain<&runtime_config::shm_data_size>>("shm_data_size"),
    opt<plain<&runtime_config::shm_log_size>>("shm_log_size"),
    opt<plain<&runtime_config::read_weight>>("read_weight"),
    opt<plain<&runtime_config::write_weight>>("write_weight"),
    opt<plain<&runtime_config::resync_weight>>("resync_weight"),
    opt<plain<&runtime_config::repl_add_weight>>("repl_add_weight"),
    opt<plain<&runtime_config::ts_disk_flush_factor>>("ts_disk_flush_factor"),
    opt<plain<&runtime_config::resync_mem>>("resync_mem"),
    opt<plain<&runtime_config::num_repl_add>>("num_repl_add"),
    opt<plain<&runtime_config::num_target_clones>>("num_target_clones"),
    opt<plain<&runtime_config::repl_add_outstanding>>("repl_add_outstanding"),
    opt<plain<&runtime_config::device_flush_count_high>>("device_flush_count_high"),
    opt<millis<&runtime_config::device_flush_period>>("device_flush_period"),
    opt<seconds<&runtime_config::sm_warn_timeout>>("sm_timeout"),
    opt<seconds<&runtime_config::sm_abort_timeout>>("sm_abort_timeout"),
    opt<seconds<&runtime_config::pool_down_timeout>>("pool_down_timeout"),
    opt<seconds<&runtime_config::watchdog_expiry>>("watchdog_expiry"),
    opt<plain<&runtime_config::abort_on_watchdog_expiry>>("abort_on_watchdog_expiry"),
    opt<repladd_checksum>("repladd_checksum"),
    opt<plain<&runtime_config::vud_log_size>>("vud_log_size"),
    opt<plain<&runtime_config::vud_reader_thresh>>("vud_reader_thresh"),
    opt<plain<&runtime_config::vud_writer_thresh>>("vud_writer_thresh"),
    opt<plain<&runtime_config::vud_fsync_thresh>>("vud_fsync_thresh"),
    opt<plain<&runtime_config::vud_reader_interval>>("vud_reader_interval"),
    opt<plain<&runtime_config::vud_writer_interval>>("vud_writer_interval"),
    opt<plain<&runtime_config::vud_sort_writes>>("vud_sort_writes"),
    opt<plain<&runtime_config::vud_disable_direct_io>>("vud_disable_direct_io"),
    opt<plain<&runtime_config::vud_direct_io>>("vud_direct_io"),
    opt<plain<&runtime_config::vud_meta_direct_io>>("vud_meta_direct_io"),
    opt<plain<&runtime_config::vud_journal_direct_io>>("vud_journal_direct_io"),
    opt<plain<&runtime_config::vud_syncFileRange>>("vud_syncFileRange"),
    opt<plain<&runtime_config::vud_stopWritesForSync>>("vud_stopWritesForSync"),
    opt<plain<&runtime_config::vud_async_write>>("vud_async_write"),
    opt<plain<&runtime_config::vud_async_read>>("vud_async_read"),
    opt<plain<&runtime_config::vud_pageNoReclaim>>("vud_pageNoReclaim"),
    opt<plain<&runtime_config::vud_pcache_size>>("vud_pcache_size"),
    opt<plain<&runtime_config::vud_pclock_count>>("vud_pclock_count"),
    opt<plain<&runtime_config::vud_write_cluster_size>>("vud_write_cluster_size"),
    opt<plain<&runtime_config::vud_page_free_interval>>("vud_page_free_interval"),
    opt<plain<&runtime_config::vud_pool_page_max>>("vud_pool_page_max"),
    opt<plain<&runtime_config::vud_flusher_interval>>("vud_flusher_interval"),
    opt<plain<&runtime_config::vud_journal_segments_flush>>("vud_journal_segments_flush"),
    opt<plain<&runtime_config::vud_journal_segments_fsync>>("vud_journal_segments_fsync"),
    opt<plain<&runtime_config::vud_journal_full_segments>>("vud_journal_full_segments"),
    opt<plain<&runtime_config::vud_journal_iovcnt>>("vud_journal_iovcnt"),
    opt<plain<&runtime_config::vud_dirty_page_max>>("vud_dirty_page_max"),
    opt<plain<&runtime_config::vud_max_read_size>>("vud_max_read_size"),
    opt<plain<&runtime_config::vud_max_write_size>>("vud_max_write_size"),
    opt<plain<&runtime_config::vud_write_commit_size>>("vud_write_commit_size"),
    opt<plain<&runtime_config::vud_chunk_cache_size>>("vud_chunk_cache_size"),
    opt<plain<&runtime_config::vud_dump_journal_on_startup>>("vud_dump_journal_on_startup"),
    opt<plain<&runtime_config::vud_stats_enabled>>("vud_stats_enabled"),
    opt<seconds<&runtime_config::rset_degraded_timeout_period>>("rset_degraded_timeout_period"),
    opt<plain<&runtime_config::read_chksum_coordinator>>("read_chksum_coordinator"),
    opt<plain<&runtime_config::read_chksum_target>>("read_chksum_target"),
    opt<plain<&runtime_config::writeback_flush_checkum>>("writeback_flush_checkum"),
};

// Selects a starting record and maps to no field, so it stays out of k_options: it is not logged
// as a setting, and runtime_config_2_RuntimeConfig does not write it.
constexpr std::string_view k_preset_key = "rt_opts_conf_high";

// Scans the table once per call. Comparing through string_view looks at the characters, not the
// pointers. The preset key needs its own test, or using it would bring a warning.
bool known_key(std::string_view key) {
  if (key == k_preset_key) return true;
  for (const option& o : k_options)
    if (key == o.key) return true;
  return false;
}

}  // namespace

// The number is logged as it came, before convert cuts it, so the log can show 300 where a uint8_t
// field holds 44. Without the key nothing is logged or written, which lets callers preload a
// fallback in the field.
template <class T>
void set_rt_option(T& field, const char* key, const rt_option_map& options) {
  auto it = options.find(key);
  if (it == options.end()) return;
  LOG_INFO("Setting %s option to %" PRIu64, key, it->second);
  field = convert<T>(it->second);
}

// The template body is in this source file, so callers in other source files depend on these
// instantiations; a new type used from outside needs a line of its own.
template void set_rt_option<int32_t>(int32_t&, const char*, const rt_option_map&);
template void set_rt_option<uint8_t>(uint8_t&, const char*, const rt_option_map&);
template void set_rt_option<uint32_t>(uint32_t&, const char*, const rt_option_map&);
template void set_rt_option<uint64_t>(uint64_t&, const char*, const rt_option_map&);
template void set_rt_option<bool>(bool&, const char*, const rt_option_map&);
template void set_rt_option<common::ChecksumType>(common::ChecksumType&, const char*, const rt_option_map&);
template void set_rt_option<common::DebugLevel>(common::DebugLevel&, const char*, const rt_option_map&);

// Writes a value for each row of the table, including fields still at their defaults; what a
// preset chose goes out as ordinary values. Entries already in out under other keys stay, and
// those under the same keys are overwritten. out must not be null.
void runtime_config_2_RuntimeConfig(const runtime_config& c, common::RuntimeConfig* out) {
  auto& m = *out->mutable_rt_options();
  for (const option& o : k_options) m[o.key] = o.get(c);
}

runtime_config RuntimeConfig_2_runtime_config(const common::RuntimeConfig& options, bool storage_node) {
  // hardware_concurrency may return 0 when the count is unknown, so the preset has to cope with 0
  // processors. The overload below takes the count as a parameter, which frees its result from the
  // machine it runs on.
  return RuntimeConfig_2_runtime_config(options, storage_node, std::thread::hardware_concurrency());
}

// The record is built in layers: the defaults, then the preset if it is chosen, then the single
// options. storage_node and processors matter only when the preset is on.
runtime_config RuntimeConfig_2_runtime_config(const common::RuntimeConfig& options, bool storage_node,
                                              unsigned processors) {
  const rt_option_map& m = options.rt_options();
  runtime_config c = default_runtime_config();
  auto preset = m.find(std::string(k_preset_key));
  // The preset replaces the whole record, so it has to come before the loop; afterwards it would
  // discard the options already applied. A value of 0 counts as not chosen.
  if (preset != m.end() && preset->second != 0) c = high_resource_runtime_config(storage_node, processors);
  // Runs over the table and not over the map, since checksum, debug_level and repladd_checksum
  // write their fields even when their key is missing.
  for (const option& o : k_options) o.apply(c, o.key, m);
  // Unknown keys only cause a warning; the conversion has no failure result, and the known options
  // stay applied.
  for (const auto& [key, value] : m)
    if (!known_key(key)) LOG_WARN("Ignoring unknown runtime option %s (value %" PRIu64 ")", key.c_str(), value);
  return c;
}
