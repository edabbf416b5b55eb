/*
 * Walks btrfs trees with the BTRFS_IOC_TREE_SEARCH_V2 ioctl and stops at the items a caller wants:
 * a file's extents, the extent tree's records of who holds a disk range, or data checksums. The
 * base iterator owns the descriptor, the search key and one batch of results; a derived
 * constructor narrows the key, and its matches() picks items and keeps their decoded fields. After
 * construction, init() finds the first item and get_next_key() the following ones, until eof_ or a
 * nonzero status_, which stays and turns further steps into no-ops. The checksum iterator can also
 * jump to a disk address.
 */
#include "fsstore/btrfs/btrfs_tree_search.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "runtime/dprintf.h"
#include "runtime/tqunistd.h"
#include "trace/tq_device_store_tp.h"

namespace {

constexpr size_t header_size = sizeof(btrfs_ioctl_search_header);
static_assert(header_size == 32);
static_assert(sizeof(btrfs_ioctl_search_args_v2) == 112);
// The bytes of a file extent item up to its type, and the whole item of a
// regular or preallocated extent.
constexpr uint32_t extent_inline_header = offsetof(btrfs_file_extent_item, disk_bytenr);
constexpr uint32_t extent_full = sizeof(btrfs_file_extent_item);
static_assert(extent_inline_header == 21 && extent_full == 53);

// Super block fields, at their fixed byte offsets.
constexpr size_t sb_magic = 64, sb_sectorsize = 144, sb_nodesize = 148, sb_csum_type = 196;
constexpr char btrfs_magic[] = "_BHRfS_M";

// Item data has no alignment, so the value is copied out. Its bytes are taken in host order, which
// fits btrfs's little-endian fields on a little-endian machine.
template <class T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

int open_noatime(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
  // O_NOATIME needs the file's owner or CAP_FOWNER; the plain open reads the same.
  if (fd < 0 && errno == EPERM) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd;
}

}  // namespace

// ---- the key iterator --------------------------------------------------------

BtrfsKeyIterator::BtrfsKeyIterator(const DeviceStore& store, dm::pool_id pool, dm::dev_id dev)
    : pool_id_(pool), dev_id_(dev), buf_(new uint64_t[search_buf_size / sizeof(uint64_t)]()) {
  args().buf_size = search_buf_size - sizeof(btrfs_ioctl_search_args_v2);
  key().max_offset = ~0ull;
  key().max_transid = ~0ull;
  path_ = dev != 0 ? store.device_path(pool, dev) : store.ds_pool_base(pool);
  fd_.reset(path_.empty() ? -1 : open_noatime(path_));
  if (!fd_.valid()) {
    const int e = path_.empty() ? ENOENT : errno;
    LOG_ERROR("Failed to lookup subvolume %s err %d", path_.c_str(), e);
    status_ = tq::Status::invalid_value;
  }
}

// Starts a scan. The zeroed item count and index look like a used-up batch, which makes
// read_next_keys search at once. begin_offset is not given to the kernel but tested in matches():
// with begin 1 MiB, an extent at 0 of 2 MiB still has to be found.
void BtrfsKeyIterator::init(uint64_t begin_offset) {
  key().min_offset = 0;
  begin_offset_ = begin_offset;
  key().nr_items = 0;
  key_offset_ = 0;
  key_index_ = 0;
  eof_ = false;
  read_next_keys();
}

tq::Status BtrfsKeyIterator::do_tree_search() {
  ++searches_;
  tracepoint(tq_device_store, btrfs_tree_search_start, pool_id_, dev_id_, key().min_objectid, key().min_offset);
  const int rc = tq::ioctl(fd_.get(), BTRFS_IOC_TREE_SEARCH_V2, &args());
  tracepoint(tq_device_store, btrfs_tree_search_end, pool_id_, dev_id_, key().min_objectid, key().min_offset);
  if (rc != 0) {
    const int e = errno;
    LOG_ERROR("ioctl failed for dev %" PRIu64 " err %d", dev_id_, e);
    // The field still holds the requested maximum; zero keeps it from being read as a count of
    // returned items.
    key().nr_items = 0;
    status_ = tq::Status::system_error;
    return status_;
  }
  return tq::Status::ok;
}

