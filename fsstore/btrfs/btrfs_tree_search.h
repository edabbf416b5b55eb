// Iterators over btrfs metadata read with the tree-search ioctl
// (BTRFS_IOC_TREE_SEARCH_V2): the file extent items of a replica file or a
// whole subvolume, the extent items of a pool's file system, and the
// file system's own per-block data checksums. Each iterator owns one 1 MiB
// search buffer and the descriptor it searches through; it refills the
// buffer from the last key it visited when its items are used up.
//
// An iterator belongs to the one thread that made it and holds no lock; its
// calls block (each ioctl inside tq::ioctl's blocking guard). Failures are
// kept in status() (first failure wins, logged at ERROR); a caller tests
// status() before use and stops on a non-zero one.
#pragma once

#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>

#include <cstdint>
#include <memory>
#include <string>

#include "fsstore/device_store.h"
#include "runtime/file_descriptor.h"
#include "runtime/status.h"

// The fields of the primary super block this code reads.
struct btrfs_super_info {
  uint32_t sectorsize = 0;
  uint32_t nodesize = 0;
  uint16_t csum_type = 0;
};

class BtrfsKeyIterator {
 public:
  // Size of the search buffer, header and key included.
  static constexpr size_t search_buf_size = 1 << 20;
  // Where the primary super block lies on each device, and its length.
  static constexpr uint64_t super_offset = 65536;
  static constexpr size_t super_size = 4096;

  // Opens device_path(pool, dev) of the store, or the pool directory when
  // dev is 0, O_RDONLY|O_NOATIME: -22 in status() when it cannot.
  BtrfsKeyIterator(const DeviceStore& store, dm::pool_id pool, dm::dev_id dev);
  virtual ~BtrfsKeyIterator() = default;
  BtrfsKeyIterator(const BtrfsKeyIterator&) = delete;
  BtrfsKeyIterator& operator=(const BtrfsKeyIterator&) = delete;

  virtual tq::Status status() const { return status_; }
  // True once a search returned no items.
  virtual bool eof() const { return eof_; }

  // Starts the walk: items ending at or before `begin_offset` are skipped.
  void init(uint64_t begin_offset);
  // The next matching item, searching again when the batch is used up.
  BtrfsKeyIterator& operator++() {
    get_next_key();
    return *this;
  }

  // The current item's key.
  uint64_t offset() const { return header().offset; }
  uint64_t objectid() const { return header().objectid; }
  uint32_t type() const { return header().type; }
  // Tree searches made so far.
  uint64_t searches() const { return searches_; }

  // The device holding the file system, read through BTRFS_IOC_FS_INFO and
  // BTRFS_IOC_DEV_INFO, and its primary super block: 0, -1, -19 or -22.
  tq::Status btrfs_read_super_block(btrfs_super_info& out);

 protected:
  // Searches while the batch holds no matching item left (not after a
  // failure or the end).
  virtual void read_next_keys();
  // Walks from the current item to the first one that matches.
  virtual void skip_non_matching_keys();
  // True when the item (header and its data) is one this kind hands out;
  // called with the current position on that item.
  virtual bool matches(const btrfs_ioctl_search_header& h, const char* data) = 0;

  void get_next_key();
  // One BTRFS_IOC_TREE_SEARCH_V2 into the buffer: 0, or -1 after the log line.
  tq::Status do_tree_search();
  // The search key resumes after the given key.
  void resume_after(uint64_t objectid, uint32_t type, uint64_t offset);
  // The cursor back to the first item of the batch.
  void rewind_batch();

  btrfs_ioctl_search_args_v2& args() { return *reinterpret_cast<btrfs_ioctl_search_args_v2*>(buf_.get()); }
  btrfs_ioctl_search_key& key() { return args().key; }
  uint32_t batch_items() const { return reinterpret_cast<const btrfs_ioctl_search_args_v2*>(buf_.get())->key.nr_items; }
  const char* result_area() const { return reinterpret_cast<const char*>(buf_.get()) + sizeof(btrfs_ioctl_search_args_v2); }
  const btrfs_ioctl_search_header& header() const { return search_header_; }
  const char* item_data() const { return result_area() + key_offset_ + sizeof(btrfs_ioctl_search_header); }
  // Loads the header of the item at the cursor; false when it does not fit
  // the result area (a malformed batch, which ends the walk with -1).
  bool load_header();

