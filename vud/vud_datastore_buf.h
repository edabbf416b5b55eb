// repl::target::tqv::data_buf_interface: the buffer that carries one write
// of a native-volume replica through the store's three completions.
//
// The datastore hands the buffer to the store as the write cookie, holding
// one extra reference per completion list (written, committed, flushed).
// The store's threads link it into the volume's lists through the three
// hooks (vud_callbacks.h); a worker then calls the matching completion
// operation and drops that list's reference. seq_ and vud_read_cookie_ are
// set once by the store's writer thread before the buffer is on any list
// the workers read. What the operations do is the write request's.
#pragma once

#include <cstdint>

#include <boost/intrusive/slist.hpp>

#include "runtime/data_buf.h"

struct tw_emap;

namespace repl::target::tqv {

class data_buf_interface : public io::data_buf {
 public:
  // safe_link: a buffer linked twice into one list, or destroyed while
  // linked, is caught in debug builds.
  using hook = boost::intrusive::slist_member_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>>;

  explicit data_buf_interface(io::range range) noexcept : io::data_buf(range) {}
  // Gives the store's extent map of the written blocks back, if it handed
  // one over.
  ~data_buf_interface() override;

  // The store made the write durable (or, on an unstable volume, answered
  // it with its journal written); `cancelled` when it never will.
  virtual void fsync_done(bool cancelled) = 0;
  // The write's data is on the device.
  virtual void write_done() = 0;
  // The block-map update of the write is committed: reads go to the store.
  virtual void stable() = 0;

  uint64_t seq() const noexcept { return seq_; }

  // Written by the store's writer thread (vud_addWriteBuf) before the
  // buffer is published on the lists under their locks.
  uint64_t seq_ = 0;
  tw_emap* vud_read_cookie_ = nullptr;
  // Linked and unlinked only under the lock of the list they are in.
  hook flush_hook_;
  hook stable_hook_;
  hook wb_done_hook_;
};

}  // namespace repl::target::tqv