// Search bounds are inclusive, so the next search starts one key later. (257, 108, 4096) becomes
// (257, 108, 4097); with offset ~0 it becomes (257, 109, 0), and with type 255 as well, (258, 0,
// 0).
void BtrfsKeyIterator::resume_after(uint64_t objectid, uint32_t type, uint64_t offset) {
  // The next key in btrfs key order (object id, type, offset).
  if (offset != ~0ull) {
    ++offset;
  } else if (type < 255) {
    ++type;
    offset = 0;
  } else {
    ++objectid;
    type = 0;
    offset = 0;
  }
  key().min_objectid = objectid;
  key().min_type = type;
  key().min_offset = offset;
}

void BtrfsKeyIterator::rewind_batch() {
  key_offset_ = 0;
  key_index_ = 0;
}

// Loads the header at key_offset_, false when it or the item behind it would reach past the result
// area. Callers may touch item_data() only after true.
bool BtrfsKeyIterator::load_header() {
  const uint64_t room = args().buf_size;
  if (key_offset_ + header_size > room) return false;
  std::memcpy(&search_header_, result_area() + key_offset_, header_size);
  return key_offset_ + header_size + search_header_.len <= room;
}

// Searches until a batch holds a matching item, the range ends or a call fails. A batch without a
// match leaves key_index_ at its end and search_header_ on its last item, so the next pass resumes
// after that one. With items left in the batch it does nothing.
void BtrfsKeyIterator::read_next_keys() {
  while (status_ == 0 && !eof_ && key_index_ >= batch_items()) {
    // The last key visited (if any) ends the previous batch: start after it.
    if (key_index_ > 0 && key_index_ == batch_items())
      resume_after(search_header_.objectid, search_header_.type, search_header_.offset);
    key().nr_items = ~0u;
    rewind_batch();
    search_header_ = {};
    if (do_tree_search() != 0) return;
    if (batch_items() == 0) {
      eof_ = true;
      return;
    }
    skip_non_matching_keys();
  }
}

void BtrfsKeyIterator::skip_non_matching_keys() {
  while (key_index_ < batch_items()) {
    if (!load_header()) {
      LOG_ERROR("ioctl failed for dev %" PRIu64 " err %d", dev_id_, EOVERFLOW);
      status_ = tq::Status::system_error;
      return;
    }
    if (matches(search_header_, item_data())) return;
    key_offset_ += header_size + search_header_.len;
    ++key_index_;
  }
}

void BtrfsKeyIterator::get_next_key() {
  if (status_ != 0 || eof_) return;
  if (key_index_ < batch_items()) {
    key_offset_ += header_size + search_header_.len;
    ++key_index_;
    skip_non_matching_keys();
  }
  read_next_keys();
}

