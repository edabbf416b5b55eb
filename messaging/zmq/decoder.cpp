#include "messaging/zmq/decoder.h"

#include <errno.h>
#include <limits.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "messaging/msg_id.h"
#include "messaging/rpc_header.h"
#include "messaging/zmq/buf_pool.h"
#include "messaging/zmq/pools.h"
#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "runtime/read_buffers.h"

namespace zmq {

namespace {

uint64_t load_be64(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
uint32_t load_le32(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Where the message handle lies inside an rpc (the accessor is public, the
// member is not).
size_t rpc_msg_offset() noexcept {
  static const size_t off = [] {
    rpc r;
    return static_cast<size_t>(reinterpret_cast<uint8_t*>(&r.msg()) - reinterpret_cast<uint8_t*>(&r));
  }();
  return off;
}

// The budget of the frames being received, shared by every decoder.
std::atomic<size_t> partial_limit_{decoder::default_partial_limit};
std::atomic<size_t> partial_held_{0};

// Frame offsets of a large write_proxy request (9-byte head, 16-byte
// transport header, then the proxy head whose target count is at 20).
constexpr size_t proxy_ntargets_off = 9 + 16 + 20;
constexpr size_t proxy_targets_off = 9 + 16 + 24;

}  // namespace

const decoder_ops decoder::ops = {&decoder::create, &decoder::destroy, &decoder::read};
const decoder_ops decoder::plain_ops = {&decoder::create_plain, &decoder::destroy, &decoder::read};

decoder::decoder(bool split) noexcept : stage_(buf_), stage_cap_(buf_size), data_(buf_), end_(buf_), split_(split) {}

decoder::~decoder() {
  // A frame still being filled goes with its connection.
  release_charge();
  if (msg_) rpc_deleter()(msg_);
  std::free(wide_);
}

void decoder::set_partial_limit(size_t bytes) noexcept { partial_limit_.store(bytes, std::memory_order_relaxed); }
size_t decoder::partial_limit() noexcept { return partial_limit_.load(std::memory_order_relaxed); }
size_t decoder::partial_bytes() noexcept { return partial_held_.load(std::memory_order_relaxed); }

bool decoder::charge(size_t n) noexcept {
  // Relaxed: the count bounds memory; it publishes nothing.
  const size_t limit = partial_limit_.load(std::memory_order_relaxed);
  size_t held = partial_held_.load(std::memory_order_relaxed);
  do {
    if (n > limit || held > limit - n) return false;
  } while (!partial_held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  charged_ = n;
  return true;
}

void decoder::release_charge() noexcept {
  if (charged_ == 0) return;
  partial_held_.fetch_sub(charged_, std::memory_order_relaxed);
  charged_ = 0;
}

void* decoder::create(size_t) { return new (std::nothrow) decoder(true); }
void* decoder::create_plain(size_t) { return new (std::nothrow) decoder(false); }
void decoder::destroy(void* state) { delete static_cast<decoder*>(state); }

rpc* decoder::owner_of(msg_t* m) noexcept {
  // The message is the msg() member of the rpc at the start of its block.
  return reinterpret_cast<rpc*>(reinterpret_cast<uint8_t*>(m) - rpc_msg_offset());
}

void decoder::reset_staging() noexcept {
  data_ = end_ = stage_;
}

void decoder::compact() noexcept {
  size_t avail = static_cast<size_t>(end_ - data_);
  if (data_ != stage_) std::memmove(stage_, data_, avail);
  data_ = stage_;
  end_ = stage_ + avail;
}

void decoder::widen() noexcept {
  if (wide_ || !streaming_) return;
  // Page-aligned, like the pages the data lands in; without memory the
  // connection simply goes on with the small buffer.
  wide_ = static_cast<uint8_t*>(std::aligned_alloc(rpc::page_size, wide_size));
  if (!wide_) return;
  const size_t avail = static_cast<size_t>(end_ - data_);
  std::memcpy(wide_, data_, avail);
  stage_ = wide_;
  stage_cap_ = wide_size;
  data_ = wide_;
  end_ = wide_ + avail;
}

rpc* decoder::build(size_t frame_size, size_t data_len, uint8_t flags) noexcept {
  size_t pages = data_len / rpc::page_size;
  size_t hdr_part = frame_size - data_len;
  int iovcnt = static_cast<int>(1 + pages);
  size_t off_content = (sizeof(rpc) + 15) & ~size_t(15);
  size_t off_iov = off_content + sizeof(zmq_content);
  size_t off_hdr = off_iov + iovcnt * sizeof(iovec);
  // The data pages' checksums follow the header bytes (none without pages
  // or with the checksum that computes nothing).
  const Checksum* algo = Checksum::instance();
  if (pages == 0 || algo->type() == ChecksumType::none) algo = nullptr;
  const size_t off_sums = (off_hdr + hdr_part + alignof(BlockChecksum) - 1) & ~(alignof(BlockChecksum) - 1);
  size_t total = algo != nullptr ? off_sums + pages * sizeof(BlockChecksum) : off_hdr + hdr_part;
  void* block;
  rpc::alloc_pool_id pool;
  if (total <= msg_object_size) {
    block = msg_object_alloc();
    pool = rpc::pool;
  } else {
    // A large frame (a read answer of up to 258 blocks fits one slot) takes
    // a read buffer: reused pages instead of a fresh 1 MiB of heap, and an
    // answer the coordinator passes on to the driver from shared memory.
    try {
      block = tq::read_buffers::instance().alloc(total);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    pool = rpc::malloc;
  }
  auto* base = static_cast<uint8_t*>(block);
  auto* content = reinterpret_cast<zmq_content*>(base + off_content);
  auto* iov = reinterpret_cast<iovec*>(base + off_iov);
  iov[0].iov_base = base + off_hdr;
  iov[0].iov_len = hdr_part;
  for (size_t i = 0; i < pages; ++i) {
    iov[1 + i].iov_base = tq::page_pool::alloc();
    iov[1 + i].iov_len = rpc::page_size;
  }
  rpc* r = new (block) rpc(rpc::contig_alloc_tag{}, content, iov, iovcnt, frame_size, pool);
  r->msg().set_flags(flags & (frame_more | frame_command));
  sum_algo_ = algo;
  sums_ = nullptr;
  sums_done_ = 0;
  if (algo != nullptr) {
    sums_ = reinterpret_cast<BlockChecksum*>(base + off_sums);
    r->set_received_sums(sums_, algo->type());
  }
  return r;
}

void decoder::sum_filled() noexcept {
  // iovec 0 is the head; pages 0 .. iov_curr_ - 2 are full.
  const int filled = std::min(iov_curr_, iov_cnt_) - 1;
  if (filled <= sums_done_) return;
  const int n = filled - sums_done_;
  (void)sum_algo_->calculate_block(sums_ + sums_done_, iov_ptr_ + 1 + sums_done_, n, size_t(n) * rpc::page_size,
                                   false);
  sums_done_ = filled;
}

void decoder::advance(size_t n) noexcept {
  len_remain_ -= n;
  while (n && iov_curr_ < iov_cnt_) {
    size_t room = iov_ptr_[iov_curr_].iov_len - iov_offset_;
    size_t k = std::min(room, n);
    iov_offset_ += k;
    n -= k;
    if (iov_offset_ == iov_ptr_[iov_curr_].iov_len) {
      ++iov_curr_;
      iov_offset_ = 0;
    }
  }
  // Empty iovecs (a zero-length frame) count as filled.
  while (iov_curr_ < iov_cnt_ && iov_ptr_[iov_curr_].iov_len == 0) ++iov_curr_;
  if (sum_algo_ != nullptr) sum_filled();
}

decoder::step decoder::parse(decoder_ops::read_result* res) noexcept {
  size_t avail = static_cast<size_t>(end_ - data_);
  if (avail < 2) return step::need_more;
  uint8_t flags = data_[0];
  size_t head, size;
  if (flags & frame_large) {
    if (avail < 9) return step::need_more;
    uint64_t s = load_be64(data_ + 1);
    if (s >= max_len_) {
      LOG_ERROR("%s: frame of %llu bytes refused\n", "decoder", static_cast<unsigned long long>(s));
      res->error = protocol_error;
      return step::error;
    }
    head = 9;
    size = static_cast<size_t>(s);
  } else {
    head = 2;
    size = data_[1];
  }
  if (res->max_frame != 0 && size > res->max_frame) {
    LOG_ERROR("%s: frame of %zu bytes refused on a connection without an admitted identity (at most %zu)\n",
              "decoder", size, res->max_frame);
    res->error = protocol_error;
    return step::error;
  }
  // Enough of the frame to see a transport header and a request's MsgId.
  if (avail < head + std::min<size_t>(size, 20)) return step::need_more;
  size_t data_len = 0;
  if (split_ && size > rpc::page_size && !(flags & frame_command) &&
      load_le32(data_ + head) == rpc_header::req && load_le32(data_ + head + 16) == uint32_t(MsgId::write_proxy)) {
    // size > 4096 means the long head; the decision needs the proxy head.
    if (avail < proxy_peek) return step::need_more;
    uint32_t nt = load_le32(data_ + proxy_ntargets_off);
    if (nt > max_proxy_targets) {
      LOG_ERROR("%s: write_proxy with %u targets refused\n", "decoder", nt);
      res->error = protocol_error;
      return step::error;
    }
    int32_t d;
    std::memcpy(&d, data_ + proxy_targets_off + 4 * size_t(nt), 4);
    if (d < 0 || d % int32_t(rpc::page_size) != 0 || size_t(d) >= size) {
      LOG_ERROR("%s: write_proxy data length %d refused (frame %zu)\n", "decoder", d, size);
      res->error = protocol_error;
      return step::error;
    }
    data_len = size_t(d);
  }
  // A frame that is not all here yet holds its memory until the rest comes:
  // it takes its share of the process's budget first.
  if (size > avail - head && !charge(size)) {
    LOG_ERROR("%s: frames being received hold %zu bytes of at most %zu: a frame of %zu bytes is refused and its "
              "connection closed\n",
              "decoder", partial_bytes(), partial_limit(), size);
    res->error = connection_error;
    return step::error;
  }
  rpc* r = build(size, data_len, flags);
  if (!r) {
    release_charge();
    LOG_ERROR("%s: no memory for a frame of %zu bytes\n", "decoder", size);
    res->error = connection_error;
    return step::error;
  }
  bump(stats().frames_decoded);
  data_ += head;
  msg_ = r;
  iov_ptr_ = r->msg().iov();
  iov_cnt_ = r->msg().iovcnt();
  iov_curr_ = 0;
  iov_offset_ = 0;
  len_remain_ = size;
  // Copy what arrived with the head.
  size_t k = std::min(static_cast<size_t>(end_ - data_), size);
  size_t copied = 0;
  while (copied < k) {
    iovec& v = iov_ptr_[iov_curr_];
    size_t n = std::min(v.iov_len - iov_offset_, k - copied);
    std::memcpy(static_cast<uint8_t*>(v.iov_base) + iov_offset_, data_ + copied, n);
    copied += n;
    advance(n);
  }
  if (k == 0) advance(0);
  bump(stats().staged_bytes, k);
  data_ += k;
  if (len_remain_ == 0) {
    res->msg = &r->msg();
    msg_ = nullptr;
    sum_algo_ = nullptr;
    if (data_ == end_) reset_staging();
    return step::message;
  }
  // The staging buffer is exhausted; the rest goes straight into the message.
  reset_staging();
  return step::need_more;
}

ssize_t decoder::do_read(int fd, decoder_ops::read_result* res) noexcept {
  constexpr int max_iov = IOV_MAX < 1024 ? IOV_MAX : 1024;
  iovec local[max_iov];
  int cnt;
  size_t want = 0, msg_part = 0;
  widen();
  if (msg_) {
    const int left = iov_cnt_ - iov_curr_;
    // Pages checksummed as they land are read a step at a time, so that
    // each step's bytes are still cached when they are summed.
    cnt = std::min(left, sum_algo_ != nullptr ? sum_step_pages : max_iov - 1);
    for (int i = 0; i < cnt; ++i) {
      local[i] = iov_ptr_[iov_curr_ + i];
      if (i == 0) {
        local[0].iov_base = static_cast<uint8_t*>(local[0].iov_base) + iov_offset_;
        local[0].iov_len -= iov_offset_;
      }
      msg_part += local[i].iov_len;
    }
    want = msg_part;
    if (cnt == left) {
      // The bytes behind this frame go to the (empty) staging buffer in the
      // same call. Behind a frame as large as the wide buffer, likely more
      // of its kind, only a small buffer's worth: its successor's bytes
      // would otherwise be copied rather than read in place.
      const size_t tail = len_remain_ >= wide_size ? std::min(stage_cap_, buf_size) : stage_cap_;
      local[cnt++] = {stage_, tail};
      want += tail;
    }
  } else {
    if (data_ > stage_ + stage_cap_ / 2 || end_ == stage_ + stage_cap_) compact();
    if (data_ == end_) reset_staging();
    local[0].iov_base = end_;
    local[0].iov_len = static_cast<size_t>(stage_ + stage_cap_ - end_);
    want = local[0].iov_len;
    cnt = 1;
  }
  for (;;) {
    bump(stats().readv_calls);
    ssize_t n = ::readv(fd, local, cnt);
    if (n > 0) {
      if (msg_) {
        // The frame's part fills first; the rest lies in staging.
        const size_t k = std::min(static_cast<size_t>(n), msg_part);
        advance(k);
        end_ += static_cast<size_t>(n) - k;
      } else {
        end_ += n;
      }
      drained_ = static_cast<size_t>(n) < want;
      streaming_ = !drained_;
      return n;
    }
    if (n == 0) {
      res->error = connection_error;
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      drained_ = true;
      return 0;
    }
    // Any other failure is a network event of this connection only.
    if (errno != ECONNRESET) LOG_WARN("%s: readv failed %d(%s)\n", "decoder", errno, strerror(errno));
    res->error = connection_error;
    return -1;
  }
}

void decoder::read(void* state, int fd, decoder_ops::read_result* res) {
  auto* d = static_cast<decoder*>(state);
  res->msg = nullptr;
  res->error = no_error;
  res->last = false;
  bool did_read = false;
  for (;;) {
    if (d->msg_) {
      if (d->len_remain_ == 0) {
        d->release_charge();
        res->msg = &d->msg_->msg();
        d->msg_ = nullptr;
        d->sum_algo_ = nullptr;
        // Only a drained socket with nothing buffered ends the caller's
        // loop; asking again would cost a read that finds nothing.
        res->last = d->drained_ && d->data_ == d->end_;
        return;
      }
    } else {
      switch (d->parse(res)) {
        case step::message:
          res->last = d->drained_ && d->data_ == d->end_;
          return;
        case step::error:
          res->last = true;
          return;
        case step::need_more:
          if (d->msg_ && d->len_remain_ == 0) continue;
          break;
      }
    }
    if (did_read && d->drained_) {  // the socket was drained on this call
      res->last = true;
      return;
    }
    ssize_t n = d->do_read(fd, res);
    did_read = true;
    if (n <= 0) {
      res->last = true;
      return;
    }
  }
}

}  // namespace zmq
