// Appending records to the write log and getting them onto disk.
//
// Records are built in place in the 16 MiB ring: the page being filled
// (hdr_) grows record piece by record piece, a page is closed with a pad
// record (or left with a tail of fewer than 16 bytes, zeroed), and complete
// pages go to the writeback list in batches of whole pages. The page being
// filled is never part of a batch, so a scheduled page never changes again
// and its checksum is computed by the worker that writes it, without the
// lock. Completed batches move stable_lsn_ over an unbroken prefix only;
// sync waiters are told from the front of their sorted queue.
//
// Every byte appended is paid from the transaction's reservation, which
// covers record and page headers and two pages of padding, so an append
// never waits or fails part-way.
#include <cstring>
#include <new>

#include "fsstore/log.h"
#include "fsstore/log_buf.h"
#include "fsstore/writeback.h"
#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "runtime/iov_iter.h"
#include "runtime/sm.h"
#include "runtime/tq_assert.h"
#include "runtime/tqunistd.h"
#include "trace/log_wb_tp.h"

namespace {

// The file header page is written with the log's own flags (O_DIRECT on a
// journal device), so its buffer is aligned.
struct aligned_page {
  aligned_page() {
    if (posix_memalign(&p, 4096, sizeof(Log::DiskHeaderPage)) != 0) throw std::bad_alloc();
    memset(p, 0, sizeof(Log::DiskHeaderPage));
  }
  ~aligned_page() { free(p); }
  aligned_page(const aligned_page&) = delete;
  aligned_page& operator=(const aligned_page&) = delete;
  void* p = nullptr;
};

}  // namespace

uint32_t Log::page_version() const { return disk_header_.version_ != 0 ? disk_header_.version_ : version_; }

void Log::check_position() const { TQ_ASSERT(lsn_ == hdr_->page_lsn() + hdr_->used()); }

// Opens the page after hdr_. The old page's unused tail goes to disk as
// zeros rather than as what the ring slot held before.
void Log::next_page(Tx& tx) {
  check_position();
  const uint64_t rest = page_space();
  if (rest != 0) memset(reinterpret_cast<uint8_t*>(hdr_) + hdr_->used(), 0, rest);
  const lsn_t next = hdr_->page_lsn() + page_size_;
  // The ring never reuses the slot of a page that is not on disk yet, nor
  // the log a place whose previous page is not.
  TQ_ASSERT(next + page_size_ <= stable_lsn_ + ring_limit());
  hdr_ = reinterpret_cast<PageHeader*>(buf_ptr(next));
  new (hdr_) PageHeader(log_fmt::page_magic, page_version(), next);
  const uint64_t adv = rest + hdr_->size();
  tx.consume_reservation(adv);
  lsn_ += adv;
  check_position();
}

void Log::pad_page(Tx& tx) {
  check_position();
  if (page_space() >= sizeof(Record)) {
    const Record pad = log_fmt::pad_record(uint32_t(page_size_), hdr_->used());
    uint8_t* p = reinterpret_cast<uint8_t*>(hdr_) + hdr_->used();
    memcpy(p, &pad, sizeof pad);
    memset(p + sizeof pad, 0, pad.len_);
    const uint64_t n = page_space();
    hdr_->update_used(uint32_t(n));
    tx.consume_reservation(n);
    lsn_ += n;
  }
  next_page(tx);
}

void Log::schedule_write_locked() {
  const lsn_t end = lsn_ - lsn_ % page_size_;
  if (end == unscheduled_lsn_) return;
  TQ_ASSERT(end > unscheduled_lsn_);
  const uint64_t len = end - unscheduled_lsn_;
  const uint64_t ring_off = unscheduled_lsn_ % buffer_size;
  iovec iov[2];
  int n = 1;
  iov[0].iov_base = buf_.get() + ring_off;
  if (ring_off + len <= buffer_size) {
    iov[0].iov_len = len;
  } else {
    iov[0].iov_len = buffer_size - ring_off;
    iov[1].iov_base = buf_.get();
    iov[1].iov_len = len - iov[0].iov_len;
    n = 2;
  }
  auto b = std::make_unique<buf>(*this, unscheduled_lsn_, int32_t(len), iov, n);
  unscheduled_lsn_ = end;
  io::writeback_list::instance_.add_log(std::move(b));
}