// Finds a device of the file system by ioctl, then reads the super block from that device
// directly. `out` is written after the last check, so a failure leaves it as it was.
tq::Status BtrfsKeyIterator::btrfs_read_super_block(btrfs_super_info& out) {
  btrfs_ioctl_fs_info_args fs{};
  tracepoint(tq_device_store, btrfs_fs_info_start, pool_id_, dev_id_, uint64_t(BTRFS_IOC_FS_INFO), 0);
  const int fs_rc = tq::ioctl(fd_.get(), BTRFS_IOC_FS_INFO, &fs);
  tracepoint(tq_device_store, btrfs_fs_info_end, pool_id_, dev_id_, uint64_t(BTRFS_IOC_FS_INFO));
  if (fs_rc != 0) {
    const int e = errno;
    LOG_ERROR("ioctl BTRFS_IOC_FS_INFO failed dev %" PRIu64 " err %d", dev_id_, e);
    return tq::Status::system_error;
  }
  std::string device;
  // Device ids can have gaps, for instance after a device was removed, so ids from 0 up are tried
  // and ENODEV moves on. The first device that answers will do, since each carries a super block.
  for (uint64_t id = 0; id <= fs.max_id; ++id) {
    btrfs_ioctl_dev_info_args di{};
    di.devid = id;
    tracepoint(tq_device_store, btrfs_fs_info_start, pool_id_, dev_id_, uint64_t(BTRFS_IOC_DEV_INFO), id);
    const int dev_rc = tq::ioctl(fd_.get(), BTRFS_IOC_DEV_INFO, &di);
    tracepoint(tq_device_store, btrfs_fs_info_end, pool_id_, dev_id_, uint64_t(BTRFS_IOC_DEV_INFO));
    if (dev_rc == 0) {
      device.assign(reinterpret_cast<const char*>(di.path), strnlen(reinterpret_cast<const char*>(di.path),
                                                                     sizeof di.path));
      break;
    }
    if (errno == ENODEV) continue;
    const int e = errno;
    LOG_ERROR("ioctl BTRFS_IOC_DEV_INFO failed dev %" PRIu64 " err %d", dev_id_, e);
    return tq::Status::system_error;
  }
  if (device.empty()) {
    LOG_ERROR("Failed to get device info for dev %" PRIu64, dev_id_);
    return tq::Status::no_device;
  }
  unique_fd dfd(open_noatime(device));
  if (!dfd.valid()) {
    const int e = errno;
    LOG_ERROR("btrfs_read_super_block failed to open device %s err %d", device.c_str(), e);
    return tq::Status::invalid_value;
  }
  std::vector<char> sb(super_size);
  if (tq::pread_exact(dfd.get(), sb.data(), io::range(io::off(super_offset), io::len(super_size))) != 0) {
    LOG_ERROR("Failed to read superblock device %s err %d", device.c_str(), errno);
    return tq::Status::system_error;
  }
  if (std::memcmp(sb.data() + sb_magic, btrfs_magic, 8) != 0) {
    LOG_ERROR("Bad magic in superblock device %s", device.c_str());
    return tq::Status::system_error;
  }
  out.sectorsize = load<uint32_t>(sb.data() + sb_sectorsize);
  out.nodesize = load<uint32_t>(sb.data() + sb_nodesize);
  out.csum_type = load<uint16_t>(sb.data() + sb_csum_type);
  return tq::Status::ok;
}

// ---- file extents ------------------------------------------------------------

BtrfsExtentIterator::BtrfsExtentIterator(const DeviceStore& store, dm::pool_id pool, dm::dev_id dev)
    : BtrfsKeyIterator(store, pool, dev) {
  struct stat st {};
  if (status_ == 0 && dev != 0 && ::fstat(fd_.get(), &st) != 0) {
    const int e = errno;
    LOG_ERROR("fsstat failed for dev %" PRIu64 " err %d", dev, e);
    status_ = tq::Status::invalid_value;
  }
  if (status_ != 0) {
    LOG_ERROR("Failed to initialize BtrfsExtentIterator dev %" PRIu64 " err %d", dev, status_.value());
    return;
  }
  key().tree_id = 0;
  key().min_objectid = BTRFS_FS_TREE_OBJECTID;
  key().max_objectid = BTRFS_LAST_FREE_OBJECTID;
  // The kernel compares object id, type and offset as one key, so a range over several files also
  // returns items of other types; matches() sorts them out.
  key().min_type = key().max_type = BTRFS_EXTENT_DATA_KEY;
  key().min_offset = 0;
  // A file: only its own items. A subvolume's root directory: every file.
  if (dev != 0 && !(st.st_ino == BTRFS_FIRST_FREE_OBJECTID && S_ISDIR(st.st_mode)))
    key().min_objectid = key().max_objectid = st.st_ino;
}

// Decodes the item into extent_ as a side effect, so extent_len() and physical_addr() speak of the
// item last examined.
bool BtrfsExtentIterator::matches(const btrfs_ioctl_search_header& h, const char* data) {
  if (h.type != BTRFS_EXTENT_DATA_KEY || h.len < extent_inline_header) return false;
  extent_ = {};
  std::memcpy(&extent_, data, std::min<uint32_t>(h.len, extent_full));
  // A regular item shorter than its fixed fields is not one we can read.
  if (extent_.type != BTRFS_FILE_EXTENT_INLINE && h.len < extent_full) return false;
  // Ends are exclusive: an extent [0, 64K) is kept for begin 65535 and skipped for begin 65536.
  return h.offset + extent_len() > begin_offset_;
}

uint64_t BtrfsExtentIterator::extent_len() const {
  return extent_.type == BTRFS_FILE_EXTENT_INLINE ? extent_.ram_bytes : extent_.num_bytes;
}

uint64_t BtrfsExtentIterator::physical_addr() const {
  return extent_.type == BTRFS_FILE_EXTENT_INLINE ? ~0ull : uint64_t(extent_.disk_bytenr);
}

