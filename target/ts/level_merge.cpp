/*
 * A single loop advances two sorted inputs in step and skips unwanted records on both sides before
 * comparing, so the two versions of a block meet and are settled together.
 */
#include "target/ts/level_merge.h"

namespace ts::disk {

MergeResult merge_two(MergeInput& first, MergeInput& second, OutIterator& out, bool invalid_ok,
                      const std::unordered_set<dm::dev_id>* devs) {
  MergeResult res;
  auto skip = [&](const TimestampRecord& r) {
    return is_filler(r.bl_) || r.bl_.dev_id_ == 0 || (devs != nullptr && devs->count(r.bl_.dev_id_) == 0);
  };
  auto consume = [&](const TimestampRecord& r) {
    if (r.ts_.tombstone() && !invalid_ok) return;
    *out++ = r;
    ++res.merged_;
    if (r.ts_.tombstone()) ++res.invalid_;
  };
  for (;;) {
    while (first.valid() && skip(first.get())) first.next();
    while (second.valid() && skip(second.get())) second.next();
    if (!first.valid() && !second.valid()) break;
    if (!second.valid() || (first.valid() && first.get().bl_ < second.get().bl_)) {
      consume(first.get());
      first.next();
    } else if (!first.valid() || second.get().bl_ < first.get().bl_) {
      consume(second.get());
      second.next();
    } else {
      // Only a strictly newer second record wins, so at equal 3/4 the first's is kept. Both inputs
      // advance, so the loser cannot be written in a later round.
      consume(second.get().ts_ > first.get().ts_ ? second.get() : first.get());
      first.next();
      second.next();
    }
  }
  return res;
}

}  // namespace ts::disk
