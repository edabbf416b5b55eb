// io::data_buf: the reference-counted holder of the data of one byte range
// of a volume, its pieces (io::child_data_buf), references to part of its
// bytes (io::data_ref) and the data_read response (io::async_data_resp).
//
// Counts (references, dependencies) change atomically from any worker; the
// last reference runs dispose() exactly once. The cache's mark, cache_ and
// dependents_ belong to the range cache (under its lock) while the buffer
// is cached. Asking for bytes outside the buffer, dropping more references
// than are held or destroying a buffer still in a cache ends the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/intrusive_ptr.h"
#include "runtime/io_types.h"
#include "runtime/iov_iter.h"
#include "runtime/refcnt.h"
#include "runtime/status.h"

class StateMachine;

namespace io {

class cache;
class data_buf;
class data_ref;

void intrusive_ptr_add_ref(data_buf* b) noexcept;
void intrusive_ptr_release(data_buf* b) noexcept;

class data_buf {
 public:
  using ref = tq::intrusive_ptr<data_buf>;
  class async_data_resp;

  // A root buffer: one reference (the creator's) and one dependency (the
  // creator's hold until the buffer may go to writeback).
  explicit data_buf(io::range range) noexcept;
  // A piece of `parent`: one reference, no dependency, a reference on the
  // parent for as long as the piece lives.
  data_buf(data_buf& parent, io::range range) noexcept;
  data_buf(const data_buf&) = delete;
  data_buf& operator=(const data_buf&) = delete;

  // Delivers the bytes of `range` to `sm` as the event data_read; the data
  // is an async_data_resp that the machine owns. The base answers at once
  // with status 0; a buffer whose bytes may still be arriving overrides it.
  virtual void get_data_async(StateMachine& sm, io::range range);
  // The scatter list of the whole range of the buffer.
  virtual io::data_desc get_data() = 0;
  // The last reference went: by default the buffer is deleted.
  virtual void dispose();
  // A reference to the bytes of `range` (absolute offsets within
  // get_range()).
  virtual data_ref get_data_ref(io::range range);
  virtual ~data_buf();
  // An io::data_ref on this buffer is being destroyed.
  virtual void release_data() {}

  io::range get_range() const noexcept { return range_; }
  io::off offset() const noexcept { return range_.start(); }
  io::len len() const noexcept { return range_.len(); }
  io::off end() const noexcept { return range_.end(); }
  // The root a piece was cut from; null for a root.
  const ref& parent() const noexcept { return parent_; }
  uint32_t refs() const noexcept { return refs_.load(); }

  // The response get_data_async sends for `range`: status 0, a cursor as
  // get_data_ref gives, and a reference that keeps the bytes alive.
  std::unique_ptr<async_data_resp> make_async_resp(io::range range);

  // Takes the buffer out of the cache it was added to, if any.
  void remove_from_cache();

  // `newer` must wait for the writeback of this buffer's root: it gains a
  // dependency, and the root lists it among its dependents.
  void add_dependent(data_buf& newer);
  // One more hold before writeback (an owner's second condition, such as
  // a log commit reaching the disk); release_dependency gives it up.
  void add_dependency() noexcept { num_dependencies_.fetch_add(1, std::memory_order_relaxed); }
  int32_t num_dependencies() const noexcept { return num_dependencies_.load(std::memory_order_acquire); }
  // Gives up one dependency (the owner's hold, or an older buffer written
  // back); true when none remain and the buffer may go to writeback.
  [[nodiscard]] bool release_dependency() noexcept;
  // Read by the writeback layer once the buffer has left its cache.
  const std::vector<ref>& dependents() const noexcept { return dependents_; }
  // Hands the list over (the writeback layer, once it has taken one
  // dependency from each).
  std::vector<ref> take_dependents() noexcept { return std::exchange(dependents_, {}); }

  friend bool operator<(const data_buf& a, const data_buf& b) noexcept { return a.offset() < b.offset(); }