bool BtrfsExtentIterator::range_within(const BtrfsExtentIterator& o) const {
  return objectid() == o.objectid() && extent_start() >= o.extent_start() && extent_end() <= o.extent_end();
}

bool BtrfsExtentIterator::ends_before(const BtrfsExtentIterator& o) const {
  return objectid() < o.objectid() || (objectid() == o.objectid() && extent_end() < o.extent_end());
}

// ---- extent tree -------------------------------------------------------------

BtrfsPhysExtentIterator::BtrfsPhysExtentIterator(const DeviceStore& store, dm::pool_id pool)
    : BtrfsKeyIterator(store, pool, 0) {
  if (status_ != 0) {
    LOG_ERROR("Failed to initialize BtrfsPhysExtentIterator pool %u err %d", pool.val_, status_.value());
    return;
  }
  btrfs_super_info sb;
  status_ = btrfs_read_super_block(sb);
  if (status_ != 0) return;
  // Kept for classify(): a metadata item's key offset holds the tree level, not a length.
  nodesize_ = sb.nodesize;
  key().tree_id = BTRFS_EXTENT_TREE_OBJECTID;
  key().min_objectid = 0;
  key().max_objectid = ~0ull;
  key().min_type = BTRFS_EXTENT_ITEM_KEY;
  key().max_type = BTRFS_METADATA_ITEM_KEY;
  key().min_offset = 0;
}

// Reads the first inline reference and tells the extent's length, the root that holds it and
// whether that reference accounts for the whole count. A data extent with refs 3 and count 3 for
// root 257 gives true; with count 2 something else holds it too. Other reference types and items
// too short give an empty result.
BtrfsPhysExtentIterator::ref_info BtrfsPhysExtentIterator::classify(const char* data, uint32_t len, uint32_t type,
                                                                    uint64_t key_offset, uint32_t nodesize) {
  if (len < sizeof(btrfs_extent_item)) return {};
  const auto refs = load<uint64_t>(data + offsetof(btrfs_extent_item, refs));
  const auto flags = load<uint64_t>(data + offsetof(btrfs_extent_item, flags));
  size_t p = sizeof(btrfs_extent_item);
  // A tree block in the older (non-skinny) form keeps its key and level first.
  if (type == BTRFS_EXTENT_ITEM_KEY && (flags & BTRFS_EXTENT_FLAG_TREE_BLOCK)) p += sizeof(btrfs_tree_block_info);
  if (len < p + 1) return {};
  const auto ref_type = uint8_t(data[p]);
  if (ref_type == BTRFS_EXTENT_DATA_REF_KEY) {
    if (len < p + 1 + sizeof(btrfs_extent_data_ref)) return {};
    const char* dr = data + p + 1;
    const auto root = load<uint64_t>(dr + offsetof(btrfs_extent_data_ref, root));
    const auto count = load<uint32_t>(dr + offsetof(btrfs_extent_data_ref, count));
    return {key_offset, root, count == refs};
  }
  if (ref_type == BTRFS_TREE_BLOCK_REF_KEY) {
    if (len < p + 1 + sizeof(uint64_t)) return {};
    return {nodesize, load<uint64_t>(data + p + 1), refs == 1};
  }
  return {};
}

bool BtrfsPhysExtentIterator::matches(const btrfs_ioctl_search_header& h, const char* data) {
  if (h.type != BTRFS_EXTENT_ITEM_KEY && h.type != BTRFS_METADATA_ITEM_KEY) return false;
  ref_ = classify(data, h.len, h.type, h.offset, nodesize_);
  return h.objectid + ref_.length > begin_offset_;
}

// ---- checksums ---------------------------------------------------------------

