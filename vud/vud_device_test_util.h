// A started store for the device tests, seen through plain types: the
// store's own headers (its records) do not mix with the target's, so the
// device tests reach volumes only through these helpers
// (vud_device_store_test.cpp). Test-only; made and stopped on the test's
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vud_device_testing {

// A journal and pool 5 of `pool_bytes` on sparse files, opened by a store
// whose write callbacks are the datastore's (vud_callbacks.h).
class test_store {
 public:
  explicit test_store(uint64_t pool_bytes);
  ~test_store();
  test_store(const test_store&) = delete;
  test_store& operator=(const test_store&) = delete;

  // 0, or the first failure of the start (and what the store printed).
  int start_status() const;
  const std::string& start_log() const;
  void* handle() const;  // the store handle, null once stopped
  std::string pool_path() const;
  // Makes the pool look full to volume creation (or not).
  void set_full(bool full);
  void stop();

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

// What the store keeps about an open volume.
struct volume_view {
  uint64_t id;
  uint64_t size;
  uint64_t cversion_start;
  bool stable;
  bool skip_emap;
  void* cookie;
  uint64_t version_resets;  // version-reset requests the updater applied
};
volume_view view(uint64_t fh);

// Writes `fills` at block offsets off, off + 1, ... of the volume straight
// into the block map (as the updater would) with the version pair
// (`cversion`, `version`).
void write_blocks(const test_store& s, uint64_t fh, uint64_t off, const std::vector<uint8_t>& fills,
                  uint64_t version = 1, uint64_t cversion = 0);
// The bytes a block written at offset `off` with `fill` holds.
std::vector<uint8_t> block_bytes(uint64_t off, uint8_t fill);

}  // namespace vud_device_testing
