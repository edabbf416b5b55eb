// tq::intrusive_ptr: a pointer that holds one reference of an intrusively
// counted object.
//
// The pointee type defines intrusive_ptr_add_ref(T*) and
// intrusive_ptr_release(T*) (found by argument-dependent lookup); what the
// last release does (delete, dispose, deferred deletion) is the type's
// choice. One pointer is used by one thread at a time; the count it drives
// may be shared if the pointee's functions are atomic (tq::refcnt).
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace tq {

enum class ref_action : int {
  adopt = 0,  // take over a reference the caller already counted
  clone = 1,  // add a reference of our own
};

template <class T>
class intrusive_ptr {
 public:
  using element_type = T;

  constexpr intrusive_ptr() noexcept = default;
  constexpr intrusive_ptr(std::nullptr_t) noexcept {}  // NOLINT
  intrusive_ptr(T* p, ref_action a) noexcept : val_(p) {
    if (val_ && a == ref_action::clone) intrusive_ptr_add_ref(val_);
  }
  intrusive_ptr(const intrusive_ptr& o) noexcept : val_(o.val_) {
    if (val_) intrusive_ptr_add_ref(val_);
  }
  intrusive_ptr(intrusive_ptr&& o) noexcept : val_(std::exchange(o.val_, nullptr)) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  intrusive_ptr(const intrusive_ptr<U>& o) noexcept : val_(o.get()) {  // NOLINT
    if (val_) intrusive_ptr_add_ref(val_);
  }
  template <class U>
    requires std::is_convertible_v<U*, T*>
  intrusive_ptr(intrusive_ptr<U>&& o) noexcept : val_(o.detach()) {}  // NOLINT
  ~intrusive_ptr() {
    if (val_) intrusive_ptr_release(val_);
  }

  intrusive_ptr& operator=(const intrusive_ptr& o) noexcept {
    intrusive_ptr(o).swap(*this);
    return *this;
  }
  intrusive_ptr& operator=(intrusive_ptr&& o) noexcept {
    intrusive_ptr(std::move(o)).swap(*this);
    return *this;
  }
  intrusive_ptr& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  void reset() noexcept { intrusive_ptr().swap(*this); }
  void reset(T* p, ref_action a) noexcept { intrusive_ptr(p, a).swap(*this); }
  // Gives up the pointer without releasing its reference.
  [[nodiscard]] T* detach() noexcept { return std::exchange(val_, nullptr); }

  T* get() const noexcept { return val_; }
  T* operator->() const noexcept { return val_; }
  T& operator*() const noexcept { return *val_; }
  explicit operator bool() const noexcept { return val_ != nullptr; }
  void swap(intrusive_ptr& o) noexcept { std::swap(val_, o.val_); }

  friend bool operator==(const intrusive_ptr& a, const intrusive_ptr& b) noexcept {
    return a.val_ == b.val_;
  }
  friend bool operator==(const intrusive_ptr& a, std::nullptr_t) noexcept { return !a.val_; }

 private:
  T* val_ = nullptr;
};

template <class T>
void swap(intrusive_ptr<T>& a, intrusive_ptr<T>& b) noexcept {
  a.swap(b);
}

}  // namespace tq
