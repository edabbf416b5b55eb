// Read-answer buffers: which sizes take a slot of the shared object, what
// happens once every slot is in use, and that the object cannot change
// size under a process that mapped it.
#include "runtime/read_buffers.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using tq::read_buffers;

TEST(ReadBuffers, SizesTakeASlotOrTheHeap) {
  struct row {
    size_t size;
    bool slot;
  };
  const row rows[] = {
      {4096, false},                                    // a 4 KiB read: the heap
      {read_buffers::min_slot_use - 4096, false},
      {read_buffers::min_slot_use, true},
      {(1 << 20) + 8192, true},                         // a 1 MiB answer with its head
      {read_buffers::slot_size, true},
      {read_buffers::slot_size + 4096, false},          // larger than any answer
  };
  read_buffers b(4);
  b.free(b.alloc(1 << 20));  // the object is made at its first use
  ASSERT_EQ(b.free_slots(), 4u);
  for (const row& r : rows) {
    SCOPED_TRACE(r.size);
    void* p = b.alloc(r.size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % read_buffers::align, 0u);
    EXPECT_EQ(b.shared(p), r.slot);
    memset(p, 0x5a, r.size);  // the whole size is there
    b.free(p);
    EXPECT_EQ(b.free_slots(), 4u);
  }
}

TEST(ReadBuffers, SlotsAreDistinctReusedAndFallBackWhenAllAreTaken) {
  read_buffers b(2);
  const size_t n = 1 << 20;
  void* x = b.alloc(n);
  void* y = b.alloc(n);
  ASSERT_TRUE(b.shared(x) && b.shared(y));
  EXPECT_GE(std::abs(static_cast<uint8_t*>(x) - static_cast<uint8_t*>(y)), ptrdiff_t(read_buffers::slot_size));
  memset(x, 1, n);
  memset(y, 2, n);
  EXPECT_EQ(static_cast<uint8_t*>(x)[n - 1], 1);  // neither overlaps the other
  void* z = b.alloc(n);
  EXPECT_FALSE(b.shared(z));  // every slot in use: the heap
  EXPECT_EQ(b.free_slots(), 0u);
  b.free(x);
  EXPECT_EQ(b.alloc(n), x);  // the slot freed last comes back first
  b.free(x);
  b.free(y);
  b.free(z);
  EXPECT_EQ(b.free_slots(), 2u);
}

TEST(ReadBuffers, NoSlotsMeansTheHeap) {
  read_buffers b(0);
  void* p = b.alloc(1 << 20);
  EXPECT_FALSE(b.shared(p));
  b.free(p);
}

// The object as another process finds it: named, shared, and sealed against
// any change of size.
TEST(ReadBuffers, TheObjectIsNamedAndCannotChangeSize) {
  read_buffers b(2);
  void* p = b.alloc(1 << 20);
  ASSERT_TRUE(b.shared(p));
  const std::string name = std::string("/memfd:") + read_buffers::name + " (deleted)";
  std::ifstream maps("/proc/self/maps");
  std::string line, range;
  while (std::getline(maps, line)) {
    unsigned long long s = 0, e = 0;
    if (sscanf(line.c_str(), "%llx-%llx", &s, &e) != 2) continue;
    if (reinterpret_cast<uintptr_t>(p) < s || reinterpret_cast<uintptr_t>(p) >= e) continue;
    EXPECT_NE(line.find(name), std::string::npos) << line;
    EXPECT_NE(line.find(" rw-s "), std::string::npos) << line;
    range = line.substr(0, line.find(' '));
  }
  ASSERT_FALSE(range.empty());
  const int fd = open(("/proc/self/map_files/" + range).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "map_files not readable here";
  const int seals = fcntl(fd, F_GET_SEALS);
  EXPECT_TRUE(seals & F_SEAL_SHRINK);
  EXPECT_TRUE(seals & F_SEAL_GROW);
  EXPECT_NE(ftruncate(fd, 4096), 0);
  close(fd);
  b.free(p);
}

}  // namespace
