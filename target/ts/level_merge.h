// The two-way merge of the timestamp flushes: two sorted record inputs (the
// sorted records of a map, a level file read from its first data page) into
// a level file writer. Used by one flush thread at a time; a failed read of
// a file input is reported by its iterator and ends that input.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "target/ts/level_file.h"

namespace ts::disk {

// One sorted input.
class MergeInput {
 public:
  // The records of a map, already in record order.
  explicit MergeInput(const std::vector<TimestampRecord>& sorted) : mem_(&sorted) {}
  // A level file from its first data page; a null or empty file is an empty input.
  explicit MergeInput(const std::shared_ptr<const FileHandle>& fh)
      : it_(fh && fh->size() > 0 ? Iterator(fh, page_size) : Iterator()) {}

  bool valid() const { return mem_ ? pos_ < mem_->size() : it_.valid(); }
  const TimestampRecord& get() const { return mem_ ? (*mem_)[pos_] : *it_; }
  void next() {
    if (mem_)
      ++pos_;
    else
      ++it_;
  }

 private:
  const std::vector<TimestampRecord>* mem_ = nullptr;
  size_t pos_ = 0;
  Iterator it_;
};

struct MergeResult {
  uint64_t merged_ = 0;   // records written
  uint64_t invalid_ = 0;  // of them, tombstones
};

// Walks both inputs in record order and writes one record per block: the
// newer (version, time), `first`'s on equality. A tombstone that wins is
// written only when invalid_ok; otherwise it and the records it hides are
// dropped. Records of volumes outside `devs` (null: no filter) and the
// fillers of a file's last page are skipped. Does not finalize `out`.
MergeResult merge_two(MergeInput& first, MergeInput& second, OutIterator& out, bool invalid_ok,
                      const std::unordered_set<dm::dev_id>* devs);

}  // namespace ts::disk
