// The value conversion behind every field expression: what a field records
// of an argument before the field's own width applies.
#include "trace/tp_values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>

#include "messaging/cluster_types.h"
#include "messaging/node_id.h"
#include "runtime/io_types.h"
#include "runtime/sm_event.h"

namespace {

using tq::trace::raw;

TEST(TraceValues, ValueTypesRecordTheirMemberWithItsSignedness) {
  // Signed byte lengths stay signed, so a wider field sign-extends them.
  static_assert(std::is_same_v<decltype(raw(io::len{-1})), int64_t>);
  static_assert(std::is_same_v<decltype(raw(io::len32{-1})), int32_t>);
  static_assert(std::is_same_v<decltype(raw(io::off{1})), uint64_t>);
  // Ids are unsigned words of their own width, so wider fields zero-extend.
  static_assert(std::is_same_v<decltype(raw(net::node_id{1})), uint32_t>);
  static_assert(std::is_same_v<decltype(raw(net::node_id16{1})), uint16_t>);
  static_assert(std::is_same_v<decltype(raw(dm::pool_id{1})), uint32_t>);
  // Enumerations record their numeric value.
  static_assert(std::is_same_v<decltype(raw(sm::Event{})), uint32_t>);

  EXPECT_EQ(raw(io::len{-4096}), -4096);
  EXPECT_EQ(static_cast<int64_t>(raw(io::len32{-5})), -5);
  EXPECT_EQ(raw(io::off{1ull << 63}), 1ull << 63);
  EXPECT_EQ(raw(net::node_id{0xfffffffeu}), 0xfffffffeu);
  EXPECT_EQ(raw(net::node_id16{uint16_t{0xffff}}), 0xffffu);
  EXPECT_EQ(raw(dm::pool_id{7}), 7u);
  EXPECT_EQ(raw(sm::Event{16}), 16u);
  EXPECT_EQ(raw(true), true);
  EXPECT_EQ(raw(uint64_t{0x1122334455667788}), 0x1122334455667788u);
}

TEST(TraceValues, FieldWidthKeepsLowBitsOrExtends) {
  // What the probe does with raw(): the field type's conversion.
  struct Case {
    int64_t source;
    uint32_t as_u32;
    int32_t as_s32;
    uint8_t as_u8;
  };
  const Case cases[] = {
      {0x1122334455667788, 0x55667788u, 0x55667788, 0x88},
      {0x180000001, 0x80000001u, -2147483647, 0x01},
      {-1, 0xffffffffu, -1, 0xff},
      {0x1ff, 0x1ffu, 0x1ff, 0xff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(static_cast<uint32_t>(raw(c.source)), c.as_u32);
    EXPECT_EQ(static_cast<int32_t>(raw(c.source)), c.as_s32);
    EXPECT_EQ(static_cast<uint8_t>(raw(c.source)), c.as_u8);
  }
  EXPECT_EQ(static_cast<int64_t>(raw(io::len32{-5})), -5);  // sign-extended
  EXPECT_EQ(static_cast<uint64_t>(raw(dm::pool_id{0xffffffffu})), 0xffffffffull);  // zero-extended
}

}  // namespace
