/*
 * Turns a sorted run of records into a paged, indexed file, opens such files and walks them page
 * by page. Records fill a buffer of data pages; each flushed page leaves a locator, and finalize()
 * writes the remaining data and locators, then stacks locator levels until one fits a single page,
 * and writes the statistics and the header last. Opening goes the other way: the header is checked
 * before anything is sized from it, then the statistics and one locator level are loaded. A
 * version 4 file is read through the ordinary iterator and fed to a new writer, whose descriptor
 * and statistics the resulting handle takes over.
 */
#include "target/ts/level_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/dprintf.h"
#include "runtime/node_error.h"
#include "runtime/tq_assert.h"
#include "runtime/tqunistd.h"
#include "trace/tq_ts_tp.h"

namespace ts::disk {

namespace {

io::range range_of(uint64_t offset, uint64_t len) { return io::range(io::off(offset), io::len(len)); }

// Rounds up: 57 records at 56 per page need 2 pages, and 0 records need none.
uint64_t pages_of(uint64_t n, uint64_t per_page) { return (n + per_page - 1) / per_page; }

// __LINE__ expands here, not at the caller, so the routine name is what tells the call sites
// apart.
void report_metadata_error(const char* routine) {
  tq::report_node_error(tq::node_err_metadata, "timestamps", routine, __LINE__, tq::node_alert_invalid);
}

}  // namespace

page_buf::page_buf(size_t pages) : size_(pages * page_size) {
  // A buffer of zero pages still gets one page, so a null pointer can only mean that the
  // allocation failed.
  p_ = static_cast<uint8_t*>(std::aligned_alloc(page_size, size_ == 0 ? page_size : size_));
  if (p_ == nullptr) throw std::bad_alloc();
  // The writer fills only the record slots, so the zeros set here are what reaches the disk as the
  // padding of each data page.
  std::memset(p_, 0, size_);
}

page_buf::~page_buf() { std::free(p_); }

// ---------------------------------------------------------------- writer

OutIterator::OutIterator(Host* ds, lsn_t lsn, const std::string& path)
    : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)), buf_(merge_buf_pages), ds_(ds) {
  // A file that cannot be created trips the assertion; the constructor has no status to return.
  TQ_ASSERT(fd_.get() >= 0);
  header_.init(lsn);
  if (ds_ != nullptr) identity_ = ds_->identity();
}

// Opens the statistics entry of a new (device, set) pair and copies in the set's nodes. When the
// host doesn't know the device or the set, the node list stays empty and count_missing() has
// nothing to count against.
void OutIterator::new_dev_stat(const BlockLocator& bl) {
  stats::device st;
  if (ds_ != nullptr) {
    if (auto rep = ds_->replica(bl.dev_id_); rep && rep->state) {
      for (const auto& set : rep->state->repl_sets) {
        if (set.id != bl.repl_set_id_) continue;
        for (net::node_id16 n : set.nodes) {
          TQ_ASSERT(st.num_nodes_ < max_stable_nodes);
          st.nodes_[st.num_nodes_++] = net::node_id(n);
        }
        break;
      }
    }
  }
  auto res = dev_stats_.emplace(stats::device_key{bl.dev_id_, bl.repl_set_id_}, st);
  // A pair may start only once, so all its records must arrive together; if it came back after
  // another pair, the emplace would find the old entry and this would fire.
  TQ_ASSERT(res.second);
  // Later insertions may rehash the map, but that doesn't move its elements, so the pointer stays
  // good.
  dev_stat_it_ = &res.first->second;
  ++header_.header_.num_devices_;
}