  dm::pool_id pool_id_;
  dm::dev_id dev_id_;
  unique_fd fd_;
  std::string path_;
  btrfs_ioctl_search_header search_header_{};
  tq::Status status_ = tq::Status::ok;
  uint64_t key_offset_ = 0;
  uint32_t key_index_ = 0;
  bool eof_ = false;
  uint64_t begin_offset_ = 0;
  uint64_t searches_ = 0;
  // Kept in 64-bit words so the ioctl's structures are aligned.
  std::unique_ptr<uint64_t[]> buf_;
};

// The file extent items (EXTENT_DATA) of one replica file, or of every file
// of a subvolume when opened on its root directory (inode 256).
class BtrfsExtentIterator : public BtrfsKeyIterator {
 public:
  BtrfsExtentIterator(const DeviceStore& store, dm::pool_id pool, dm::dev_id dev);

  // The bytes of the file the item covers.
  uint64_t extent_len() const;
  uint64_t generation() const { return extent_.generation; }
  // The item's disk byte number: 0 for a hole. An inline extent has no
  // disk address; it answers all ones so that it always counts as data.
  uint64_t physical_addr() const;
  uint8_t extent_type() const { return extent_.type; }
  uint64_t extent_start() const { return offset(); }
  uint64_t extent_end() const { return extent_start() + extent_len(); }
  // Lies inside `o`'s extent: same file, starts at or after, ends at or
  // before it.
  bool range_within(const BtrfsExtentIterator& o) const;
  // Ends before `o`'s extent: a lower file, or the same file and a smaller end.
  bool ends_before(const BtrfsExtentIterator& o) const;

 protected:
  bool matches(const btrfs_ioctl_search_header& h, const char* data) override;

 private:
  btrfs_file_extent_item extent_{};
};

// The extent tree of a pool's file system: data and metadata extents with
// their first inline back reference.
class BtrfsPhysExtentIterator : public BtrfsKeyIterator {
 public:
  BtrfsPhysExtentIterator(const DeviceStore& store, dm::pool_id pool);

  // What the first inline reference of an extent item says.
  struct ref_info {
    uint64_t length = 0;  // bytes of the extent (0 for a reference kind not counted)
    uint64_t root = 0;    // the tree that owns it (0 when not known)
    bool exclusive = false;
  };
  // Classifies an extent item's data (`len` bytes) of the given key type
  // and offset.
  static ref_info classify(const char* data, uint32_t len, uint32_t type, uint64_t key_offset, uint32_t nodesize);

  uint64_t physical_extent_len() const { return ref_.length; }
  uint64_t btrfs_extent_rootid() const { return ref_.root; }
  bool is_exclusive() const { return ref_.exclusive; }
  uint32_t nodesize() const { return nodesize_; }

 protected:
  bool matches(const btrfs_ioctl_search_header& h, const char* data) override;

 private:
  uint32_t nodesize_ = 0;
  ref_info ref_{};
};

// The file system's CRC-32C checksums of its data blocks, looked up by
// logical (file-system) address.
class BtrfsChecksumIterator : public BtrfsKeyIterator, public BlockChecksumIterator {
 public:
  // The CRC-32C btrfs stores for a 4096-byte block of zeros.
  static constexpr uint32_t zero_page_crc = 2566472073u;

  BtrfsChecksumIterator(const DeviceStore& store, dm::pool_id pool, dm::dev_id dev, uint64_t begin_offset);

  const char* checksum() const override;
  // The stored checksum of the block at `addr`, or null when no checksum
  // item covers it.
  const char* checksum_page(uint64_t addr) override;
  bool is_zero_page(const char* csum) const override;
  uint32_t csum_size() const override { return csum_size_; }
  tq::Status status() const override { return BtrfsKeyIterator::status(); }
  bool eof() const override { return BtrfsKeyIterator::eof(); }
  uint64_t sector_size() const { return sector_size_; }

 protected:
  void read_next_keys() override;
  bool matches(const btrfs_ioctl_search_header& h, const char* data) override;

 private:
  // The address range the checksum items of the batch cover.
  void set_begin_and_end_offset();
  // The search key's start for an address: 16 MiB below it, or 0.
  static uint64_t search_start(uint64_t addr) { return addr > (16u << 20) ? addr - (16u << 20) : 0; }

  uint32_t csum_index_ = 0;
  uint64_t start_physical_offset_ = 0, end_physical_offset_ = 0;
  uint64_t current_physical_offset_ = 0;
  uint64_t sector_size_ = 4096;
  uint32_t csum_size_ = 4;
  uint32_t zero_page_csum_ = 0;
  // The current item covers the address last asked for.
  bool covered_ = false;
};
