// Log::Iterator: one walk over the records of the write log's valid range;
// Log::Reader: its read-ahead thread.
//
// An iterator finds the valid range when it is made (every page of the data
// area is read once), then hands out records in log order, joining the
// pieces of a record written over several pages into one buffer. It is used
// by one thread at a time (replay's, at start-up); its reader thread reads
// two buffers of the data area ahead of it, handing them over under the
// reader's lock. Pages read back are outside input. Damaged pages (pieces
// that do not add up, a checksum not accepted) at the end of the range,
// with no whole page after them, are what a power cut leaves of a write
// that never completed: nothing on them was ever synced, so they end the
// range and their records are dropped (logged). A damaged page followed by
// a whole one is reported through the node-error report, which ends the
// process in the daemon; when the report returns, status() says so and the
// iterator stops. A failed read reports and aborts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fsstore/log.h"

class Log::Reader {
 public:
  // Starts reading the buffer that holds `lsn` and the one after it.
  Reader(Log& log, lsn_t lsn);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The page with that LSN, blocking until its buffer is read; valid until
  // the next read of a page in another buffer.
  const uint8_t* read(lsn_t lsn);
  uint64_t buffer_size() const { return buffer_size_; }

 private:
  struct Buffer {
    uint8_t* data = nullptr;  // page aligned, buffer_size_ bytes
    uint64_t offset = 0;      // data-area offset it holds
    bool valid = false;
    uint64_t gen = 0;  // bumped by every request: a read for an older request is not valid
  };

  void request(int i, uint64_t offset);  // under lock_
  uint64_t next_offset(uint64_t offset) const;
  void run();
  void read_buffer(uint8_t* data, uint64_t offset);

  Log& log_;
  const uint64_t buffer_size_;

  std::mutex lock_;
  std::condition_variable complete_cond_;   // a buffer became valid
  std::condition_variable requested_cond_;  // a buffer was requested, or shutdown
  // Guarded by lock_; a buffer's data is written by the thread only while
  // it is not valid, and read by the iterator only while it is.
  bool shutdown_ = false;
  Buffer buffers_[2];
  int current_buffer_ = 0;
  std::thread thread_;
};

class Log::Iterator {
 public:
  // Finds the valid range, ended at `limit` when that comes first, and
  // stands on its first record.
  Iterator(Log& log, bool reassemble, lsn_t limit = invalid_lsn);
  // An independent iterator at the same record, with its own reader started
  // at the current page (which it reads again).
  Iterator(const Iterator& o);
  Iterator& operator=(const Iterator&) = delete;
  ~Iterator();

  bool valid() const;
  // The current record: its header (the reassembled one, whose len_ is the
  // whole payload, for a record written in pieces) and its payload.
  Record& rec();
  uint8_t* data();
  lsn_t lsn() const { return rec_lsn_; }
  lsn_t first_page() const { return first_page_; }
  lsn_t last_page() const { return last_page_; }
  void next();

  const PageHeader& hdr() const { return *reinterpret_cast<const PageHeader*>(buf_); }
  uint32_t rec_offset() const { return pos_; }
  const uint8_t* copied_rec() const { return rec_buf_.get(); }
  // io_error once a damaged page was reported; the iterator is then at its end.
  tq::Status status() const { return status_; }
  // The LSNs of the pages that carry one at or past the end of the range,
  // in the order of their places: pages of batches that reached the disk
  // while one before them did not.
  const std::vector<lsn_t>& stale_pages() const { return stale_; }
  // The payload offset of the current record at which its part on the
  // last page of the range begins; UINT64_MAX when none of it is there.
  uint64_t tail_payload_off() const { return tail_off_; }

 private:
  void find_start(lsn_t limit);
  void find_range(const std::vector<lsn_t>& lsns, bool first_magic);
  bool read_page();
  // What is wrong with the page at buf_, or null when it is whole. Silent.
  const char* page_fault(bool* checksum) const;
  // Ends the range before the run of damaged pages at its end.
  void trim_torn_tail();
  bool at_piece() const { return status_ == 0 && curr_page_ < last_page_ && pos_ < hdr().used(); }
  void skip_to_piece();
  void step_piece();
  void settle();
  void maybe_reassemble_rec();
  void damaged(const char* what);

  Log& log_;
  const bool reassemble_;
  std::unique_ptr<uint8_t[]> rec_buf_;  // max_record bytes: header and payload of a joined record
  lsn_t first_page_ = 0, last_page_ = 0, curr_page_ = 0;
  std::unique_ptr<Reader> reader_;
  const uint8_t* buf_ = nullptr;  // the current page, in the reader's buffer
  uint32_t pos_ = 0;              // offset of the current piece in it
  Record cur_ = Record(RecordType::invalid, 0, 0, false, false, false);  // aligned copy of its header
  lsn_t rec_lsn_ = 0;
  bool large_rec_ = false;      // the current record is the joined one in rec_buf_
  bool rec_consumed_ = true;    // false: the piece at pos_ is the next record, not yet handed out
  bool ended_ = false;          // a joined record ran past the range: it is the last record
  tq::Status status_;
  std::vector<lsn_t> stale_;
  uint64_t tail_off_ = UINT64_MAX;
};