// Adds one to the counter of each node of the set that the record doesn't list as stable, by
// merging the two node lists; both must be ascending. With set nodes 1, 2, 4 and stable nodes 2,
// 3, node 1 is counted, 2 matches, 3 is skipped as foreign to the set, and 4 is counted because
// the stable list has run out.
void OutIterator::count_missing(stats::device& st, const TimestampRecord& r) const {
  // A record that lists no nodes counts as missing on every node of the set but this one.
  if (r.num_nodes_ == 0) {
    for (uint32_t i = 0; i < st.num_nodes_; ++i)
      if (st.nodes_[i] != identity_) ++st.records_per_node_[i];
    return;
  }
  // The clamp keeps the merge inside stable_nodes_ whatever count the record carries.
  const uint32_t n_stable = std::min<uint32_t>(r.num_nodes_, max_stable_nodes);
  uint32_t i = 0, j = 0;
  while (i < st.num_nodes_) {
    if (j == n_stable) {
      ++st.records_per_node_[i++];
      continue;
    }
    const uint32_t a = st.nodes_[i].val_, b = r.stable_nodes_[j].val_;
    if (a < b) {
      ++st.records_per_node_[i++];
    } else if (b < a) {
      ++j;
    } else {
      ++i;
      ++j;
    }
  }
}

OutIterator& OutIterator::operator=(const TimestampRecord& r) {
  const stats::device_key key{r.bl_.dev_id_, r.bl_.repl_set_id_};
  if (!have_device_ || !(key == curr_device_)) {
    new_dev_stat(r.bl_);
    curr_device_ = key;
    have_device_ = true;
  }
  // Fillers never pass through here, so this count covers real records only, and readers can use
  // it to tell where the fillers begin.
  ++header_.header_.num_entries_[0];
  ++dev_stat_it_->num_records_;
  if (ds_ != nullptr) count_missing(*dev_stat_it_, r);
  buf_.page<array_page>(page_)->records_[rec_] = r;
  if (++rec_ == records_per_page) {
    rec_ = 0;
    // The buffer goes out once all 256 pages are full, which is every 14336 records.
    if (++page_ == merge_buf_pages) write_buf();
  }
  return *this;
}

void OutIterator::write_buf() {
  const size_t pages = page_;
  // finalize() calls this unconditionally, so the buffer may be empty, as when the last record has
  // just completed and flushed it.
  if (pages == 0) return;
  const uint64_t bytes = pages * page_size;
  LOG_DEBUG("%s: write %ld pages %ld bytes\n", "flush", long(pages), long(bytes));
  tracepoint(tq_ts, flush, bytes, off_t(page_offset_ * page_size));
  if (!data_holes_) {
    tq::pwrite(fd_.get(), buf_.data(), range_of(page_offset_ * page_size, bytes));
    // Its writeback starts now, while the next buffer fills, so that the
    // final fsync finds little left to write.
    (void)::sync_file_range(fd_.get(), off_t(page_offset_ * page_size), off_t(bytes), SYNC_FILE_RANGE_WRITE);
  }
  for (size_t p = 0; p < pages; ++p) {
    // Slot 0 holds a real record in every page counted here, since a page is counted only when
    // full or when finalize() completes a started one. Page numbers begin at 1 because page 0 is
    // the header.
    page_locators_.push_back({buf_.page<array_page>(p)->records_[0].bl_, int64_t(page_offset_)});
    ++header_.header_.num_entries_[1];
    ++page_offset_;
  }
  page_ = 0;
  // Only whole locator pages leave here. A final flush of 200 pages onto an empty list writes 128
  // locators and keeps 72 for finalize() to pad.
  if (page_locators_.size() > locators_per_page) write_locators(page_locators_, false, "flush_extra");
}

// Writes the complete pages of `held` (every page when `all`, the last one
// completed with fillers) at page_locators_offset_.
void OutIterator::write_locators(std::vector<PageLocator>& held, bool all, const char* event) {
  // The fillers added here are not counted in num_entries_, which is how a reader knows to drop
  // them.
  if (all)
    while (held.size() % locators_per_page != 0) held.push_back(filler_locator());
  const size_t n = held.size() / locators_per_page * locators_per_page;
  if (n == 0) return;
  const uint64_t bytes = n * sizeof(PageLocator);
  // The event name only selects the tracepoint; the write is the same for each of them.
  if (std::strcmp(event, "flush_extra") == 0)
    tracepoint(tq_ts, flush_extra, bytes, off_t(page_locators_offset_));
  else if (std::strcmp(event, "finalize") == 0)
    tracepoint(tq_ts, finalize, bytes, off_t(page_locators_offset_));
  else if (std::strcmp(event, "wr_nxt_lvl") == 0)
    tracepoint(tq_ts, wr_nxt_lvl, bytes, off_t(page_locators_offset_));
  else
    tracepoint(tq_ts, wr_nxt_lvl_f, bytes, off_t(page_locators_offset_));
  tq::pwrite(fd_.get(), held.data(), range_of(page_locators_offset_, bytes));
  // Only this function moves the offset, and by whole pages, so the levels lie back to back and
  // each starts on a page boundary.
  page_locators_offset_ += bytes;
  held.erase(held.begin(), held.begin() + ptrdiff_t(n));
}