 private:
  friend class cache;
  friend void intrusive_ptr_add_ref(data_buf* b) noexcept;
  friend void intrusive_ptr_release(data_buf* b) noexcept;

  // Cached whole, linked into its cache's index.
  bool is_linked() const noexcept { return linked_; }

  // Set and cleared by the cache under its lock.
  bool linked_ = false;
  // Any thread, atomically.
  tq::refcnt<uint32_t> refs_{1};
  std::atomic<int32_t> num_dependencies_;
  // Fixed at construction.
  const ref parent_;
  const io::range range_;
  // Appended by the cache that cuts or supersedes this root, under its
  // lock (of the shard holding the piece cut, and its dependents lock when
  // the root's pieces lie in several shards); read by the writeback layer
  // after the buffer left the cache.
  std::vector<ref> dependents_;
  // Set by cache::add before the buffer is shared, cleared by
  // remove_from_cache (the owner's thread).
  cache* cache_ = nullptr;
};

using ref = data_buf::ref;

// A piece of a root buffer. It has no data of its own: every data request
// goes to the root with the absolute range unchanged.
class child_data_buf final : public data_buf {
 public:
  // A piece covering [parent.offset() + offset, + len). Pieces are cut from
  // roots only.
  static ref make(data_buf& parent, io::len offset, io::len len);

  void get_data_async(StateMachine& sm, io::range range) override;
  io::data_desc get_data() override;
  data_ref get_data_ref(io::range range) override;

 private:
  child_data_buf(data_buf& parent, io::range range) noexcept : data_buf(parent, range) {}
};

// A reference to part of a buffer's bytes: holds the buffer and a cursor
// limited to the part. Moving hands both over; the last holder calls
// release_data() on the buffer before dropping the reference.
class data_ref {
 public:
  // The cursor covers the first `len` bytes of `d`.
  data_ref(ref buf, io::data_desc d, io::len len) noexcept;
  // The cursor starts `offset` bytes into `d` and covers `len` bytes.
  data_ref(ref buf, io::data_desc d, io::len offset, io::len len) noexcept;
  data_ref(data_ref&& o) noexcept = default;
  data_ref& operator=(data_ref&&) = delete;
  data_ref(const data_ref&) = delete;
  data_ref& operator=(const data_ref&) = delete;
  ~data_ref();

  iovec_iter& iter() noexcept { return iter_; }
  const ref& buf() const noexcept { return buf_; }

 private:
  ref buf_;
  iovec_iter iter_;
};

// The data of a data_read event: a status, and on success a cursor over
// the delivered bytes of range_. The receiving machine destroys it.
class async_data_resp {
 public:
  async_data_resp(io::range range, io::data_desc d, io::len len) noexcept
      : status_(0), iter_(d.iov_, d.iovcnt_, static_cast<size_t>(len.to_long())), range_(range) {}
  async_data_resp(io::range range, tq::Status status) noexcept
      : status_(status), iter_(nullptr, 0, 0), range_(range) {}
  virtual ~async_data_resp() = default;
  async_data_resp(const async_data_resp&) = delete;
  async_data_resp& operator=(const async_data_resp&) = delete;

  tq::Status status() const noexcept { return status_; }
  iovec_iter& iter() noexcept { return iter_; }
  io::range range() const noexcept { return range_; }

 protected:
  async_data_resp(io::range range, iovec_iter it) noexcept : status_(0), iter_(it), range_(range) {}

 private:
  tq::Status status_;
  iovec_iter iter_;
  io::range range_;
};

// A response that keeps its buffer, and so the bytes under the cursor,
// alive until it is destroyed.
class data_buf::async_data_resp : public io::async_data_resp {
 public:
  // A cursor `offset` bytes into `d`, `len` long, over the bytes of `buf`.
  async_data_resp(io::range range, io::data_desc d, io::len offset, io::len len, ref buf) noexcept
      : io::async_data_resp(range, iovec_iter(d, offset, len)), buf_(std::move(buf)) {}

  const ref& buf() const noexcept { return buf_; }

 private:
  ref buf_;
};

}  // namespace io
