/*
 * Looks up block timestamps in three sorted level files and keeps the table of their open handles.
 * open() probes the directory, clears leftovers and then fills the handles; a level without one is
 * skipped by the lookups and statistics. A point lookup asks find_page for the one data page that
 * can hold the block, reads it, searches it and keeps the greatest timestamp over the levels.
 * Range scans use the same find_page to position an iterator, which FileCursor wraps and ends at
 * the replica's boundary. Read failures after opening are logged and reported as node errors, then
 * answered like a missing record.
 */
#include "target/ts/levels.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "runtime/dprintf.h"
#include "runtime/file_descriptor.h"
#include "runtime/node_error.h"
#include "runtime/tq_assert.h"
#include "runtime/tqunistd.h"
#include "trace/tq_ts_tp.h"

namespace ts {

namespace {

using disk::Header;
using disk::page_size;
using disk::PageLocator;

// Takes the non-zero result of pread_exact: a negated errno, or a short read, which carries no
// errno of its own and is turned into EIO.
void read_failed(uint64_t offset, int ret, const char* routine) {
  const int err = ret == tq::short_read_status || ret == 0 ? EIO : -ret;
  LOG_ERROR("Read timestamp at %lu failed: read %d (%s)", (unsigned long)offset, ret, std::strerror(err));
  errno = err;  // the monitor records the failing read's error, not a leftover one
  tq::report_node_error(tq::node_err_metadata, "timestamps", routine, __LINE__, tq::node_alert_invalid);
}

// The argument order is the one std::upper_bound needs, key first and element second;
// std::lower_bound would call it the other way round.
bool key_less(const BlockLocator& k, const PageLocator& l) { return k < l.bl_; }

// The byte range [first, end) of locator level k of a file.
std::pair<uint64_t, uint64_t> level_range(const Header& h, uint32_t k) {
  // Locator levels lie one after another, each rounded up to whole pages. If level 1 has one entry
  // more than locators_per_page, it takes two pages, and level 2 starts 2 * page_size after
  // page_locators_offset().
  uint64_t first = Header::page_locators_offset();
  for (uint32_t i = 1; i < k; ++i) first += (h.num_entries_[i] + disk::locators_per_page - 1) / disk::locators_per_page * page_size;
  return {first, first + (h.num_entries_[k] + disk::locators_per_page - 1) / disk::locators_per_page * page_size};
}

class FileCursor final : public Levels::Cursor {
 public:
  FileCursor(disk::Iterator it, dm::dev_id dev, dm::rset_id rset) : it_(std::move(it)), end_{dev, rset} {}
  bool at_end() const override { return !(it_ != end_); }
  const disk::TimestampRecord& record() const override { return *it_; }
  void next() override { ++it_; }

