// Write-log replay: the read-ahead reader, the iterator that finds the
// valid range and walks its records, and the two passes that hand the
// records of committed transactions to their handlers.
//
// The valid range is the longest run of pages whose LSNs follow each other
// by one page, starting at LSN 0 in a log that never wrapped, else at the
// first page of the segment after the one that holds the newest page. A
// page holding an older LSN, or none, ends the range: a batch that never
// reached the disk leaves such a hole, and nothing after the hole was ever
// acknowledged, since the stable LSN only moves over an unbroken prefix.
//
// Pages are written once, whole, in batches that never hold the page still
// being filled: a page on disk is never written again until the ring wraps
// onto its place with a new LSN. So a page whose header is on disk but
// whose other sectors are not (a write torn by a power cut) holds only
// records that no sync ever covered; such pages at the end of the range
// end it, and the first write after replay starts on the first of them.
#include "fsstore/log_replay.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "runtime/blocking_guard.h"
#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "runtime/node_error.h"
#include "runtime/tq_assert.h"
#include "runtime/tqunistd.h"
#include "trace/log_wb_tp.h"

namespace {

const char* errtext(int err) {
  thread_local char buf[128];
  return strerror_r(err, buf, sizeof buf);
}

// Anonymous pages: aligned for a journal device's direct reads.
uint8_t* alloc_buffer(uint64_t len) {
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

void report_invalid(const char* function, int line) {
  tq::report_node_error(tq::node_err_metadata, __FILE_NAME__, function, line, tq::node_alert_invalid, nullptr);
}

// A sixty-fourth of the data area, in whole pages, at least one page.
uint64_t reader_buffer_size(uint64_t size, uint64_t page_size) {
  const uint64_t b = size / 64 - (size / 64) % page_size;
  return b < page_size ? page_size : b;
}

}  // namespace

// Log::Reader

Log::Reader::Reader(Log& log, lsn_t lsn) : log_(log), buffer_size_(reader_buffer_size(log.size_, log.page_size_)) {
  for (auto& b : buffers_) b.data = alloc_buffer(buffer_size_);
  const uint64_t pos = lsn % log_.size_;
  {
    std::lock_guard<std::mutex> g(lock_);
    request(0, pos - pos % buffer_size_);
    request(1, next_offset(buffers_[0].offset));
  }
  thread_ = std::thread([this] { run(); });
}

Log::Reader::~Reader() {
  {
    std::lock_guard<std::mutex> g(lock_);
    shutdown_ = true;
  }
  requested_cond_.notify_all();
  thread_.join();
  for (auto& b : buffers_) munmap(b.data, buffer_size_);
}

uint64_t Log::Reader::next_offset(uint64_t offset) const {
  offset += buffer_size_;
  return offset >= log_.size_ ? 0 : offset;
}

void Log::Reader::request(int i, uint64_t offset) {
  buffers_[i].offset = offset;
  buffers_[i].valid = false;
  ++buffers_[i].gen;
  requested_cond_.notify_all();
}

void Log::Reader::run() {
  std::unique_lock<std::mutex> lk(lock_);
  for (;;) {
    {
      tq::blocking_guard g;
      requested_cond_.wait(lk, [&] { return shutdown_ || !buffers_[0].valid || !buffers_[1].valid; });
    }
    if (shutdown_) return;
    // The current buffer first: the iterator may be waiting for it.
    const int i = !buffers_[current_buffer_].valid ? current_buffer_ : 1 - current_buffer_;
    Buffer& b = buffers_[i];
    const uint64_t offset = b.offset, gen = b.gen;
    lk.unlock();
    read_buffer(b.data, offset);
    lk.lock();
    // A buffer requested anew while it was read is read again.
    if (b.gen == gen) {
      b.valid = true;
      complete_cond_.notify_all();
    }
  }
}

void Log::Reader::read_buffer(uint8_t* data, uint64_t offset) {
  // The last buffer of a data area that is not a whole number of buffers
  // is shorter.
  const uint64_t len = std::min(buffer_size_, log_.size_ - offset);
  const uint64_t file_off = sizeof(DiskHeaderPage) + offset;
  tracepoint(log_wb, pread_log, dm::dev_id{0}, net::node_id{0}, io::len32{len}, io::off{file_off}, nullptr, 0);
  const auto start = log_.stats_.start(stats::io_type::read, stats::timestamp::clock::now());
  const int st = tq::pread_exact(log_.fd_.get(), data, io::range(io::off(file_off), io::len(len)));
  tracepoint(log_wb, pread_log_done, dm::dev_id{0}, net::node_id{0}, io::len32{len}, io::off{file_off});
  if (st != 0) {
    LOG_ERROR("failed to read %ld log bytes at %ld: %d\n", long(len), long(offset), st);
    report_invalid("read", __LINE__);
    abort();
  }
  log_.stats_.complete(stats::io_type::read, io::len(len), start, stats::timestamp::clock::now());
}

const uint8_t* Log::Reader::read(lsn_t lsn) {
  const uint64_t pos = lsn % log_.size_;
  const uint64_t offset = pos - pos % buffer_size_;
  std::unique_lock<std::mutex> lk(lock_);
  const int other = 1 - current_buffer_;
  if (buffers_[current_buffer_].offset == offset) {
  } else if (buffers_[other].offset == offset) {
    // Read-ahead: the buffer just left is read for the one after.
    const int left = current_buffer_;
    current_buffer_ = other;
    request(left, next_offset(offset));
  } else {
    // A jump: both buffers start over, the second one ahead of the first.
    request(current_buffer_, offset);
    if (buffers_[other].offset != next_offset(offset)) request(other, next_offset(offset));
  }
  Buffer& b = buffers_[current_buffer_];
  {
    tq::blocking_guard g;
    complete_cond_.wait(lk, [&] { return b.valid; });
  }
  return b.data + (pos - offset);
}

// Log::Iterator

Log::Iterator::Iterator(Log& log, bool reassemble, lsn_t limit)
    : log_(log), reassemble_(reassemble), rec_buf_(new uint8_t[max_record]) {
  reader_ = std::make_unique<Reader>(log_, 0);
  find_start(limit);
  if (status_ != 0) return;
  curr_page_ = first_page_;
  if (curr_page_ < last_page_ && read_page()) {
    pos_ = hdr().size();
    skip_to_piece();
    settle();
  }
}

Log::Iterator::Iterator(const Iterator& o)
    : log_(o.log_),
      reassemble_(o.reassemble_),
      rec_buf_(new uint8_t[max_record]),
      first_page_(o.first_page_),
      last_page_(o.last_page_),
      curr_page_(o.curr_page_),
      pos_(o.pos_),
      cur_(o.cur_),
      rec_lsn_(o.rec_lsn_),
      large_rec_(o.large_rec_),
      rec_consumed_(o.rec_consumed_),
      ended_(o.ended_),
      status_(o.status_),
      tail_off_(o.tail_off_) {
  if (large_rec_) {
    Record r = cur_;
    memcpy(&r, o.rec_buf_.get(), sizeof r);
    memcpy(rec_buf_.get(), o.rec_buf_.get(), sizeof r + r.len_);
  }
  reader_ = std::make_unique<Reader>(log_, curr_page_);
  if (status_ == 0 && curr_page_ < last_page_) buf_ = reader_->read(curr_page_);
}

Log::Iterator::~Iterator() = default;

void Log::Iterator::damaged(const char* what) {
  LOG_ERROR("Log page at lsn %ld is damaged: %s", long(curr_page_), what);
  errno = EIO;
  report_invalid("read_page", __LINE__);
  status_ = tq::Status::io_error;
}

void Log::Iterator::find_start(lsn_t limit) {
  const uint64_t ps = log_.page_size_, size = log_.size_, npages = size / ps;
  std::vector<lsn_t> lsns(npages);
  bool first_magic = false;
  for (uint64_t i = 0; i < npages; ++i) {
    const uint64_t off = i * ps;
    const auto* h = reinterpret_cast<const PageHeader*>(reader_->read(off));
    const lsn_t l = h->page_lsn();
    if (l != 0) {
      if (h->magic() != log_fmt::page_magic) {
        LOG_ERROR("Log page header magic incorrect at %ld", long(off));
        report_invalid(__func__, __LINE__);
        status_ = tq::Status::io_error;
        return;
      }
      if (h->version() < min_version_ || h->version() > version_) {
        LOG_ERROR("Unsupported log page header version %d, current version %d at %ld", int(h->version()),
                  int(version_), long(off));
        report_invalid(__func__, __LINE__);
        status_ = tq::Status::io_error;
        return;
      }
      // Outside input: an LSN that does not map to the page's own place
      // would make every later read by LSN land elsewhere.
      if (l % ps != 0 || l % size != off) {
        LOG_ERROR("Log page lsn %ld does not belong at %ld", long(l), long(off));
        report_invalid(__func__, __LINE__);
        status_ = tq::Status::io_error;
        return;
      }
    } else if (i == 0) {
      first_magic = h->magic() == log_fmt::page_magic;
    }
    lsns[i] = l;
  }
  find_range(lsns, first_magic);
  if (status_ != 0) return;
  trim_torn_tail();
  if (limit != invalid_lsn && limit >= first_page_ && limit < last_page_) last_page_ = limit;
  for (uint64_t i = 0; i < npages; ++i)
    if (lsns[i] != 0 && lsns[i] >= last_page_) stale_.push_back(lsns[i]);
}

void Log::Iterator::find_range(const std::vector<lsn_t>& lsns, bool first_magic) {
  const uint64_t ps = log_.page_size_, size = log_.size_, npages = size / ps;
  const std::string& path = log_.path_;
  if (lsns[0] == 0 && lsns[npages - 1] == 0 && !first_magic) {
    first_page_ = last_page_ = 0;
    LOG_INFO("log %s never wrapped first %ld last %ld", path.c_str(), 0L, 0L);
    return;
  }
  uint64_t newest = 0;
  for (uint64_t i = 1; i < npages; ++i)
    if (lsns[i] > lsns[newest]) newest = i;
  if (lsns[newest] < size) {
    // Pages at offsets 0, ps, 2 ps, ... while each holds its own offset;
    // page 0 must carry the page magic, being the one page with LSN 0.
    uint64_t i = first_magic ? 1 : 0;
    while (i != 0 && i < npages && lsns[i] == i * ps) ++i;
    first_page_ = 0;
    last_page_ = i * ps;
    LOG_INFO("log %s never wrapped first %ld last %ld", path.c_str(), 0L, long(i));
    return;
  }
  const uint64_t seg_pages = npages / num_segments;
  const uint64_t start = ((newest / seg_pages + 1) % num_segments) * seg_pages;
  if (lsns[start] == 0) {
    // The stream passed this page before the newest one: it cannot be empty.
    curr_page_ = start * ps;
    damaged("no lsn at the start of the valid range");
    return;
  }
  first_page_ = lsns[start];
  lsn_t prev = first_page_;
  for (uint64_t i = (start + 1) % npages; i != start && lsns[i] == prev + ps; i = (i + 1) % npages) prev = lsns[i];
  last_page_ = prev + ps;
  LOG_INFO("log %s first %ld last %ld", path.c_str(), long(first_page_ / ps), long(last_page_ / ps));
}

void Log::Iterator::trim_torn_tail() {
  const uint64_t ps = log_.page_size_;
  lsn_t end = last_page_;
  const char* why = nullptr;
  bool checksum = false;
  while (end > first_page_) {
    buf_ = reader_->read(end - ps);
    const char* w = page_fault(&checksum);
    if (w == nullptr) break;
    why = w;
    end -= ps;
  }
  buf_ = nullptr;
  if (end == last_page_) return;
  LOG_WARN("log %s: %ld damaged pages at the end of the valid range from lsn %ld (%s): a write that never "
           "completed; their records were never synced and are dropped",
           log_.path_.c_str(), long((last_page_ - end) / ps), long(end), why);
  last_page_ = end;
}

const char* Log::Iterator::page_fault(bool* checksum) const {
  const PageHeader& h = hdr();
  const uint64_t ps = log_.page_size_;
  *checksum = false;
  if (h.magic() != log_fmt::page_magic || h.version() < min_version_ || h.version() > version_)
    return "bad page header";
  if (h.used() < h.size() || h.used() > ps) return "bad used";
  for (uint64_t off = h.size(); off < h.used();) {
    Record r = cur_;
    if (h.used() - off < sizeof r) return "record header past used";
    memcpy(&r, buf_ + off, sizeof r);
    if (r.len_ > h.used() - off - sizeof r) return "record past used";
    off += sizeof r + r.len_;
  }
  if (log_.checksummed_ && h.version() >= log_fmt::log_pages_checksummed_version &&
      !log_.page_checksum_matches(h)) {
    *checksum = true;
    return "checksum";
  }
  return nullptr;
}

// Reads curr_page_ and checks what the reader will rely on: its header,
// that its pieces add up to used_, and its checksum.
bool Log::Iterator::read_page() {
  buf_ = reader_->read(curr_page_);
  bool checksum = false;
  const char* why = page_fault(&checksum);
  if (why == nullptr) return true;
  if (checksum) {
    // Reports the mismatch with its figures.
    if (!log_.verify_page_checksum(hdr(), curr_page_)) status_ = tq::Status::io_error;
    return status_ == 0;
  }
  damaged(why);
  return false;
}

// Stays on the piece at pos_, or moves to the first piece of a later page
// of the range when the page has none left.
void Log::Iterator::skip_to_piece() {
  while (status_ == 0 && curr_page_ < last_page_ && pos_ >= hdr().used()) {
    curr_page_ += log_.page_size_;
    if (curr_page_ >= last_page_ || !read_page()) return;
    pos_ = hdr().size();
  }
}

void Log::Iterator::step_piece() {
  Record r = cur_;
  memcpy(&r, buf_ + pos_, sizeof r);
  pos_ += uint32_t(sizeof r + r.len_);
  skip_to_piece();
}

bool Log::Iterator::valid() const { return ended_ || at_piece(); }

Log::Record& Log::Iterator::rec() {
  TQ_ASSERT(valid());
  return large_rec_ ? *reinterpret_cast<Record*>(rec_buf_.get()) : cur_;
}

uint8_t* Log::Iterator::data() {
  TQ_ASSERT(valid());
  return large_rec_ ? rec_buf_.get() + sizeof(Record) : const_cast<uint8_t*>(buf_) + pos_ + sizeof(Record);
}

void Log::Iterator::next() {
  if (ended_) {
    ended_ = large_rec_ = false;
    return;
  }
  if (rec_consumed_)
    step_piece();
  else
    rec_consumed_ = true;
  large_rec_ = false;
  settle();
}

void Log::Iterator::settle() {
  if (!at_piece()) return;
  memcpy(&cur_, buf_ + pos_, sizeof cur_);
  rec_lsn_ = curr_page_ + pos_;
  tail_off_ = curr_page_ + log_.page_size_ >= last_page_ ? 0 : UINT64_MAX;
  if (reassemble_ && cur_.more()) maybe_reassemble_rec();
}

void Log::Iterator::maybe_reassemble_rec() {
  uint8_t* out = rec_buf_.get();
  memcpy(out, buf_ + pos_, sizeof cur_ + cur_.len_);
  large_rec_ = true;
  uint64_t total = cur_.len_;
  auto copy = [&]() -> Record& { return *reinterpret_cast<Record*>(out); };
  for (;;) {
    step_piece();
    if (status_ != 0) return;
    if (!at_piece()) {
      // The range ends before the record does: it is dropped.
      copy().invalidate();
      ended_ = true;
      return;
    }
    Record p = cur_;
    memcpy(&p, buf_ + pos_, sizeof p);
    if (p.get_type() != RecordType::fragment) {
      // The piece found is the next record, handed out by the next step.
      copy().invalidate();
      rec_consumed_ = false;
      return;
    }
    if (sizeof(Record) + total + p.len_ > max_record) {
      damaged("record longer than the largest one");
      return;
    }
    if (tail_off_ == UINT64_MAX && curr_page_ + log_.page_size_ >= last_page_) tail_off_ = total;
    memcpy(out + sizeof(Record) + total, buf_ + pos_ + sizeof p, p.len_);
    total += p.len_;
    copy().len_ = uint32_t(total);
    if (!p.more()) return;
  }
}

// Log: handler registration and the passes

void Log::register_pass_1_replay_handler(RecordType type, ReplayHandler fn) {
  TQ_ASSERT(type != RecordType::invalid && type < RecordType::max);
  pass_1_replay_handlers_[size_t(type)] = std::move(fn);
}

void Log::register_replay_handler(RecordType type, ReplayHandler fn) {
  TQ_ASSERT(type != RecordType::invalid && type < RecordType::max);
  replay_handlers_[size_t(type)] = std::move(fn);
}

void Log::register_finalize_replay_handler(std::function<void()> fn) { finalize_callbacks_.push_back(std::move(fn)); }

void Log::raise_next_txid(uint64_t txid) {
  uint64_t cur = next_txid_.load(std::memory_order_relaxed);
  while (cur < txid && !next_txid_.compare_exchange_weak(cur, txid, std::memory_order_relaxed)) {
  }
}

void Log::turn_checksums_on() {
  checksummed_ = true;
  csum_instance_ = Checksum::instance_for_type(ChecksumType::sse4crc32);
}

void Log::register_replay_check(RecordType type, ReplayCheck fn) {
  TQ_ASSERT(type != RecordType::invalid && type < RecordType::max);
  replay_checks_[size_t(type)] = std::move(fn);
}

tq::Status Log::scan_committed(Iterator& it, txid_set& committed, lsn_t& cut) {
  for (; it.valid(); it.next()) {
    Record& r = it.rec();
    const RecordType t = r.get_type();
    if (t < RecordType::max && t != RecordType::invalid && replay_checks_[size_t(t)]) {
      const int64_t bad = replay_checks_[size_t(t)](r, it.data());
      if (bad >= 0) {
        if (uint64_t(bad) >= it.tail_payload_off()) {
          // The damage is on the last page: a write torn by a power cut.
          cut = it.last_page() - page_size_;
          LOG_WARN("log %s: the record at lsn %ld is damaged on the last page of the valid range, lsn %ld: "
                   "a write that never completed; the page's records were never synced and are dropped",
                   path_.c_str(), long(it.lsn()), long(cut));
          return 0;
        }
        LOG_ERROR("log %s: the record at lsn %ld is damaged before the end of the valid range", path_.c_str(),
                  long(it.lsn()));
        errno = EIO;
        report_invalid(__func__, __LINE__);
        return tq::Status::io_error;
      }
    }
    if (t == RecordType::update_config) {
      // Transactions committed before the format upgrade are not replayed.
      committed = txid_set(1024);
      continue;
    }
    if (t == RecordType::commit || r.commit()) committed.insert(r.txid_);
    if (t == RecordType::commit || t >= RecordType::max) continue;
    if (auto& h = pass_1_replay_handlers_[size_t(t)])
      tq::ignore(h(it.lsn(), r, it.data()), "pass 1 only gathers; its results are not used");
  }
  return it.status();
}

tq::Status Log::replay_records(Iterator& it, const txid_set& committed,
                               const std::function<void(int)>& segment_replay_done_cb) {
  bool first = true;
  int prev_seg = -1;
  for (; it.valid(); it.next()) {
    Record& r = it.rec();
    const RecordType t = r.get_type();
    const int seg = seg_no(it.lsn());
    if (prev_seg >= 0 && seg != prev_seg) segment_replay_done_cb(prev_seg);
    prev_seg = seg;
    // The tail of a record that starts before the range.
    if (std::exchange(first, false) && t == RecordType::fragment) continue;
    if (t >= RecordType::max) {
      LOG_ERROR("%s: unknown record type %u at lsn %ld", __func__, unsigned(t), long(it.lsn()));
      return tq::Status::invalid_value;
    }
    if (r.txid_ != Record::pad_txid) raise_next_txid(r.txid_);
    switch (t) {
      case RecordType::invalid:
      case RecordType::pad:
      case RecordType::fragment:
      case RecordType::commit:
      case RecordType::user_data_stable:
      case RecordType::update_config:
      case RecordType::fsync_done:
        continue;
      default:
        break;
    }
    if (!committed.contains(r.txid_)) continue;
    auto& h = replay_handlers_[size_t(t)];
    TQ_ASSERT(h);
    if (tq::Status st = h(it.lsn(), r, it.data()); st != 0) return st;
  }
  return it.status();
}

// Pages past the end of the range that carry the LSNs the log is about to
// write again (a batch that reached the disk while one before it did not)
// would join the range once the log has written up to them: their commits
// would commit, their fragments continue the new records. Before anything
// is appended each becomes what its place held before that write, as far
// as the next replay can tell: an empty page with the LSN of the wrap
// before (the pass that overwrote it had freed what it held), or zeros in
// the log's first pass. So the range of the next replay, found from the
// newest page that is left, still runs up to the same end.
void Log::clear_pages(const std::vector<lsn_t>& lsns) {
  if (lsns.empty()) return;
  LOG_NOTE("log %s: clearing %zu pages written past the end of the valid range", path_.c_str(), lsns.size());
  constexpr uint64_t chunk = 1 << 20;
  uint8_t* buf = alloc_buffer(chunk);
  const uint32_t version = disk_header_.version_;
  for (size_t i = 0; i < lsns.size();) {
    const uint64_t start = lsns[i] % size_;
    uint64_t len = 0;
    memset(buf, 0, chunk);
    // Consecutive places, up to the end of the data area, in one write.
    for (; i < lsns.size() && lsns[i] % size_ == start + len && len + page_size_ <= chunk; ++i, len += page_size_)
      if (lsns[i] >= size_) new (buf + len) PageHeader(log_fmt::page_magic, version, lsns[i] - size_);
    const auto t = stats_.start(stats::io_type::write, stats::timestamp::clock::now());
    tq::pwrite(fd_.get(), buf, io::range(io::off(sizeof(DiskHeaderPage) + start), io::len(len)));
    stats_.complete(stats::io_type::write, io::len(len), t, stats::timestamp::clock::now());
  }
  if (!dio_) tq::fsync(fd_.get());
  munmap(buf, chunk);
}

tq::Status Log::replay() {
  struct stat st;
  if (tq::fstat(fd_.get(), &st) != 0) {
    const int err = errno;
    LOG_ERROR("%s: Fstat failed: %d(%s)", __func__, err, errtext(err));
    errno = err;
    report_invalid(__func__, __LINE__);
    return tq::Status(-err);
  }
  if (S_ISREG(st.st_mode)) {
    off_t data;
    int err;
    {
      tq::blocking_guard g;
      data = ::lseek(fd_.get(), off_t(sizeof(DiskHeaderPage)), SEEK_DATA);
      err = errno;
    }
    if (data < 0 && err != ENXIO) {
      LOG_ERROR("%s: Lseek failed: sz = %ld %d(%s)", __func__, long(st.st_size), err, errtext(err));
      errno = err;
      report_invalid(__func__, __LINE__);
      return tq::Status(-err);
    }
    if (data < 0) {
      LOG_INFO("Log::%s: empty log", __func__);
      init_new_page(0);
      calc_available();
      turn_checksums_on();
      if (disk_header_.version_ < version_) return update_config();
      return 0;
    }
  }

  const uint64_t segsz = segment_size();
  std::array<bool, num_segments> refs_acquired{};
  std::vector<lsn_t> stale;
  lsn_t limit = invalid_lsn;
  for (;;) {
    // A torn last page found by a record check ends the range one page
    // earlier: the scan starts over on the shorter range, so that no
    // commit on the dropped page counts.
    Iterator it(*this, true, limit);
    if (it.status() != 0) return it.status();
    Iterator it2(it);
    txid_set committed(1024);
    lsn_t cut = invalid_lsn;
    if (tq::Status r = scan_committed(it, committed, cut); r != 0) return r;
    if (cut != invalid_lsn) {
      TQ_ASSERT(limit == invalid_lsn || cut < limit);
      limit = cut;
      continue;
    }
    stale = it.stale_pages();
    init_new_page(it.last_page());

    // Every segment of the range stays in use until pass 2 has gone past
    // it; the handlers take their own references on what they keep.
    const uint64_t nsegs = std::min<uint64_t>(num_segments, it.last_page() / segsz - it.first_page() / segsz + 1);
    const int first_seg = seg_no(it.first_page());
    for (uint64_t k = 0; k < nsegs; ++k) {
      const int s = int((first_seg + k) % num_segments);
      acquire(uint64_t(s) * segsz, 1);
      refs_acquired[s] = true;
    }
    calc_available();

    auto done = [&](int seg) {
      TQ_ASSERT(refs_acquired[seg]);
      refs_acquired[seg] = false;
      release(uint64_t(seg) * segsz, 1);
    };
    if (tq::Status r = replay_records(it2, committed, done); r != 0) return r;
    break;
  }
  for (int s = 0; s < num_segments; ++s)
    if (refs_acquired[s]) release(uint64_t(s) * segsz, 1);
  clear_pages(stale);

  {
    std::string counts;
    for (int s = 0; s < num_segments; ++s) counts += std::to_string(refs(s)) + " ";
    std::lock_guard<tq::mutex> g(lock_);
    LOG_DEBUG("%s: next tx %ld %s [ %s] curr %d last %d available %ld", __func__,
              long(next_txid_.load(std::memory_order_relaxed) + 1), path_.c_str(), counts.c_str(), seg_no(lsn_),
              last_used_seg_, long(available_));
  }
  for (auto& fn : finalize_callbacks_) fn();
  if (disk_header_.version_ < version_) {
    turn_checksums_on();
    if (tq::Status r = update_config(); r != 0) return r;
  }
  std::unique_lock<tq::mutex> lk(lock_);
  maybe_start_flush(lk);
  return 0;
}