// Reads each finished level back from the file and makes one locator for each of its pages, until
// a level fits in one page. With 20000 data pages, level 1 fills 157 pages, level 2 has 157
// locators in 2 pages and level 3 has 2 in one page, so num_levels_ becomes 4. Level 1 must be
// completely written before the call.
void OutIterator::build_upper_levels() {
  Header& h = header_.header_;
  uint64_t first = Header::page_locators_offset(), last = page_locators_offset_;
  // This also takes the file without records, which gets two levels with an empty level 1, the
  // fewest that check_header() accepts.
  if (last <= first + page_size) {
    h.num_levels_ = 2;
    return;
  }
  uint32_t k = 2;
  std::vector<PageLocator> held;
  page_buf chunk(merge_buf_pages);
  for (;; ++k) {
    // k indexes num_entries_, which has max_levels slots.
    TQ_ASSERT(k < max_levels);
    for (uint64_t at = first; at < last;) {
      const uint64_t len = std::min<uint64_t>(last - at, merge_buf_size);
      tracepoint(tq_ts, read_nxt_lvl, len, off_t(at));
      const int ret = tq::pread_exact(fd_.get(), chunk.data(), range_of(at, len));
      TQ_ASSERT(ret == 0);
      for (uint64_t p = 0; p < len / page_size; ++p) {
        // The first locator of a page is never a filler, because padding only completes a page
        // that already has a real entry.
        held.push_back({chunk.page<locator_page>(p)->locators_[0].bl_, int64_t(at + p * page_size)});
        ++h.num_entries_[k];
      }
      at += len;
      // Writing while the level below is still being read is harmless: new pages go at or after
      // `last`, which stays fixed for the whole pass.
      if (held.size() * sizeof(PageLocator) > locator_hold_) write_locators(held, false, "wr_nxt_lvl");
    }
    write_locators(held, true, "wr_nxt_lvl_f");
    first = last;
    last = page_locators_offset_;
    if (last - first <= page_size) break;
  }
  h.num_levels_ = k + 1;
}

void OutIterator::finalize() {
  // Zero means that the last page is already complete or that no record came, so no page of pure
  // fillers is made.
  if (rec_ != 0) {
    auto* page = buf_.page<array_page>(page_);
    for (size_t i = rec_; i < records_per_page; ++i) page->records_[i] = filler_record();
    rec_ = 0;
    ++page_;
  }
  write_buf();
  // This must follow write_buf(), which adds the last pages' locators, and precede
  // build_upper_levels(), which reads level 1 from the file.
  write_locators(page_locators_, true, "finalize");
  build_upper_levels();

  std::vector<uint8_t> area;
  area.reserve(dev_stats_.size() * sizeof(disk_dev_stat) + page_size);
  for (const auto& [key, st] : dev_stats_) {
    disk_dev_stat d;
    d.dev_ = key.dev_id_;
    d.repl_set_id_ = key.repl_set_id_;
    d.stat_ = st;
    const auto* b = reinterpret_cast<const uint8_t*>(&d);
    area.insert(area.end(), b, b + sizeof(d));
  }
  // The zeros up to the page boundary also serve as the device 0 end mark. Three pairs take 264
  // bytes and become one page; no pairs leave the area empty.
  area.resize(pages_of(area.size(), page_size) * page_size, 0);
  header_.header_.dev_stat_size_ = area.size();
  // The counts, the number of levels and the size of the statistics are final only now, so the
  // header cannot be written earlier.
  tq::pwrite(fd_.get(), &header_, range_of(0, page_size));
  // page_offset_ is now the first page after the data, the same place that data_end() gives a
  // reader.
  if (!area.empty()) tq::pwrite(fd_.get(), area.data(), range_of(page_offset_ * page_size, area.size()));
  tq::fsync(fd_.get());
}