 private:
  disk::Iterator it_;
  disk::IteratorEndDeviceMatch end_;
};

}  // namespace

const char* DiskLevels::file_at_level(int level) {
  TQ_ASSERT(level >= 0 && level < num_levels);
  static const char* const names[] = {file_name_l0, file_name_l1, file_name_l2};
  return names[level];
}

// Only level 1 gets a threshold. With the default of all ones, no record count can exceed it, so
// l1_full() stays false.
DiskLevels::DiskLevels(std::string base_dir, uint64_t max_locator_size, Host* ds, uint64_t l1_threshold)
    : base_dir_(std::move(base_dir)), max_locator_size_(max_locator_size), ds_(ds) {
  for (int l = 0; l < num_levels; ++l) {
    dfh_[size_t(l)].name_ = base_dir_ + "/" + file_at_level(l);
    dfh_[size_t(l)].next_ = dfh_[size_t(l)].name_ + ".next";
  }
  dfh_[1].threshold_hi_ = l1_threshold;
}

DiskLevels::disk_level& DiskLevels::level(int l) {
  TQ_ASSERT(l >= 0 && l < num_levels);
  return dfh_[size_t(l)];
}
const DiskLevels::disk_level& DiskLevels::level(int l) const {
  TQ_ASSERT(l >= 0 && l < num_levels);
  return dfh_[size_t(l)];
}

tq::Status DiskLevels::check_dir(const std::string& dir) {
  const std::string probe = dir + "/" + probe_name;
  tq::unique_fd fd(::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    const int err = errno;
    LOG_ERROR("TimestampMap::init: can't create %s: %s", probe.c_str(), std::strerror(err));
    return tq::Status(-err);
  }
  // One page where the page locators of a level file begin; sparse, so it
  // costs one block where the file system accepts it.
  alignas(8) static const uint8_t page[disk::page_size] = {};
  const uint64_t at = disk::Header::page_locators_offset();
  const ssize_t n = ::pwrite(fd.get(), page, sizeof page, off_t(at));
  // Saved here because closing and unlinking below may overwrite errno.
  const int err = n < 0 ? errno : 0;
  fd.reset();
  // Removed before the write's result is looked at, so a refused write leaves no probe behind
  // either.
  const bool removed = ::unlink(probe.c_str()) == 0;
  if (n != ssize_t(sizeof page)) {
    LOG_ERROR(
        "TimestampMap::init: the metadata directory %s refuses a write at offset %lu (%s): timestamp level files "
        "need a file system that allows files of that size (xfs, btrfs or tmpfs; ext4 does not)",
        dir.c_str(), (unsigned long)at, n < 0 ? std::strerror(err) : "short write");
    return tq::Status(n < 0 ? -err : -27);
  }
  if (!removed) {
    const int e = errno;
    LOG_ERROR("TimestampMap::init: can't remove %s: %s", probe.c_str(), std::strerror(e));
    return tq::Status(-e);
  }
  return tq::Status();
}

tq::Status DiskLevels::open() {
  if (tq::Status st = check_dir(base_dir_); !st.is_ok()) return st;
  // What a pass left half-written when the process ended; the checkpoint's
  // is the file in use until its rename.
  std::vector<std::string> leftovers{base_dir_ + "/" + checkpoint_name + ".next"};
  for (auto& l : dfh_) leftovers.push_back(l.next_);
  // A failed unlink is passed over, since a missing file is the usual case.
  for (const auto& next : leftovers)
    if (::unlink(next.c_str()) == 0) LOG_INFO("TimestampMap::init: removed %s", next.c_str());
  for (auto& l : dfh_) {
    auto [st, fh] = disk::FileHandle::open(l.name_, max_locator_size_, ds_);
    if (!st.is_ok()) {
      LOG_ERROR("TimestampMap::init: can't open %s: %d", l.name_.c_str(), int(st));
      // All or nothing: levels opened earlier in this loop are closed again, so lookups never run
      // over a partial set of files.
      for (auto& x : dfh_) x.fh_.reset();
      return st;
    }
    l.fh_ = std::move(fh);
  }
  return tq::Status();
}

// The highest LSN among the levels that hold data, or 0 when none does. An empty file's header is
// not consulted.
lsn_t DiskLevels::levels_lsn() const {
  lsn_t lsn = 0;
  for (const auto& l : dfh_)
    if (l.fh_ && l.fh_->size() != 0 && l.fh_->header().lsn_ > lsn) lsn = l.fh_->header().lsn_;
  return lsn;
}

bool DiskLevels::dev_exists(dm::dev_id dev, dm::rset_id rset, int level) const {
  return dev_stat(level, dev, rset) != nullptr;
}

// The result points into the open file's statistics, so it must not be used after the level's
// handle is replaced.
const stats::device* DiskLevels::dev_stat(int l, dm::dev_id dev, dm::rset_id rset) const {
  const auto& fh = level(l).fh_;
  if (!fh) return nullptr;
  auto it = fh->disk_stats().find({dev, rset});
  return it == fh->disk_stats().end() ? nullptr : &it->second;
}

void DiskLevels::for_each_dev_stat(
    int l, const std::function<void(const stats::device_key&, const stats::device&)>& fn) const {
  const auto& fh = level(l).fh_;
  if (!fh) return;
  for (const auto& [k, d] : fh->disk_stats()) fn(k, d);
}

// Adds up the levels without comparing blocks, so a block recorded in both L0 and L2 counts twice.
uint64_t DiskLevels::num_records(dm::dev_id dev, dm::rset_id rset) const {
  uint64_t sum = 0;
  for (int l = 0; l < num_levels; ++l)
    if (const stats::device* d = dev_stat(l, dev, rset)) sum += d->num_records_;
  return sum;
}

uint64_t DiskLevels::file_size(int l) const {
  const auto& fh = level(l).fh_;
  if (!fh || fh->size() == 0) return 0;
  // The end of the topmost locator level less the common start gives the bytes of all locator
  // levels, without counting their huge start offset. With num_levels_ at 3, this covers locator
  // levels 1 and 2; at 1 there are none to add.
  return fh->size() + fh->header().dev_stat_size_ +
         (fh->header().num_levels_ > 1 ? level_range(fh->header(), fh->header().num_levels_ - 1).second -
                                             Header::page_locators_offset()
                                       : 0);
}

bool DiskLevels::l1_full() const {
  const auto& fh = dfh_[1].fh_;
  // Strictly greater: with a threshold of 150, 150 records are not yet full and 151 are.
  return fh && fh->num_records() > dfh_[1].threshold_hi_;
}

// The binary search spans all records_per_page slots, so a page must be in key order up to its
// last slot. A block that is absent gives a default Timestamp.
Timestamp DiskLevels::find_in_page(const BlockLocator& bl, const disk::array_page& page) {
  const auto* recs = page.records_;
  const auto* it = std::lower_bound(recs, recs + disk::records_per_page, bl,
                                    [](const disk::TimestampRecord& r, const BlockLocator& k) { return r.bl_ < k; });
  if (it != recs + disk::records_per_page && it->bl_ == bl) return it->ts_;
  return Timestamp();
}

// Descends from the locators held in memory to a data page, reading one locator page per level
// below. The two "not found" answers differ: page_size means bl sorts before the first key, while
// 0 means a bad locator or failed read that was already reported. lower_bound depends on that
// difference.
std::pair<bool, uint64_t> DiskLevels::find_page(const disk::FileHandle& fh, const BlockLocator& bl) {
  const auto& held = fh.page_locators();
  auto it = std::upper_bound(held.begin(), held.end(), bl, key_less);
  if (it == held.begin()) return {false, page_size};
  // The last locator whose key is not above bl. With keys 10, 50 and 90 and a search for 60,
  // upper_bound stops at 90 and the step back gives 50.
  PageLocator loc = *std::prev(it);
  const Header& h = fh.header();
  disk::locator_page buf;
  for (int k = fh.level(); k > 1; --k) {
    // A byte offset into level k - 1, which the header bounds.
    const auto [first, end] = level_range(h, uint32_t(k - 1));
    const uint64_t at = uint64_t(loc.page_offset_);
    // The sign is tested on the original value, because a negative offset turns into a huge one in
    // the unsigned copy.
    if (loc.page_offset_ < 0 || at < first || at >= end || at % page_size != 0) {
      LOG_ERROR("%s: locator of level %d points at %ld, outside [%lu, %lu)", fh.name().c_str(), k,
                long(loc.page_offset_), (unsigned long)first, (unsigned long)end);
      tq::report_node_error(tq::node_err_metadata, "timestamps", "find_page", __LINE__, tq::node_alert_invalid);
      return {false, 0};
    }
    tracepoint(tq_ts, find_page, page_size, off_t(at));
    if (int ret = tq::pread_exact(fh.fd(), &buf, io::off(at)); ret != 0) {
      read_failed(at, ret, "find_page");
      return {false, 0};
    }
    auto* b = buf.locators_;
    auto pit = std::upper_bound(b, b + disk::locators_per_page, bl, key_less);
    // The parent's key was not above bl, so a child page whose first key is above it contradicts
    // the parent, and no locator precedes pit to step back to.
    if (pit == b) {
      LOG_ERROR("%s: locator page at %lu starts after its parent's key", fh.name().c_str(), (unsigned long)at);
      tq::report_node_error(tq::node_err_metadata, "timestamps", "find_page", __LINE__, tq::node_alert_invalid);
      return {false, 0};
    }
    loc = *std::prev(pit);
  }
  // At the lowest level page_offset_ is a page number, not a byte offset. Data pages run from 1 to
  // num_pages(), so number 3 becomes byte 3 * page_size.
  if (loc.page_offset_ < 1 || uint64_t(loc.page_offset_) > h.num_pages()) {
    LOG_ERROR("%s: page locator names page %ld of %lu", fh.name().c_str(), long(loc.page_offset_),
              (unsigned long)h.num_pages());
    tq::report_node_error(tq::node_err_metadata, "timestamps", "find_page", __LINE__, tq::node_alert_invalid);
    return {false, 0};
  }
  return {true, uint64_t(loc.page_offset_) * page_size};
}

Timestamp DiskLevels::find_disk_int(const disk::FileHandle& fh, const BlockLocator& bl, disk::array_page& page,
                                    bool& page_valid) {
  if (fh.page_locators().empty()) return Timestamp();
  const auto& recs = page.records_;
  // A block between the cached page's first and last keys can be in no other page, so it is
  // answered without a read even when absent. With a page covering 10 to 40, block 25 is settled
  // here, while 45 goes through find_page.
  if (page_valid && !(bl < recs[0].bl_) && !(recs[disk::records_per_page - 1].bl_ < bl))
    return find_in_page(bl, page);
  auto [found, offset] = find_page(fh, bl);
  if (!found) return Timestamp();
  tracepoint(tq_ts, find_disk_int, page_size, off_t(offset));
  if (int ret = tq::pread_exact(fh.fd(), &page, io::off(offset)); ret != 0) {
    // The failed read may have overwritten part of the buffer, so the next lookup must not search
    // it.
    page_valid = false;
    read_failed(offset, ret, "find_disk_int");
    return Timestamp();
  }
  page_valid = true;
  return find_in_page(bl, page);
}

Timestamp DiskLevels::find_disk(const BlockLocator& bl, disk::array_page& page, bool& page_valid) {
  Timestamp best;
  for (int l = num_levels - 1; l >= 0; --l) {
    auto& lv = dfh_[size_t(l)];
    // The caller's single buffer serves all levels in turn, and a page of one file must not answer
    // for another.
    page_valid = false;
    ++lv.stats_.num_lookups_;
    if (!lv.fh_) continue;
    const Timestamp t = find_disk_int(*lv.fh_, bl, page, page_valid);
    if (t > best) best = t;
  }
  return best;
}

bool DiskLevels::find(const BlockLocator& first, uint32_t n, Timestamp* out) {
  bool any = false;
  for (const auto& lv : dfh_) any = any || (lv.fh_ && !lv.fh_->page_locators().empty());
  // Returns before touching out, so the caller's array is filled only when the result is true.
  if (!any) return false;
  // One cached page per level, so a run of blocks reads each page once.
  struct cache {
    disk::array_page page;
    bool valid = false;
  };
  auto pages = std::make_unique<cache[]>(num_levels);
  for (uint32_t i = 0; i < n; ++i) {
    const BlockLocator bl = first.next(i);
    Timestamp best;
    for (int l = num_levels - 1; l >= 0; --l) {
      auto& lv = dfh_[size_t(l)];
      ++lv.stats_.num_lookups_;
      if (!lv.fh_) continue;
      const Timestamp t = find_disk_int(*lv.fh_, bl, pages[size_t(l)].page, pages[size_t(l)].valid);
      // A block with version 6 in L2 and version 4 in L0 keeps 6: L2 is asked first, and the older
      // one does not compare greater.
      if (t > best) best = t;
    }
    out[i] = best;
  }
  return true;
}

disk::Iterator DiskLevels::lower_bound(const std::shared_ptr<disk::FileHandle>& fh, const BlockLocator& bl) {
  if (!fh || fh->page_locators().empty()) return disk::Iterator();
  auto [found, offset] = find_page(*fh, bl);
  if (!found) {
    if (offset == 0) return disk::Iterator();  // reported by find_page
    // bl sorts before every record, so the first data page already starts at the answer.
    return disk::Iterator(fh, offset);
  }
  disk::Iterator dit(fh, offset);
  if (!dit.valid()) return dit;  // a failed read, reported
  // The locators give the page that starts at or before bl, but bl may fall in the gap after its
  // last record. With one page ending at 40 and the next starting at 50, a search for 45 has to
  // move on to 50.
  if (dit.curr_page().records_[disk::records_per_page - 1].bl_ < bl)
    dit.next_page();
  else {
    // Cannot miss, because the page's last record was just found to be at or after bl.
    const bool in_page = dit.seek_in_page(bl);
    TQ_ASSERT(in_page);
  }
  return dit;
}

disk::Iterator DiskLevels::disk_end(int) const { return disk::Iterator(); }

std::unique_ptr<Levels::Cursor> DiskLevels::lower_bound(int l, dm::dev_id dev, dm::rset_id rset, uint64_t offset) {
  // The cursor starts at the first record at or after the offset and stops by the device and rset
  // match, not at the end of the file.
  return std::make_unique<FileCursor>(lower_bound(level(l).fh_, BlockLocator(dev, offset, rset)), dev, rset);
}

}  // namespace ts
