// repl::target::tqv::data_buf_interface: the buffer that carries one write
// of a native-volume replica through the store's three completions, and that
// lets reads see, through the device's range cache, data the store has not
// yet committed to the volume's block map.
//
// The datastore hands the buffer to the store as the write cookie, holding
// one extra reference per completion list (written, committed, flushed).
// The store's threads link it into the volume's lists through the three
// hooks (vud_callbacks.h); a worker then calls the matching completion
// operation and drops that list's reference. seq_ and vud_read_cookie_ are
// set once by the store's writer thread before the buffer is on any list
// the workers read; ts_ and chksum_ are fixed before the buffer is cached or
// handed to the store. What the completions do belongs to the buffer's
// owner (the write request's buffer, vud_write_remote_request.h); this base
// serves reads as a buffer whose bytes must be read from the store.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/intrusive/slist.hpp>

#include "messaging/net_types.h"
#include "runtime/data_buf.h"

struct tw_emap;

namespace repl::target::tqv {

class data_buf_interface : public io::data_buf {
 public:
  // safe_link: a buffer linked twice into one list, or destroyed while
  // linked, is caught in debug builds.
  using hook = boost::intrusive::slist_member_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>>;

  explicit data_buf_interface(io::range range) noexcept : io::data_buf(range) {}
  // A write's buffer: its blocks carry `ts` once the store has them.
  data_buf_interface(io::range range, const net::Timestamp& ts) noexcept : io::data_buf(range), ts_(ts) {}
  // Gives the store's extent map of the written blocks back, if it handed
  // one over.
  ~data_buf_interface() override;

  // The store made the write durable (or, on an unstable volume, answered
  // it with its journal written); `cancelled` when it never will.
  virtual void fsync_done(bool cancelled) = 0;
  // The write's data is on the device.
  virtual void write_done() = 0;
  // One checksum per 4096-byte block of the write; null for a discard.
  virtual const uint32_t* chksum() const { return chksum_.get(); }
  // The block-map update of the write is committed: reads go to the store.
  virtual void stable() = 0;

  // What a read of `range` (within this buffer) gets here; called with the
  // device's cache locked, so the buffer cannot leave the cache meanwhile.
  // A reference whose cursor holds no bytes means: read the piece from the
  // store (through vud_read_cookie_ when there is one). When it sets
  // `release_wrr` the bytes are the write's own, borrowed: the caller copies
  // them, drops the reference and then calls release_req_ref(). This base
  // has no bytes to lend.
  virtual io::data_ref get_data_ref_cache_locked(io::range range, bool& release_wrr);
  // Gives back what get_data_ref_cache_locked lent with `release_wrr`.
  virtual void release_req_ref() {}

  // The id of the machine that owns the write, for trace records (0 when
  // the owner is no machine).
  virtual uint64_t sm_id() const noexcept { return 0; }

  uint64_t seq() const noexcept { return seq_; }
  const net::Timestamp& ts() const noexcept { return ts_; }

  // Written by the store's writer thread (vud_addWriteBuf) before the
  // buffer is published on the lists under their locks.
  uint64_t seq_ = 0;
  // The write's timestamp: what reads report for blocks served from here.
  net::Timestamp ts_{};
  tw_emap* vud_read_cookie_ = nullptr;
  // Set by the owner before the buffer is cached; null for a discard.
  std::unique_ptr<uint32_t[]> chksum_;
  // Linked and unlinked only under the lock of the list they are in (a
  // volume's written list: only by the store's writer thread).
  hook flush_hook_;
  hook stable_hook_;
  hook wb_done_hook_;
  // The buffer's link in the callback handler's hand-off chains, one per
  // completion list (written, flushed, committed): set by the store thread
  // that hands the buffer over before it publishes the chain, read by the
  // worker that takes the chain.
  data_buf_interface* handoff_next_[3] = {};
};

}  // namespace repl::target::tqv
