#include "coordinator/volume_record.h"

#include "runtime/dprintf.h"

namespace repl::coordinator {

tq::Status check_volume_record(const cdb::block_state& b, const char* where) {
  const uint64_t stripe = b.aggregation_state.stripe_size_.to_ulong();
  const auto type = b.aggregation_state.type_;
  const char* what = nullptr;
  if (stripe == 0 || stripe % stripe_size_multiple != 0)
    what = "stripe size is not a multiple of 256 KiB";
  else if (b.repl_sets.empty())
    what = "no replication set";
  else if (type != AggregationType::none && type != AggregationType::basic)
    what = "unknown aggregation type";
  else if (type == AggregationType::none && b.repl_sets.size() > 1)
    what = "several replication sets without aggregation";
  if (!what) return tq::Status::ok;
  LOG_ERROR("%s: volume %lu refused: %s (stripe size %lu, aggregation %u, %lu sets)", where,
            static_cast<unsigned long>(b.dev_id), what, static_cast<unsigned long>(stripe),
            static_cast<unsigned>(type), static_cast<unsigned long>(b.repl_sets.size()));
  return tq::Status::invalid_value;
}

tq::Status check_volume_change(const cdb::block_state& prev, const cdb::block_state& next, const char* where) {
  if (tq::Status s = check_volume_record(next, where); !s.is_ok()) return s;
  if (prev.repl_sets.size() == next.repl_sets.size()) return tq::Status::ok;
  LOG_ERROR("%s: volume %lu refused: the number of replication sets changes from %lu to %lu", where,
            static_cast<unsigned long>(next.dev_id), static_cast<unsigned long>(prev.repl_sets.size()),
            static_cast<unsigned long>(next.repl_sets.size()));
  return tq::Status::invalid_value;
}

}  // namespace repl::coordinator
