// Btrfs_bad_block_list: the unreadable blocks of one replica file on a
// btrfs pool. Its iterator maps the file's allocated extents with
// FS_IOC_FIEMAP (400 per call) and reads them through the page cache in
// reads of at most 64 KiB; each step reads at most 16 MiB of one extent and
// reports at most one failing 4096-byte block (EIO: reported, the scan goes
// on 4096 bytes further; any other read error: reported, the scan ends).
// Holes are never read. The list owns the file's descriptor and must
// outlive its iterators; one thread drives an iterator at a time.
#pragma once

#include <linux/fiemap.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "fsstore/device_store.h"
#include "runtime/file_descriptor.h"

class Btrfs_bad_block_list : public DeviceStore::bad_block_list {
 public:
  static constexpr uint32_t extent_batch = 400;
  static constexpr uint64_t read_bound = 16u << 20;
  static constexpr size_t read_size = 65536;
  static constexpr uint64_t bad_block_size = 4096;

  // Takes over `fd` (the replica file opened read-only).
  Btrfs_bad_block_list(unique_fd& fd, std::string path, off_t length, off_t start);

  iterator begin() override;
  iterator end() override;

  class Btrfs_iter_impl : public iter_impl {
   public:
    // A scan from the list's start; `at_end` makes the end iterator.
    Btrfs_iter_impl(Btrfs_bad_block_list& store, bool at_end);
    // A damaged block, or (length 0) the file offset the scan has reached:
    // everything before it was read.
    DeviceStore::block_location& value() override { return bad; }
    void next() override;
    bool operator==(const iter_impl& o) const override;

   private:
    // One FIEMAP batch from `from`; false (and the scan over) when it fails
    // or finds nothing.
    bool read_extent_map(uint64_t from);
    // Reads the current extent from ex_off up to the window's end; true
    // when a block failed (bad is set).
    bool extent_error();
    // One step of next(): true when it found a damaged block.
    bool step();
    // Moves past a finished extent, reading the next batch when needed.
    void extent_bookkeeping();
    const fiemap_extent& current() const { return map()->fm_extents[ex_index]; }
    fiemap* map() const { return reinterpret_cast<fiemap*>(fiebuf.get()); }

    Btrfs_bad_block_list& store;
    bool more_extents = false;
    std::unique_ptr<uint64_t[]> fiebuf;
    uint32_t ex_index = 0;
    uint64_t ex_off = 0;
    uint64_t boundary = 0;
    bool last_extent_read = false;
    int64_t map_off = 0;
    DeviceStore::block_location bad{};
    std::vector<char> buf;
  };

 private:
  unique_fd fd;
  std::string path;
  int64_t length;
  int64_t start;
};