void Log::write_pieces(Tx& tx, RecordType rtype, io::data_desc payload, size_t len, bool commit,
                       uint32_t checksum_len) {
  iovec_iter it(payload.iov(), payload.iovcnt(), len);
  const bool prefix = checksum_len != 0 && checksum_len < len;
  uint64_t csum_left = prefix ? checksum_len : len;
  for (bool first = true;; first = false) {
    uint64_t take = std::min<uint64_t>(it.remain(), page_space() - sizeof(Record));
    if (prefix && csum_left != 0) take = std::min(take, csum_left);
    const bool no_csum = prefix && csum_left == 0;
    const bool more = take < it.remain();
    TQ_ASSERT(hdr_->used() + sizeof(Record) + take <= page_size_);
    uint8_t* p = reinterpret_cast<uint8_t*>(hdr_) + hdr_->used();
    const Record r(first ? rtype : RecordType::fragment, uint32_t(take), tx.id_, more, first && commit, no_csum);
    memcpy(p, &r, sizeof r);
    if (take != 0) it.copy_out(p + sizeof r, take);
    const uint64_t n = sizeof r + take;
    hdr_->update_used(uint32_t(n));
    tx.consume_reservation(n);
    lsn_ += n;
    csum_left -= std::min(take, csum_left);
    if (!more) break;
    if (page_space() < sizeof(Record)) next_page(tx);
  }
  check_position();
}

Log::lsn_t Log::writev(Tx& tx, RecordType rtype, io::data_desc payload, size_t len, uint32_t num_refs,
                       write_flags flags, uint32_t checksum_len) {
  TQ_ASSERT(tx.id_);
  woken_list woken;
  prealloc_vector<waiter*, 3> released;
  std::unique_lock<tq::mutex> lk(lock_);
  const uint64_t rec_len = len + sizeof(Record);
  TQ_ASSERT(len <= max_record_payload);
  TQ_ASSERT(has_space_locked(len));
  TQ_ASSERT(buf_space() >= rec_len + sizeof(Record));

  const lsn_t result = lsn_;
  if (page_space() < sizeof(Record)) next_page(tx);
  if (num_refs > 0) {
    refs_[seg_no(result)].fetch_add(num_refs, std::memory_order_relaxed);
    if (debug_log_refs_) {
      std::lock_guard<tq::mutex> g(outstanding_refs_lock_);
      outstanding_refs_.emplace(result, outstanding_ref{rtype, num_refs});
    }
  }
  const bool commits = rtype == RecordType::commit || (flags & add_commit) != 0;
  write_pieces(tx, rtype, payload, len, (flags & add_commit) != 0, checksum_len);
  tx.commit_lsn_ = lsn_;

  if (commits) {
    // The dependents learn that the commit is on disk with the transaction.
    for (waiter* w : tx.dependents_) {
      if (shutdown_)
        released.push_back(w);
      else
        add_sync_waiter_locked(*w, tx.commit_lsn_);
    }
    sync_waiters_dirty_data_ += tx.dirty_data_size_;
    tx.dirty_data_size_ = io::len(0);
    tx.dependents_.clear();
  }

  const uint64_t unscheduled = lsn_ - unscheduled_lsn_;
  bool sync = (flags & do_sync) != 0;
  if ((flags & write_soon) != 0 && !sync) {
    // Nothing in flight: this record's page is the next batch. Otherwise
    // the batch in flight starts it when done, with whatever came since.
    if (stable_lsn_ == unscheduled_lsn_)
      sync = true;
    else
      write_soon_pending_ = true;
  }
  if (unscheduled > write_size_ || sync || sync_waiters_dirty_data_ > max_sync_waiters_dirty_data_) {
    LOG_DEBUG("%s: schedule write: unsched %ld sync %d dirty %ld\n", __func__, long(unscheduled), int(sync),
              long(sync_waiters_dirty_data_.to_long()));
    sync_waiters_dirty_data_ = io::len(0);
    write_soon_pending_ = false;
    // A page that holds only its header is left open: the pages before it
    // are complete already, and padding it would only cost a page write.
    if (page_holds_record()) pad_page(tx);
    schedule_write_locked();
  }

  if (commits && tx.reserved_ != 0) {
    available_ += tx.reserved_;
    buf_available_ += tx.reserved_;
    tx.reserved_ = 0;
    wake_space_waiters_locked(woken);
  }
  lk.unlock();
  tell(woken);
  for (waiter* w : released) w->release();
  return result;
}