// ---------------------------------------------------------------- reader

FileHandle::FileHandle(const std::string& name)
    : name_(name), fd_(::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
  // Saved at once, because later calls may overwrite errno before read_headers() reports it.
  if (fd_.get() < 0) open_errno_ = errno;
}

FileHandle::FileHandle(OutIterator& out, std::vector<PageLocator> locators, int level, std::string name)
    : name_(std::move(name)),
      header_(out.header_.header_),
      page_locators_(std::move(locators)),
      level_(level),
      fd_(std::move(out.fd_)),
      size_(out.page_offset_ * page_size),
      disk_stats_(std::move(out.dev_stats_)) {}

std::pair<tq::Status, std::shared_ptr<FileHandle>> FileHandle::open(const std::string& name,
                                                                     uint64_t max_locator_size, Host* ds) {
  auto fh = std::make_shared<FileHandle>(name);
  if (tq::Status st = fh->read_headers(max_locator_size); !st.is_ok()) return {st, nullptr};
  // An empty file has size_ 0 and a header version of 0; without the first test it would be sent
  // to conversion.
  if (fh->size_ != 0 && fh->header_.version_ != this_version) {
    fh = try_convert(fh, name, max_locator_size, ds);
    if (!fh) {
      LOG_ERROR("failed to convert disk file version %d to current version", int(min_supported_version));
      return {tq::Status(-22), nullptr};
    }
  }
  return {tq::Status(), fh};
}

// Everything the header promises must lie inside the file and agree with
// itself, so that no later read or allocation is sized by a damaged word.
tq::Status FileHandle::check_header(uint64_t file_size) const {
  // The record count is bounded first, and the short-circuit keeps data_end() from being computed
  // with a count large enough to wrap it.
  const Header& h = header_;
  // Records beyond 2^48 bytes of data pages would run into the locators.
  if (h.num_entries_[0] > (Header::page_locators_offset() / page_size - 2) * records_per_page ||
      h.data_end() > file_size) {
    LOG_ERROR("TimestampMap::init: %s: %lu records do not fit the file of %lu bytes", name_.c_str(),
              (unsigned long)h.num_entries_[0], (unsigned long)file_size);
    return tq::Status(-22);
  }
  // The conversion takes only the LSN and the record count from an old header, so the remaining
  // fields are not examined.
  if (h.version_ == min_supported_version) return tq::Status();
  // Together the size tests leave one legal value, the records rounded up to whole pages: 3
  // devices need 264 bytes, so only 4096 passes.
  if (h.num_levels_ < 2 || h.num_levels_ > max_levels || h.dev_stat_size_ % page_size != 0 ||
      h.data_end() + h.dev_stat_size_ > Header::page_locators_offset() ||
      h.dev_stat_size_ < uint64_t(h.num_devices_) * sizeof(disk_dev_stat) ||
      h.dev_stat_size_ > pages_of(uint64_t(h.num_devices_) * sizeof(disk_dev_stat), page_size) * page_size) {
    LOG_ERROR("TimestampMap::init: %s: bad header: %u levels, %u devices, statistics of %lu bytes", name_.c_str(),
              h.num_levels_, h.num_devices_, (unsigned long)h.dev_stat_size_);
    return tq::Status(-22);
  }
  // Level 1 counts the data pages; each level above counts the pages of
  // the one below; the top level fits one page; nothing lies past the file.
  uint64_t expect = h.num_pages(), end = Header::page_locators_offset();
  for (uint32_t k = 1; k < h.num_levels_; ++k) {
    // The second test refuses a level stacked on one that already fits a page, where the writer
    // would have stopped.
    if (h.num_entries_[k] != expect || (k + 1 < h.num_levels_ && expect <= locators_per_page)) {
      LOG_ERROR("TimestampMap::init: %s: bad locator count %lu at level %u", name_.c_str(),
                (unsigned long)h.num_entries_[k], k);
      return tq::Status(-22);
    }
    end += pages_of(expect, locators_per_page) * page_size;
    expect = pages_of(expect, locators_per_page);
  }
  // After the loop `expect` is the number of pages in the top level. A file without data pages has
  // no locator area and ends far below `end`, so the length test is skipped for it.
  if (expect > 1 || (h.num_pages() > 0 && end > file_size)) {
    LOG_ERROR("TimestampMap::init: %s: locator levels end at %lu, file size %lu", name_.c_str(),
              (unsigned long)end, (unsigned long)file_size);
    return tq::Status(-22);
  }
  return tq::Status();
}