BtrfsChecksumIterator::BtrfsChecksumIterator(const DeviceStore& store, dm::pool_id pool, dm::dev_id dev,
                                             uint64_t begin_offset)
    : BtrfsKeyIterator(store, pool, dev) {
  if (status_ != 0) return;
  btrfs_super_info sb;
  status_ = btrfs_read_super_block(sb);
  if (status_ != 0) return;
  if (sb.csum_type != BTRFS_CSUM_TYPE_CRC32 || sb.sectorsize == 0) {
    // Only 4-byte CRC-32C checksums are read; any other kind is refused
    // rather than handed out as if it were one.
    LOG_ERROR("checksum type %u (sector size %u) of pool %u is not supported", unsigned(sb.csum_type),
              sb.sectorsize, pool.val_);
    status_ = tq::Status::not_supported;
    return;
  }
  sector_size_ = sb.sectorsize;
  csum_size_ = 4;
  zero_page_csum_ = zero_page_crc;
  key().tree_id = BTRFS_CSUM_TREE_OBJECTID;
  key().min_objectid = key().max_objectid = BTRFS_EXTENT_CSUM_OBJECTID;
  key().min_type = key().max_type = BTRFS_EXTENT_CSUM_KEY;
  current_physical_offset_ = begin_offset;
  key().min_offset = search_start(begin_offset);
}

// Forgets the old batch's address range. Until a match sets it again, [0, 0) holds no address and
// checksum_page() searches anew.
void BtrfsChecksumIterator::read_next_keys() {
  start_physical_offset_ = end_physical_offset_ = 0;
  BtrfsKeyIterator::read_next_keys();
}

// Accepts the first item that ends past the wanted address. With 4096-byte sectors, an item at 1
// MiB of 16 bytes has 4 checksums and ends at 1 MiB + 16 KiB; address 1 MiB + 8 KiB gets index 2.
bool BtrfsChecksumIterator::matches(const btrfs_ioctl_search_header& h, const char* data) {
  if (h.type != BTRFS_EXTENT_CSUM_KEY) return false;
  const uint64_t end = h.offset + sector_size_ * (h.len / csum_size_);
  if (end <= current_physical_offset_) return false;
  if (end_physical_offset_ == 0) set_begin_and_end_offset();
  // False when the item begins past the address, which then has no checksum; the item still counts
  // as a match, so iteration can go on from it.
  covered_ = h.offset <= current_physical_offset_;
  csum_index_ = covered_ ? uint32_t((current_physical_offset_ - h.offset) / sector_size_) : 0;
  return true;
}

// Spans from the first checksum item's start to the last one's end. Gaps between items lie inside,
// so an address in the range may still have no checksum. A local header is used because
// search_header_ must stay on the current item.
void BtrfsChecksumIterator::set_begin_and_end_offset() {
  bool first = true;
  uint64_t off = 0;
  for (uint32_t i = 0; i < batch_items(); ++i) {
    btrfs_ioctl_search_header h;
    if (off + header_size > args().buf_size) break;
    std::memcpy(&h, result_area() + off, header_size);
    if (h.type == BTRFS_EXTENT_CSUM_KEY) {
      if (first) start_physical_offset_ = h.offset;
      first = false;
      end_physical_offset_ = h.offset + sector_size_ * (h.len / csum_size_);
    }
    off += header_size + h.len;
  }
}

const char* BtrfsChecksumIterator::checksum() const {
  if (status_ != 0 || eof_ || key_index_ >= batch_items() || !covered_)
    return nullptr;
  return item_data() + size_t(csum_index_) * csum_size_;
}

const char* BtrfsChecksumIterator::checksum_page(uint64_t addr) {
  csum_index_ = 0;
  covered_ = false;
  if (status_ != 0) return nullptr;
  if (addr < start_physical_offset_ || addr >= end_physical_offset_) {
    // Not in this batch: search anew from 16 MiB below, where an item that
    // covers the address must begin.
    rewind_batch();
    // An empty batch at index 0 makes read_next_keys search, and search from the key set here
    // instead of resuming after the last item.
    key().nr_items = 0;
    current_physical_offset_ = addr;
    key().min_objectid = BTRFS_EXTENT_CSUM_OBJECTID;
    key().min_type = BTRFS_EXTENT_CSUM_KEY;
    key().min_offset = search_start(addr);
    // An earlier lookup past the last checksum may have set it, which would stop this search.
    eof_ = false;
    read_next_keys();
  } else {
    // Items are walked forward, so a lower address starts over in the batch and a higher one goes
    // on from the current item.
    if (addr < current_physical_offset_) rewind_batch();
    current_physical_offset_ = addr;
    skip_non_matching_keys();
  }
  return checksum();
}

bool BtrfsChecksumIterator::is_zero_page(const char* csum) const {
  return csum != nullptr && csum_size_ == sizeof zero_page_csum_ &&
         std::memcmp(csum, &zero_page_csum_, sizeof zero_page_csum_) == 0;
}