tq::Status Log::commit(Tx& tx, bool sync) {
  (void)writev(tx, RecordType::commit, io::data_desc(nullptr, 0), 0, 0, sync ? do_sync : 0);
  if (sync) return tx_wait_sync(tx);
  if (tx.sm_ != nullptr) tx.sm_->send_self(sm::success, &tx);
  return 0;
}

void Log::commit_soon(Tx& tx) {
  (void)writev(tx, RecordType::commit, io::data_desc(nullptr, 0), 0, 0, write_soon);
  if (tx.sm_ != nullptr) tx.sm_->send_self(sm::success, &tx);
}

tq::Status Log::tx_wait_sync(Tx& tx) {
  lsn_t target = tx.commit_lsn_;
  TQ_ASSERT(target != invalid_lsn);
  bool took_page = false;
  std::unique_lock<tq::mutex> lk(lock_);
  // The first record position of a page: the empty page itself need not
  // reach the disk, only the pages before it.
  if ((target - hdr_->size()) % page_size_ == 0) target -= hdr_->size();
  if (stable_lsn_ >= target) {
    lk.unlock();
    if (tx.sm_ != nullptr) tx.sm_->send_self(sm::success, &tx);
    return 0;
  }
  // While a batch is being written, a wait joins the one batch that follows
  // it (write_done schedules it with everything appended meanwhile, as for
  // commit_soon) instead of starting a device write of its own beside it.
  // 4 KiB writes at queue depth 32, each followed by a flush, on loops over
  // tmpfs (perf trace, 0.3 s a run): 7-22% of a target's log writes ran
  // beside another, 0.140-0.145 log writes a write; joined, none beside
  // another and 0.105-0.126 a write. The open page is then closed by
  // write_done with a page of free space; when the log has less than two to
  // spare it is closed here, paid by this transaction, and written at once.
  const bool join_next = unscheduled_lsn_ < target && stable_lsn_ != unscheduled_lsn_ &&
                         available_ >= 2 * page_size_ && buf_available_ >= 2 * page_size_;
  if (join_next) {
    write_soon_pending_ = true;
  } else if (unscheduled_lsn_ < target) {
    if (lsn_ - lsn_ % page_size_ < target) {
      // The target lies in the page being filled: close it. A transaction
      // without a reservation pays with a page taken on the spot, or leaves
      // the page open when there is none to take.
      bool can_close = tx.reserved_ != 0;
      if (!can_close && available_ >= page_size_ && buf_available_ >= page_size_) {
        tx.reserved_ += page_size_;
        available_ -= page_size_;
        buf_available_ -= page_size_;
        took_page = can_close = true;
      }
      if (can_close) pad_page(tx);
    }
    schedule_write_locked();
  }
  auto give_back = [&] {
    if (took_page) unreserve(tx);
  };
  if (tx.sm_ != nullptr) {
    const bool down = shutdown_;
    if (!down) add_sync_waiter_locked(tx, target);
    lk.unlock();
    give_back();
    if (down) tx.release();
    return 0;
  }
  if (shutdown_) {
    lk.unlock();
    give_back();
    return tq::Status::shutdown;
  }
  SyncTx w;
  add_sync_waiter_locked(w, target);
  lk.unlock();
  give_back();
  return w.wait();
}

void Log::flush(Tx& tx) {
  std::lock_guard<tq::mutex> g(lock_);
  if (page_holds_record()) pad_page(tx);
  schedule_write_locked();
}