tq::Status FileHandle::read_headers(uint64_t max_locator_size) {
  if (fd_.get() < 0) return tq::Status(-open_errno_);
  struct stat st;
  if (tq::fstat(fd_.get(), &st) != 0) return tq::Status(-errno);
  // A file that O_CREAT has just made has no header yet; it becomes an empty level instead of an
  // error.
  if (st.st_size == 0) {
    size_ = 0;
    header_ = Header();
    return tq::Status();
  }
  HeaderPage hp;
  if (int ret = tq::pread_exact(fd_.get(), &hp, io::off(0)); ret != 0) {
    LOG_ERROR("TimestampMap::init: can't read header: %d", ret);
    return tq::Status(-5);
  }
  if (std::memcmp(hp.header_.magic_, header_magic, 4) != 0) {
    LOG_ERROR("TimestampMap::init: bad header magic");
    return tq::Status(-22);
  }
  if (hp.header_.version_ != min_supported_version && hp.header_.version_ != this_version) {
    LOG_ERROR("TimestampMap::init: unsupported version %d, min %d current %d", int(hp.header_.version_),
              int(min_supported_version), int(this_version));
    return tq::Status(-22);
  }
  // Stored before the check because check_header() works on the member.
  header_ = hp.header_;
  if (tq::Status s = check_header(uint64_t(st.st_size)); !s.is_ok()) return s;
  // Must be set before read_dev_stats(), which uses it as the offset of the statistics area.
  size_ = header_.data_end();
  // An old file stops here with only its header and size, all that the iterator needs to walk it
  // for conversion.
  if (header_.version_ != this_version) return tq::Status();
  if (tq::Status s = read_dev_stats(); !s.is_ok()) return s;
  return read_page_locators(max_locator_size);
}

tq::Status FileHandle::read_dev_stats() {
  const uint64_t len = header_.dev_stat_size_;
  if (len == 0) return tq::Status();
  // The extra element makes room for the tail of the area: 4096 bytes hold 46 records of 88 bytes
  // with 48 left over, and the read below fetches all 4096.
  std::vector<disk_dev_stat> area(len / sizeof(disk_dev_stat) + 1);
  tracepoint(tq_ts, read_dev_st, len, off_t(size_));
  if (int ret = tq::pread_exact(fd_.get(), area.data(), range_of(size_, len)); ret != 0) {
    LOG_ERROR("TimestampMap::init: can't read device statistics: %d", ret);
    return tq::Status(-1);
  }
  for (size_t i = 0; i < len / sizeof(disk_dev_stat); ++i) {
    const disk_dev_stat& d = area[i];
    if (d.dev_ == 0) break;
    // A pair that appears twice is refused too, since its second emplace inserts nothing.
    if (d.stat_.num_nodes_ > max_stable_nodes || d.stat_.num_records_ > header_.num_entries_[0] ||
        !disk_stats_.emplace(stats::device_key{d.dev_, d.repl_set_id_}, d.stat_).second) {
      LOG_ERROR("TimestampMap::init: %s: bad device statistics record %zu of dev %lu", name_.c_str(), i,
                (unsigned long)d.dev_);
      // Leaves no partly loaded statistics behind on failure.
      disk_stats_.clear();
      return tq::Status(-22);
    }
  }
  return tq::Status();
}

