/*
 * Builds one record from an offset and a timestamp with distinct field values, then reads both
 * back from its raw bytes, at 0 and 8, so a moved or dropped field shows.
 */
#include "messaging/wb_done.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace io {
namespace {

TEST(WbDone, CopiesOffsetAndTimestampWhole) {
  net::Timestamp ts;
  ts.version_ = 7;
  ts.time_ = 0x1122334455667788ull;
  ts.set_sm_id(0xAABBCCDD00112233ull);
  const wb_done w(io::off(1 << 20), ts);
  EXPECT_EQ(w.offset_, io::off(1 << 20));
  EXPECT_EQ(w.ts_, ts);
  // Copied byte for byte into batches.
  unsigned char bytes[sizeof(wb_done)];
  std::memcpy(bytes, &w, sizeof w);
  uint64_t off = 0;
  std::memcpy(&off, bytes, 8);
  EXPECT_EQ(off, 1u << 20);
  net::Timestamp back;
  std::memcpy(&back, bytes + 8, sizeof back);
  EXPECT_EQ(back, ts);
}

}  // namespace
}  // namespace io