void Log::schedule_write() {
  Tx tmp(nullptr);
  {
    std::lock_guard<tq::mutex> g(lock_);
    if (page_holds_record() && available_ >= page_size_ && buf_available_ >= page_size_) {
      tmp.reserved_ = page_size_;
      available_ -= page_size_;
      buf_available_ -= page_size_;
      pad_page(tmp);
    }
    schedule_write_locked();
  }
  unreserve(tmp);
}

void Log::write_done(lsn_t lsn, uint64_t len) {
  woken_list woken;
  std::unique_lock<tq::mutex> lk(lock_);
  if (lsn == stable_lsn_) {
    stable_lsn_ += len;
    buf_available_ += len;
    for (auto it = done_writes_.begin(); it != done_writes_.end() && it->first == stable_lsn_;
         it = done_writes_.erase(it)) {
      stable_lsn_ += it->second;
      buf_available_ += it->second;
    }
    TQ_ASSERT(buf_available_ <= ring_limit());
  } else {
    auto res = done_writes_.emplace(lsn, len);
    TQ_ASSERT(res.second);
  }
  // The last batch in flight is on disk: the write_soon records appended
  // since go out now, as one batch (schedule_write, without the lock).
  const bool soon = write_soon_pending_ && stable_lsn_ == unscheduled_lsn_ && !shutdown_;
  if (soon) write_soon_pending_ = false;
  if (!sync_waiters_.empty() || !space_waiters_.empty()) {
    take_sync_waiters_locked(woken);
    wake_space_waiters_locked(woken);
    maybe_start_flush(lk);
  }
  if (lk.owns_lock()) lk.unlock();
  if (soon) schedule_write();
  tell(woken);
}

void Log::take_sync_waiters_locked(woken_list& woken) {
  while (!sync_waiters_.empty() && sync_waiters_.front().first <= stable_lsn_) {
    woken.push_back(sync_waiters_.front().second);
    sync_waiters_.pop_front();
  }
}

// The upgrade runs at the end of replay, before the log takes work: no
// segment is referenced once force_flush returns, so nothing written before
// the update_config record needs replaying again.
tq::Status Log::update_config() {
  uint32_t old_version;
  {
    std::lock_guard<tq::mutex> g(lock_);
    old_version = disk_header_.version_;
  }
  LOG_INFO("Log:%s: version %d->%d", __func__, int(old_version), int(version_));
  force_flush();

  SyncTx tx;
  const bool res = try_reserve(tx, 1, sizeof(DiskHeader));
  TQ_ASSERT(res);
  DiskHeader nh;
  nh.magic_ = magic;
  nh.version_ = version_;
  nh.size_ = size_;
  {
    std::lock_guard<tq::mutex> g(lock_);
    check_position();
    if (page_holds_record()) {
      // Records already in the page stay: the page is closed with a pad in
      // its own version and the log goes on in a fresh version-8 page.
      if (page_space() >= sizeof(Record)) {
        const Record pad = log_fmt::pad_record(uint32_t(page_size_), hdr_->used());
        uint8_t* p = reinterpret_cast<uint8_t*>(hdr_) + hdr_->used();
        memcpy(p, &pad, sizeof pad);
        memset(p + sizeof pad, 0, pad.len_);
        const uint64_t n = page_space();
        hdr_->update_used(uint32_t(n));
        tx.consume_reservation(n);
        lsn_ += n;
      }
      disk_header_ = nh;
      next_page(tx);
    } else {
      // An empty page is rebuilt in place as a version-8 page.
      disk_header_ = nh;
      const uint32_t old_hs = hdr_->size();
      new (hdr_) PageHeader(log_fmt::page_magic, version_, hdr_->page_lsn());
      const uint64_t grow = hdr_->size() - old_hs;
      tx.consume_reservation(grow);
      lsn_ += grow;
    }
    check_position();
  }
  const iovec iov{&nh, sizeof nh};
  (void)writev(tx, RecordType::update_config, io::data_desc(&iov, 1), sizeof nh, 0, 0);
  tq::Status st = commit(tx, true);
  unreserve(tx);
  if (st != 0) return st;

  aligned_page page;
  memcpy(page.p, &nh, sizeof nh);
  const auto start = stats_.start(stats::io_type::write, stats::timestamp::clock::now());
  tq::pwrite(fd_.get(), page.p, io::range(io::off(0), io::len(sizeof(DiskHeaderPage))));
  // A log file keeps the new header only once it is synced; a journal
  // device is written synchronously.
  if (!dio_) tq::fsync(fd_.get());
  stats_.complete(stats::io_type::write, io::len(sizeof(DiskHeaderPage)), start, stats::timestamp::clock::now());
  return 0;
}

