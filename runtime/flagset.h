// flagset: a set of enumeration flags kept as bits of one unsigned integer.
//
// Flag f is bit number f of val_. A plain value type: copy it freely, use it
// from one thread at a time (share it only inside something that is itself
// synchronised or atomic).
#pragma once

#include <concepts>
#include <initializer_list>
#include <type_traits>

template <class Flags, std::unsigned_integral Storage = unsigned>
class flagset {
 public:
  using storage_type = Storage;

  constexpr flagset() noexcept = default;
  constexpr explicit flagset(Storage raw) noexcept : val_(raw) {}
  constexpr flagset(Flags f) noexcept : val_(toval(f)) {}  // NOLINT: one flag is a set
  constexpr flagset(std::initializer_list<Flags> flags) noexcept {
    for (Flags f : flags) val_ |= toval(f);
  }

  static constexpr Storage toval(Flags f) noexcept {
    return static_cast<Storage>(Storage{1} << static_cast<unsigned>(f));
  }

  constexpr bool test(Flags f) const noexcept { return (val_ & toval(f)) != 0; }
  constexpr flagset& set(Flags f) noexcept { val_ |= toval(f); return *this; }
  constexpr flagset& set(Flags f, bool value) noexcept { return value ? set(f) : reset(f); }
  constexpr flagset& reset(Flags f) noexcept {
    val_ = static_cast<Storage>(val_ & ~toval(f));
    return *this;
  }

  constexpr bool none() const noexcept { return val_ == 0; }
  constexpr bool any() const noexcept { return val_ != 0; }
  constexpr unsigned long to_ulong() const noexcept { return val_; }

  constexpr flagset operator~() const noexcept { return flagset(static_cast<Storage>(~val_)); }
  constexpr flagset& operator&=(flagset o) noexcept { val_ &= o.val_; return *this; }
  constexpr flagset& operator|=(flagset o) noexcept { val_ |= o.val_; return *this; }
  friend constexpr flagset operator&(flagset a, flagset b) noexcept { return a &= b; }
  friend constexpr flagset operator|(flagset a, flagset b) noexcept { return a |= b; }
  friend constexpr bool operator==(flagset a, flagset b) noexcept = default;

 private:
  Storage val_ = 0;
};