std::pair<std::vector<PageLocator>, int> FileHandle::read_page_locators(int fd, const Header& h,
                                                                         uint64_t max_locator_size) {
  std::vector<PageLocator> out;
  if (h.num_entries_[1] == 0) return {std::move(out), 1};
  uint32_t level = 1;
  uint64_t offset = Header::page_locators_offset();
  uint64_t size = pages_of(h.num_entries_[1], locators_per_page) * page_size;
  // Three quarters of the limit is the budget. For 20000 data pages level 1 takes 643072 bytes: a
  // limit of 1 MiB gives 786432 and keeps it, while 512 KiB gives 393216 and climbs to level 2
  // with 8192 bytes.
  const uint64_t budget = max_locator_size / 4 * 3;
  // Climb while the level is over budget, but never past the top level:
  // a file with records always has one level of locators in memory.
  while (size > budget && level + 1 < h.num_levels_) {
    offset += size;
    ++level;
    size = pages_of(h.num_entries_[level], locators_per_page) * page_size;
  }
  out.resize(size / sizeof(PageLocator));
  tracepoint(tq_ts, read_pg_lvl, size, off_t(offset));
  if (int ret = tq::pread_exact(fd, out.data(), range_of(offset, size)); ret != 0) {
    // A short read carries no errno of its own, so it is logged as EIO.
    const int err = ret == tq::short_read_status ? EIO : -ret;
    LOG_ERROR("TimestampMap::init: can't read page locators: %d(%s)", err, std::strerror(err));
    return {{}, -1};
  }
  // Cuts off the fillers of the last page: a level of 157 locators is read as 256 slots and loses
  // 99.
  out.resize(h.num_entries_[level]);
  return {std::move(out), int(level)};
}

tq::Status FileHandle::read_page_locators(uint64_t max_locator_size) {
  auto [locs, level] = read_page_locators(fd_.get(), header_, max_locator_size);
  // The members are replaced only after a successful read.
  if (level < 0) return tq::Status(-1);
  page_locators_ = std::move(locs);
  level_ = level;
  return tq::Status();
}

// Copies the old records into a temporary file and renames it over the original only when it is
// complete, synced and its locators have been read back. Failures handled before that remove the
// temporary file, leave the original in place and return null.
std::shared_ptr<FileHandle> FileHandle::try_convert(const std::shared_ptr<FileHandle>& fh, const std::string& name,
                                                    uint64_t max_locator_size, Host* ds) {
  LOG_INFO("converting %s from version %d to current version", name.c_str(), int(fh->header_.version_));
  TQ_ASSERT(fh->header_.version_ == 4);
  const std::string tmp = name + ".tmp";
  OutIterator out(ds, fh->header_.lsn_, tmp);
  // Only the counted records: the slots after them are fillers, and a
  // filler taken as a record would be counted in the statistics.
  uint64_t left = fh->header_.num_entries_[0];
  bool ordered = true;
  BlockLocator prev;
  // Starts just past the header page. The ordinary iterator can walk an old file because both
  // versions put 56 records of the same size in a page.
  Iterator it(fh, page_size);
  for (; left > 0 && it.valid(); ++it, --left) {
    const auto& old = reinterpret_cast<const v4::TimestampRecord&>(*it);
    TimestampRecord r;
    r.bl_ = old.bl_;
    r.bl_.pad_ = 0;
    // The old error_ word is not carried over; a constant 0 is passed instead.
    r.ts_ = Timestamp(old.version_, old.time_, net::node_id(old.node_), 0);
    r.num_nodes_ = std::min<uint32_t>(old.num_nodes_, max_stable_nodes);
    for (uint32_t i = 0; i < max_stable_nodes; ++i)
      r.stable_nodes_[i] = i < r.num_nodes_ ? net::node_id(old.stable_nodes_[i]) : net::node_id(0xFFFFFFFFu);
    // The first record has no predecessor to compare with. The strict comparison refuses
    // duplicates as well as disorder, and device 0 is refused because it would end the statistics
    // area when read back.
    if (r.bl_.dev_id_ == 0 || (left != fh->header_.num_entries_[0] && !(prev < r.bl_))) {
      ordered = false;
      break;
    }
    prev = r.bl_;
    out = r;
  }
  // A failed read ends the iterator early with `left` above zero, so a truncated copy is caught
  // here too.
  if (!ordered || left != 0) {
    LOG_ERROR("%s: version 4 record %lu out of order or unreadable", name.c_str(),
              (unsigned long)(fh->header_.num_entries_[0] - left));
    ::unlink(tmp.c_str());
    return nullptr;
  }
  out.finalize();
  auto [locs, level] = read_page_locators(out.fd(), out.header(), max_locator_size);
  if (level < 0) {
    LOG_ERROR("failed to read back page locators: %d(%s)", errno, std::strerror(errno));
    ::unlink(tmp.c_str());
    return nullptr;
  }
  if (int ret = tq::rename(tmp.c_str(), name.c_str()); ret != 0) {
    LOG_ERROR("rename %s to %s failed: %d(%s)", tmp.c_str(), name.c_str(), -ret, std::strerror(-ret));
    ::unlink(tmp.c_str());
    return nullptr;
  }
  // The descriptor follows the file through the rename, so the handle serves the new file without
  // opening it again.
  return std::make_shared<FileHandle>(out, std::move(locs), level, name);
}

