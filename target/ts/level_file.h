// One timestamp level file: its writer (disk::OutIterator, a sorted run of
// records in, a finished, synced, sparse file out), its open handle
// (disk::FileHandle: header, device statistics and one level of page
// locators held in memory, the version 4 conversion) and the page-buffered
// record iterator (disk::Iterator).
//
// A writer belongs to one thread. A published FileHandle is only read, with
// positioned reads, so any number of threads use it at once; iterators
// share its ownership. Opening checks everything read back and refuses a
// malformed file with a status and an ERROR line; a failed read of the data
// area later is reported as a metadata error.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/file_descriptor.h"
#include "runtime/status.h"
#include "target/ts/disk_format.h"
#include "target/ts/seams.h"

namespace ts::disk {

using stats_map = std::unordered_map<stats::device_key, stats::device, stats::device_key_hasher>;

// A 4096-aligned buffer of whole pages.
class page_buf {
 public:
  explicit page_buf(size_t pages);
  ~page_buf();
  page_buf(const page_buf&) = delete;
  page_buf& operator=(const page_buf&) = delete;
  uint8_t* data() const { return p_; }
  size_t size() const { return size_; }
  template <class T>
  T* page(size_t i) const {
    return reinterpret_cast<T*>(p_ + i * page_size);
  }

 private:
  uint8_t* p_ = nullptr;
  size_t size_ = 0;
};

class FileHandle;

class OutIterator {
 public:
  // Creates or truncates `path` (mode 0600). `ds` gives the sets' nodes for
  // the statistics; null leaves them empty.
  OutIterator(Host* ds, lsn_t lsn, const std::string& path);
  OutIterator(const OutIterator&) = delete;
  OutIterator& operator=(const OutIterator&) = delete;

  // Output-iterator use: *out++ = record. Records arrive in record order;
  // device 0 is never given.
  OutIterator& operator*() { return *this; }
  OutIterator& operator++() { return *this; }
  OutIterator& operator++(int) { return *this; }
  OutIterator& operator=(const TimestampRecord& r);

  // Completes and syncs the file.
  void finalize();

  const Header& header() const { return header_.header_; }
  const stats_map& dev_stats() const { return dev_stats_; }
  int fd() const { return fd_.get(); }
  // The byte offset past the last locator page written.
  uint64_t locators_end() const { return page_locators_offset_; }

  // Tests only, before the first record: the geometry of a file too large
  // to write whole. Data pages are left as holes (their locators still come
  // from the records), and an upper locator level is written out whenever
  // more than `locator_hold` bytes of it are held (1 MiB otherwise).
  void set_test_geometry(bool data_holes, uint64_t locator_hold) {
    data_holes_ = data_holes;
    locator_hold_ = locator_hold;
  }

 private:
  friend class FileHandle;
  void new_dev_stat(const BlockLocator& bl);
  void count_missing(stats::device& st, const TimestampRecord& r) const;
  void write_buf();
  void write_locators(std::vector<PageLocator>& held, bool all, const char* event);
  void build_upper_levels();

  unique_fd fd_;
  HeaderPage header_;
  std::vector<PageLocator> page_locators_;
  page_buf buf_;
  size_t page_ = 0;  // current page of buf_
  size_t rec_ = 0;   // next slot of that page
  uint64_t page_offset_ = 1;
  uint64_t page_locators_offset_ = Header::page_locators_offset();
  bool have_device_ = false;
  stats::device_key curr_device_;
  stats::device* dev_stat_it_ = nullptr;
  stats_map dev_stats_;
  Host* ds_;
  net::node_id identity_;
  bool data_holes_ = false;
  uint64_t locator_hold_ = merge_buf_size;
};

class FileHandle {
 public:
  // Opens `name` read-write, creating it (0600) when absent; reads nothing.
  explicit FileHandle(const std::string& name);
  // The handle of a file just written by `out` (its descriptor moves here).
  FileHandle(OutIterator& out, std::vector<PageLocator> locators, int level, std::string name = {});

  // The way a level file is opened: a missing file is an empty level.
  // -errno when it cannot be opened, -5 for an unreadable header, -22 for a
  // bad magic, an unsupported version, a malformed header or a failed
  // conversion, -1 for unreadable statistics or locators.
  static std::pair<tq::Status, std::shared_ptr<FileHandle>> open(const std::string& name, uint64_t max_locator_size,
                                                                  Host* ds);
  // Rewrites a version 4 file as version 5 (through name + ".tmp").
  static std::shared_ptr<FileHandle> try_convert(const std::shared_ptr<FileHandle>& fh, const std::string& name,
                                                 uint64_t max_locator_size, Host* ds);

  [[nodiscard]] tq::Status read_headers(uint64_t max_locator_size);
  [[nodiscard]] tq::Status read_dev_stats();
  [[nodiscard]] tq::Status read_page_locators(uint64_t max_locator_size);
  // The locators of the level to hold within the budget (always at least
  // the top level of a file that has locators), and that level; -1 when a
  // read failed.
  static std::pair<std::vector<PageLocator>, int> read_page_locators(int fd, const Header& header,
                                                                      uint64_t max_locator_size);

  const Header& header() const { return header_; }
  const stats_map& disk_stats() const { return disk_stats_; }
  const std::vector<PageLocator>& page_locators() const { return page_locators_; }
  int level() const { return level_; }
  int fd() const { return fd_.get(); }
  // The end of the data area; 0 for a file without a header.
  uint64_t size() const { return size_; }
  uint64_t num_records() const { return header_.num_entries_[0]; }
  const std::string& name() const { return name_; }

 private:
  [[nodiscard]] tq::Status check_header(uint64_t file_size) const;

  std::string name_;
  Header header_;
  std::vector<PageLocator> page_locators_;
  int level_ = 0;
  unique_fd fd_;
  int open_errno_ = 0;
  uint64_t size_ = 0;
  stats_map disk_stats_;
};

// Every slot of every data page from a page-aligned offset, fillers
// included. A failed read is reported as a metadata error and ends the
// walk.
class Iterator {
 public:
  Iterator() = default;
  Iterator(std::shared_ptr<const FileHandle> file, uint64_t offset);
  Iterator(Iterator&&) = default;
  Iterator& operator=(Iterator&&) = default;

  bool valid() const { return buf_ != nullptr && rec_ < records_per_page && page_ < num_pages_; }
  const TimestampRecord& operator*() const;
  const TimestampRecord* operator->() const { return &**this; }
  Iterator& operator++();
  // The current page, its number in the file, and moving on to the next.
  const array_page& curr_page() const;
  uint64_t page_offset() const { return page_ + offset_ / page_size; }
  void next_page();
  // Moves within the current page to the first record not less than bl;
  // false when every record of the page is less.
  bool seek_in_page(const BlockLocator& bl);

 private:
  void read_buf();

  uint64_t offset_ = 0;
  std::unique_ptr<page_buf> buf_;
  size_t page_ = 0, num_pages_ = 0;
  size_t rec_ = records_per_page;
  std::shared_ptr<const FileHandle> file_;
};

// The record of a (device, set) pair: a walk over it stops at another pair.
struct IteratorEndDeviceMatch {
  dm::dev_id dev_;
  dm::rset_id rset_;
};
inline bool operator!=(const Iterator& it, const IteratorEndDeviceMatch& e) {
  return it.valid() && it->bl_.dev_id_ == e.dev_ && it->bl_.repl_set_id_ == e.rset_;
}

}  // namespace ts::disk
