// The get_timestamps answer: the newest record of every block of one
// replica, merged from both memory maps and the level files.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "messaging/response_bodies.h"
#include "runtime/dprintf.h"
#include "target/ts/map.h"
#include "target/ts/merge_state.h"

namespace ts {

namespace {

void sort_records(std::vector<disk::TimestampRecord>& v) {
  std::sort(v.begin(), v.end(),
            [](const disk::TimestampRecord& a, const disk::TimestampRecord& b) { return a.bl_ < b.bl_; });
}

}  // namespace

void TimestampMap::list(rpc& reply, cdb::version version, dm::dev_id dev, dm::rset_id rset, uint64_t offset,
                        uint32_t buf_size) {
  if (buf_size > max_list_records) {
    LOG_ERROR("timestamp list of dev %lu asks %u records, more than %u", (unsigned long)dev, buf_size,
              max_list_records);
    reply.make_request<net::get_timestamps_resp>(tq::Status(tq::Status::invalid_value), 0u, 0u, uint64_t(0));
    return;
  }
  std::vector<disk::TimestampRecord> curr, prev;
  std::unique_ptr<Levels::Cursor> cursors[3];  // L2, L1, L0
  uint64_t total_recs = 0;
  {
    std::lock_guard g(lock_);
    // Entries of every version: one too new must hide the older records
    // of its block in the levels, as a level's newer record does.
    auto copy = [&](const map_type& m, std::vector<disk::TimestampRecord>& out) {
      out.reserve(m.size());
      m.for_each([&](const BlockLocator& bl, const TimestampLSN& e) {
        if (bl.dev_id_ == dev && bl.repl_set_id_ == rset && bl.offset_ >= offset) out.push_back(strip_lsn(bl, e));
      });
    };
    copy(*prev_map_, prev);
    copy(*curr_map_, curr);
    cursors[0] = levels_->lower_bound(tsm_top + 1, dev, rset, offset);
    cursors[1] = levels_->lower_bound(tsm_top, dev, rset, offset);
    cursors[2] = levels_->lower_bound(TSM_L0, dev, rset, offset);
    total_recs = num_records(curr_stats_, dev, rset) + num_records(prev_stats_, dev, rset) +
                 levels_->num_records(dev, rset);
  }
  sort_records(curr);
  sort_records(prev);
  // Newest first per block; ties: the current map, the previous one, then
  // L2, L1 and L0.
  MergeState ms;
  if (!curr.empty()) ms.add(curr.cbegin(), curr.cend());
  if (!prev.empty()) ms.add(prev.cbegin(), prev.cend());
  for (auto& c : cursors)
    if (c && !c->at_end()) ms.add(std::move(c));

  std::vector<disk::TimestampRecord> out;
  out.reserve(std::min<size_t>(buf_size, curr.size() + prev.size() + 16));
  ms.merge_nway(
      std::back_inserter(out),
      [version](const disk::TimestampRecord& r) { return r.ts_.version_ < version && !r.ts_.tombstone(); },
      buf_size);
  const bool eof = ms.ended();

  const uint32_t n = uint32_t(out.size());
  reply.make_request_size<net::get_timestamps_resp>(net::get_timestamps_resp::size(n), tq::Status(tq::Status::ok),
                                                    n, uint32_t(eof ? 1 : 0), total_recs);
  uint8_t* p = reply.data() + sizeof(net::get_timestamps_resp);
  for (uint32_t i = 0; i < n; ++i) {
    const disk::TimestampRecord& r = out[i];
    net::TimestampRecord w;
    w.bl_ = r.bl_.to_net();
    w.ts_ = r.ts_.to_net();
    w.num_nodes_ = r.num_nodes_;
    for (uint32_t k = 0; k < max_stable_nodes; ++k) w.stable_nodes_[k] = r.stable_nodes_[k];
    std::memcpy(p + 72 * size_t(i), &w, sizeof(w));
  }
}

}  // namespace ts
