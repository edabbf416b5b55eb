// Node ids: `net::node_id` is the 32-bit index of a node in the cluster's
// node table; `net::node_id16` is the same id as carried in node lists and
// link identities. Plain values; narrowing to 16 bits is explicit so that an
// id never loses bits silently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace net {

struct node_id16;

struct node_id {
  uint32_t val_ = 0;

  constexpr node_id() noexcept = default;
  constexpr node_id(uint32_t v) noexcept : val_(v) {}  // NOLINT: ids are numbers
  constexpr node_id(node_id16 v) noexcept;             // NOLINT: widening is safe

  // All 32 bits set: no node (a message that came on no node's link).
  static constexpr node_id none() noexcept { return node_id(0xFFFFFFFFu); }

  friend constexpr bool operator==(node_id, node_id) = default;
  friend constexpr auto operator<=>(node_id, node_id) = default;
};

struct node_id16 {
  uint16_t val_ = 0;

  constexpr node_id16() noexcept = default;
  constexpr explicit node_id16(uint16_t v) noexcept : val_(v) {}
  constexpr explicit node_id16(node_id v) noexcept : val_(static_cast<uint16_t>(v.val_)) {}

  friend constexpr bool operator==(node_id16, node_id16) = default;
  friend constexpr auto operator<=>(node_id16, node_id16) = default;
};

constexpr node_id::node_id(node_id16 v) noexcept : val_(v.val_) {}

static_assert(sizeof(node_id) == 4);
static_assert(sizeof(node_id16) == 2);

}  // namespace net

template <>
struct std::hash<net::node_id> {
  size_t operator()(net::node_id n) const noexcept { return std::hash<uint32_t>()(n.val_); }
};