// ---------------------------------------------------------------- iterator

Iterator::Iterator(std::shared_ptr<const FileHandle> file, uint64_t offset)
    : offset_(offset / page_size * page_size), file_(std::move(file)) {
  if (offset_ >= file_->size()) return;  // invalid from the start, no buffer
  buf_ = std::make_unique<page_buf>(merge_buf_pages);
  read_buf();
}

void Iterator::read_buf() {
  // The iterator is made invalid first, so each early return below ends the walk.
  page_ = num_pages_ = 0;
  rec_ = records_per_page;
  if (offset_ >= file_->size()) return;
  const uint64_t len = std::min<uint64_t>(file_->size() - offset_, merge_buf_size);
  tracepoint(tq_ts, read_buf, len, off_t(offset_));
  auto [ret, got] = tq::pread(file_->fd(), buf_->data(), range_of(offset_, len));
  // Fewer bytes than asked are accepted as long as they are whole pages; next_page() advances by
  // the pages actually read and fetches the rest later.
  if (ret != 0 || got.to_long() <= 0 || got.to_ulong() % page_size != 0) {
    LOG_ERROR("Read timestamp at %lu failed: read %d %ld", (unsigned long)offset_, ret, long(got.to_long()));
    report_metadata_error("read_buf");
    return;
  }
  num_pages_ = got.to_ulong() / page_size;
  rec_ = 0;
}

const TimestampRecord& Iterator::operator*() const {
  TQ_ASSERT(valid());
  // The reference points into the buffer, so it must not be used after a move that reads the next
  // run of pages.
  return buf_->page<array_page>(page_)->records_[rec_];
}

const array_page& Iterator::curr_page() const {
  TQ_ASSERT(valid());
  return *buf_->page<array_page>(page_);
}

Iterator& Iterator::operator++() {
  TQ_ASSERT(valid());
  if (++rec_ == records_per_page) next_page();
  return *this;
}

void Iterator::next_page() {
  TQ_ASSERT(buf_ != nullptr && page_ < num_pages_);
  rec_ = 0;
  if (++page_ < num_pages_) return;
  // Advancing by num_pages_ while read_buf() resets page_ to 0 keeps page_offset() correct across
  // buffers.
  offset_ += num_pages_ * page_size;
  read_buf();
}

// Searches the whole page, so it may also move backwards. Fillers sort after every block: in a
// partly filled page, a key above all the records lands on the first filler and still returns
// true, so the caller has to test for one. On false the position is unchanged.
bool Iterator::seek_in_page(const BlockLocator& bl) {
  TQ_ASSERT(valid());
  const auto* recs = buf_->page<array_page>(page_)->records_;
  const auto* it = std::lower_bound(recs, recs + records_per_page, bl,
                                    [](const TimestampRecord& r, const BlockLocator& k) { return r.bl_ < k; });
  if (it == recs + records_per_page) return false;
  rec_ = size_t(it - recs);
  return true;
}

}  // namespace ts::disk