// Log::buf

Log::buf::buf(Log& log, lsn_t lsn, int32_t len, const iovec* iov, int iovcnt)
    : log_(log), lsn_(lsn), len_(len), iovcnt_(iovcnt) {
  TQ_ASSERT(iovcnt == 1 || iovcnt == 2);
  for (int i = 0; i < iovcnt; ++i) {
    TQ_ASSERT(iov[i].iov_len % log.page_size_ == 0);
    iov_[i] = iov[i];
  }
}

void Log::buf::flush() {
  const uint64_t ps = log_.page_size_;
  for (int i = 0; i < iovcnt_; ++i) {
    auto* p = static_cast<uint8_t*>(iov_[i].iov_base);
    TQ_ASSERT(iov_[i].iov_len >= ps);
    for (uint64_t off = 0; off < iov_[i].iov_len; off += ps) {
      auto* page = reinterpret_cast<PageHeader*>(p + off);
      if (const Checksum* inst = Log::get_page_checksum_instance(*page))
        page->update_csum(log_.checksum_page(*page, inst));
    }
  }
  const uint64_t len = uint64_t(len_);
  const uint64_t data_off = lsn_ % log_.size_;
  tracepoint(log_wb, pwrite_log, dm::dev_id{0}, net::node_id{0}, io::len32{len_}, io::off{data_off}, nullptr, 0);
  if (data_off + len > log_.size_) {
    iovec a[3], b[3];
    const uint64_t first = log_.size_ - data_off;
    auto [na, nb] = iovec_split(iov_, iovcnt_, len, a, b, first);
    write_at(a, na, data_off, first);
    write_at(b, nb, 0, len - first);
  } else {
    write_at(iov_, iovcnt_, data_off, len);
  }
  tracepoint(log_wb, pwrite_log_done, dm::dev_id{0}, net::node_id{0}, io::len32{len_}, io::off{data_off});
  log_.write_done(lsn_, len);
}

void Log::buf::write_at(const iovec* iov, int iovcnt, uint64_t data_off, uint64_t len) {
  const auto start = log_.stats_.start(stats::io_type::write, stats::timestamp::clock::now());
  tq::pwritev(log_.fd_.get(), io::data_desc(iov, iovcnt),
              io::range(io::off(sizeof(DiskHeaderPage) + data_off), io::len(len)));
  if (!log_.dio_) tq::fsync(log_.fd_.get());
  log_.stats_.complete(stats::io_type::write, io::len(len), start, stats::timestamp::clock::now());
}

std::pair<int, int> iovec_split(const iovec* iov, int iovcnt, size_t len, iovec* out1, iovec* out2, size_t offset) {
  TQ_ASSERT(offset < len);
  int n1 = 0, n2 = 0;
  size_t pos = 0;
  for (int i = 0; i < iovcnt && pos < len; ++i) {
    const size_t l = std::min(iov[i].iov_len, len - pos);
    char* b = static_cast<char*>(iov[i].iov_base);
    if (pos + l <= offset) {
      out1[n1++] = iovec{b, l};
    } else if (pos >= offset) {
      out2[n2++] = iovec{b, l};
    } else {
      const size_t a = offset - pos;
      out1[n1++] = iovec{b, a};
      out2[n2++] = iovec{b + a, l - a};
    }
    pos += l;
  }
  return {n1, n2};
}
