// fsstore::ReplayOverlap: which data records the log replay may skip.
// A record whose transaction a fsync_done record lists is already in the
// replica's file, unless an older record of the same blocks is replayed:
// that older data would then land over the newer acknowledged write. So
// the replay keeps, per volume, the byte ranges it has replayed so far, and
// a listed record is skipped only when it overlaps none of them.
//
// Used on the replaying thread only; no locking.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>

#include "messaging/cluster_types.h"

namespace fsstore {

class ReplayOverlap {
 public:
  // True when [start, end) of the volume meets a replayed range.
  bool overlaps(dm::dev_id dev, uint64_t start, uint64_t end) const {
    auto d = replayed_.find(dev);
    if (d == replayed_.end() || start >= end) return false;
    const auto& m = d->second;
    auto it = m.upper_bound(start);  // first range starting after start
    if (it != m.end() && it->first < end) return true;
    if (it == m.begin()) return false;
    --it;
    return it->second > start;
  }

  // Records [start, end) of the volume as replayed (ranges are merged).
  void add(dm::dev_id dev, uint64_t start, uint64_t end) {
    if (start >= end) return;
    auto& m = replayed_[dev];
    auto it = m.upper_bound(start);
    if (it != m.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= start) {
        start = prev->first;
        if (prev->second > end) end = prev->second;
        it = m.erase(prev);
      }
    }
    while (it != m.end() && it->first <= end) {
      if (it->second > end) end = it->second;
      it = m.erase(it);
    }
    m.emplace(start, end);
  }

  // Decides one record: replay it (and remember its range) or skip it.
  bool should_replay(dm::dev_id dev, uint64_t start, uint64_t end, bool listed) {
    if (listed && !overlaps(dev, start, end)) return false;
    add(dev, start, end);
    return true;
  }

  size_t num_ranges(dm::dev_id dev) const {
    auto d = replayed_.find(dev);
    return d == replayed_.end() ? 0 : d->second.size();
  }
  void clear() { replayed_.clear(); }

 private:
  std::unordered_map<dm::dev_id, std::map<uint64_t, uint64_t>> replayed_;
};

}  // namespace fsstore
