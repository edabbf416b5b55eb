#include "runtime/data_buf.h"

#include "runtime/io_cache.h"

namespace io {

void intrusive_ptr_add_ref(data_buf* b) noexcept { b->refs_.add(); }

void intrusive_ptr_release(data_buf* b) noexcept {
  if (b->refs_.drop()) b->dispose();
}

data_buf::data_buf(io::range range) noexcept : num_dependencies_(1), range_(range) {}

data_buf::data_buf(data_buf& parent, io::range range) noexcept
    : num_dependencies_(0), parent_(&parent, tq::ref_action::clone), range_(range) {}

data_buf::~data_buf() {
  // A cached buffer is held by its cache; reaching here while linked means
  // a reference was dropped that the cache still counted on.
  TQ_ASSERT(!is_linked());
}

void data_buf::dispose() { delete this; }

data_ref data_buf::get_data_ref(io::range range) {
  TQ_ASSERT(includes(get_range(), range));
  return data_ref(ref(this, tq::ref_action::clone), get_data(), range.start() - offset(), range.len());
}

std::unique_ptr<data_buf::async_data_resp> data_buf::make_async_resp(io::range range) {
  TQ_ASSERT(includes(get_range(), range));
  // A piece's bytes are its root's; the cursor is placed within the root.
  if (parent_) return parent_->make_async_resp(range);
  return std::make_unique<async_data_resp>(range, get_data(), range.start() - offset(), range.len(),
                                           ref(this, tq::ref_action::clone));
}

void data_buf::remove_from_cache() {
  if (cache_ == nullptr) return;
  cache_->remove(*this);
  cache_ = nullptr;
}

void data_buf::add_dependent(data_buf& newer) {
  newer.num_dependencies_.fetch_add(1, std::memory_order_relaxed);
  data_buf& root = parent_ ? *parent_ : *this;
  root.dependents_.emplace_back(&newer, tq::ref_action::clone);
}

bool data_buf::release_dependency() noexcept {
  // acq_rel: whoever takes the last dependency sends the buffer to
  // writeback and must see what every earlier holder wrote.
  const int32_t before = num_dependencies_.fetch_sub(1, std::memory_order_acq_rel);
  TQ_ASSERT(before > 0);
  return before == 1;
}

ref child_data_buf::make(data_buf& parent, io::len offset, io::len len) {
  // Cutting a piece of a piece would chain roots; the cache always cuts
  // from the root.
  TQ_ASSERT(!parent.parent());
  const io::off start = parent.offset() + offset;
  const io::range r(start, start + len);
  TQ_ASSERT(includes(parent.get_range(), r));
  return ref(new child_data_buf(parent, r), tq::ref_action::adopt);
}

io::data_desc child_data_buf::get_data() { return parent()->get_data(); }

data_ref child_data_buf::get_data_ref(io::range range) {
  TQ_ASSERT(includes(get_range(), range));
  return parent()->get_data_ref(range);
}

data_ref::data_ref(ref buf, io::data_desc d, io::len len) noexcept
    : buf_(std::move(buf)), iter_(d.iov_, d.iovcnt_, static_cast<size_t>(len.to_long())) {}

data_ref::data_ref(ref buf, io::data_desc d, io::len offset, io::len len) noexcept
    : buf_(std::move(buf)), iter_(d, offset, len) {}

data_ref::~data_ref() {
  if (buf_) buf_->release_data();
}

}  // namespace io
