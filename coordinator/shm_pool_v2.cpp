// Upgrade of a pool left in format 2: read the old object, check every live
// record, copy the live writes with their data into a new format-3 object
// under a temporary name, and rename it over the old one.
#include "coordinator/shm_pool_v2.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "coordinator/shm_pool.h"
#include "runtime/dprintf.h"
#include "runtime/thread_ids.h"
#include "runtime/tq_assert.h"

namespace shm {

namespace v2 {

namespace {
constexpr const char* scan_name = "int shm::v2::buf_pool::log_scan()";
}

buf_pool::~buf_pool() {
  if (map_ != nullptr) ::munmap(map_, map_size_);
  if (fd_ >= 0) ::close(fd_);
}

// Each step relies on the one before: the magic and both sizes are checked before the geometry is
// computed from them, the geometry before the object is mapped, and the mapping exists before
// log_scan reads records. The result is 0, a negated errno or the code of the failed check; the
// destructor releases whatever was obtained by then.
int buf_pool::init(uint8_t /*version*/, const runtime_config& /*rt_conf*/, const char* name, bool /*remove_previous*/,
                   bool /*debug*/) {
  // The old object is only read: it stays exactly as it was whatever
  // happens to the upgrade.
  fd_ = name[0] == '/' ? ::open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : ::shm_open(name, O_RDONLY, 0600);
  if (fd_ < 0) {
    const int e = errno;
    LOG_ERROR("buf_pool::init(): can't open shared memory: %d(%s)", e, strerror(e));
    return -e;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int e = errno;
    LOG_ERROR("buf_pool::init(): fstat() failed: %d(%s)", e, strerror(e));
    return -e;
  }
  if (::pread(fd_, &hdr_, sizeof(hdr_), 0) < 0) {
    const int e = errno;
    LOG_ERROR("buf_pool::init(): can't read the header: %d(%s)", e, strerror(e));
    return -e;
  }
  if (std::memcmp(hdr_.magic_, layout::version_str, sizeof(layout::version_str)) != 0) {
    LOG_ERROR("buf_pool::init(): log_hdr magic failed: %u", unsigned(uint8_t(hdr_.magic_[layout::version_slot])));
    return tq::Status::invalid_value;
  }
  if (hdr_.log_size_ == 0) {
    LOG_ERROR("buf_pool::init(): invalid log size: %ld", long(hdr_.log_size_));
    return tq::Status::invalid_value;
  }
  if (hdr_.data_size_ == 0) {
    LOG_ERROR("buf_pool::init(): invalid data size: %ld", long(hdr_.data_size_));
    return tq::Status::invalid_value;
  }
  const layout::geometry g{hdr_.log_size_, hdr_.data_size_};
  // The overflow test runs first, so object_size() is compared only when it has not wrapped.
  // Reading a mapping beyond the end of its file raises SIGBUS, hence the check before the
  // mapping.
  if (g.size_overflows() || uint64_t(st.st_size) != g.object_size()) {
    LOG_ERROR("buf_pool::init(): shared memory size %ld does not match log header [%ld %ld]", long(st.st_size),
              long(hdr_.log_size_), long(hdr_.data_size_));
    return tq::Status::invalid_value;
  }
  // Page offsets are 32-bit: a larger data area cannot be addressed.
  if (g.pages() > layout::max_pages) {
    LOG_ERROR("buf_pool::init(): old data area of %lu pages exceeds %lu pages", g.pages(), layout::max_pages);
    return tq::Status::invalid_value;
  }
  map_ = ::mmap(nullptr, g.object_size(), PROT_READ, MAP_SHARED, fd_, 0);
  if (map_ == MAP_FAILED) {
    map_ = nullptr;
    const int e = errno;
    LOG_ERROR("buf_pool::init(): mmap() failed: %d(%s)", e, strerror(e));
    return -e;
  }
  map_size_ = g.object_size();
  // The object is laid out as header, log, data. With a log of 8192 bytes the two segments are
  // 4096 bytes each, at log_ and log_ + 4096, and data_ is log_ + 8192.
  log_ = static_cast<const char*>(map_) + layout::header_size;
  data_ = log_ + hdr_.log_size_;
  seg_size_ = hdr_.log_size_ / num_segments_;
  num_pages_ = g.pages();
  return log_scan();
}

// Walks the current segment from behind its 4-byte header, whose value counts the used bytes with
// the header included. A record of two blocks takes 72 + 2 * 8 = 88 bytes, so a segment holding
// just that one has used = 92 and the walk goes from 4 to 92. A value of 4 or less means no
// records. The first bad record fails the whole scan.
int buf_pool::log_scan() {
  const uint32_t seg = hdr_.curr_seg_;
  if (seg >= num_segments_ || seg_size_ < seg_header_size) {
    LOG_ERROR("%s: current segment %u of %lu bytes is not usable", scan_name, seg, seg_size_);
    return tq::Status::invalid_value;
  }
  const char* base = log_ + uint64_t(seg) * seg_size_;
  uint32_t used = 0;
  std::memcpy(&used, base, sizeof(used));
  for (uint64_t pos = seg_header_size; pos < used;) {
    // A used value larger than the segment is caught here. Testing pos first keeps the unsigned
    // subtraction from wrapping.
    if (pos >= seg_size_ || seg_size_ - pos < record_fixed_size) {
      LOG_ERROR("%s: segment %d overflow", scan_name, int(seg));
      return -7;
    }
    log_write_record rec;
    std::memcpy(static_cast<record_head*>(&rec), base + pos, record_fixed_size);
    // The count is widened before the multiplication: in 32 bits, 536,870,912 blocks times 8 would
    // wrap to 0 and the record would seem to fit.
    const uint64_t end = pos + record_fixed_size + 8 * uint64_t(rec.num_blocks_);
    const uint64_t at = uint64_t(seg) * seg_size_ + pos;
    const log_record_type t = rec.type_;
    if (t != log_record_type::write && t != log_record_type::freed_write && t != log_record_type::completed_write) {
      LOG_ERROR("%s: unexpected record type %d at %ld", scan_name, int(t), long(at));
      return tq::Status::invalid_value;
    }
    if (end > seg_size_) {
      LOG_ERROR("%s: segment %d overflow", scan_name, int(seg));
      return -7;
    }
    // Completed writes need no copy, so they are stepped over, but only after their length has
    // been checked, since it locates the next record.
    if (t != log_record_type::completed_write) {
      // A live record must describe between 1 and 65,535 blocks, the range
      // a format-3 record can hold.
      if (rec.num_blocks_ == 0 || rec.num_blocks_ > UINT16_MAX) {
        LOG_ERROR("%s: record at %ld has %u blocks", scan_name, long(at), rec.num_blocks_);
        return tq::Status::invalid_value;
      }
      rec.pages_.resize(rec.num_blocks_);
      std::memcpy(rec.pages_.data(), base + pos + record_fixed_size, 8 * uint64_t(rec.num_blocks_));
      // The first entry decides the kind and the others must agree. A page offset must be a
      // multiple of the page size below the end of the data area: with 10 pages of 4096 bytes,
      // 36864 passes and 40960 does not.
      const bool discard = rec.pages_[0].offset_ == page_offset::discard;
      for (const page_offset& p : rec.pages_) {
        const bool ok = discard ? p.offset_ == page_offset::discard
                                : p.offset_ != page_offset::discard && p.offset_ % layout::page_size == 0 &&
                                      p.offset_ / layout::page_size < num_pages_;
        if (!ok) {
          LOG_ERROR("%s: record at %ld has page offset %u outside the data area or mixed with discards", scan_name,
                    long(at), p.offset_);
          return tq::Status::invalid_value;
        }
      }
      // Counts just the pages log_copy_replay will take from the new free list; freed writes and
      // discards take none. upgrade compares this sum with the new pool's capacity.
      if (t == log_record_type::write && !discard) live_pages_ += rec.num_blocks_;
      rec.log_offset = at;
      live_.push_back(std::move(rec));
    }
    pos = end;
  }
  return 0;
}

void buf_pool::log_replay(net::node_id node, const replay_fn& fn) const {
  for (const log_write_record& rec : live_)
    if (node == net::node_id::none() || rec.ts_.node_ == node) (void)fn(rec);
}

}  // namespace v2

namespace {

// Both names address one folder: beside the file for a path, the
// shared-memory folder for an object name.
std::string object_path(const std::string& name) { return name[0] == '/' ? name : "/dev/shm/" + name; }

}  // namespace

// Replaces the old record's list of offsets by page records, each naming the owning uid and the
// block's index within the write. It relies on the checks made by log_scan and upgrade: what they
// rule out is asserted here, not reported.
bool buf_pool::log_copy_replay(const v2::buf_pool& from, const v2::log_write_record& rec) {
  const uint64_t uid = next_uid.fetch_add(1, std::memory_order_relaxed);
  // Records go out in index order (uid 1 in record 0), so the new log
  // keeps the old one's order.
  TQ_ASSERT(uid >= 1 && uid - 1 < num_records_);
  log_write_record* out = record_mem_ + (uid - 1);
  const bool discard = rec.is_discard();
  // A freed write keeps its block count but has no pages to carry over, and a discard's entries
  // are markers rather than offsets, so neither may reach from.page().
  if (!discard && rec.type_ != v2::log_record_type::freed_write) {
    for (uint32_t i = 0; i < rec.num_blocks_; ++i) {
      TQ_ASSERT(!free_list_.empty());
      char* page = free_list_.back();
      free_list_.pop_back();
      page_record& pr = page_record_mem_[page_index(page)];
      pr.uid = uid;
      pr.block_offset = uint16_t(i);
      pr.pad = 0;
      pr.checksum = rec.pages_[i].checksum_;
      std::memcpy(page, from.page(rec.pages_[i].offset_), layout::page_size);
    }
    set_free_count();
  }
  out->uid = uid;
  out->version = rec.ts_.version_;
  out->time = rec.ts_.time_;
  out->node = rec.ts_.node_;
  out->type = log_record_type::invalid;
  out->pad = 0;
  out->num_blocks = uint16_t(rec.num_blocks_);
  out->dev = rec.dev_;
  out->offset = rec.offset_;
  // The discard test comes first because the old format marks a discard through its page entries,
  // under a type of write or freed_write.
  if (discard) {
    out->type = log_record_type::discard;
  } else if (rec.type_ == v2::log_record_type::write) {
    out->type = log_record_type::write;
  } else {
    TQ_ASSERT(rec.type_ == v2::log_record_type::freed_write);
    out->type = log_record_type::freed_write;
  }
  return true;
}

// The order is read, size, create, copy, rename. The real name refers to the old object until the
// last step, so a failure at an earlier one leaves the old pool in place.
int buf_pool::upgrade(int prev_version, const runtime_config& rt_conf, const char* name, bool debug) {
  const std::string tmp = std::string(name) + ".new";
  v2::buf_pool old;
  if (int r = old.init(uint8_t(prev_version), rt_conf, name, false, debug); r != 0) {
    LOG_ERROR("failed to initialize old pool during upgrade: %d", r);
    return r;
  }
  runtime_config conf = rt_conf;
  conf.shm_data_size = std::max(old.data_size(), rt_conf.shm_data_size);
  conf.shm_log_size = std::max(old.log_size(), rt_conf.shm_log_size);
  // The copy must fit before anything is created.
  const layout::geometry g{conf.shm_log_size, conf.shm_data_size};
  const uint64_t kept = max_records_per_thread * tq::thread::max_id();
  // Records set aside per thread are not available to the copy. The comparison keeps the
  // subtraction from wrapping: 1000 records with 1200 set aside give a budget of 0, not a huge
  // number.
  const uint64_t budget = g.records() > kept ? g.records() - kept : 0;
  if (old.live_pages() > g.pages() || old.live_records() > budget) {
    LOG_ERROR("failed to initialize new pool during upgrade: %lu records of %lu pages do not fit %lu records of %lu "
              "pages",
              old.live_records(), old.live_pages(), budget, g.pages());
    return tq::Status::invalid_value;
  }
  buf_pool fresh;
  if (int r = fresh.init(layout::current_version, conf, tmp.c_str(), true, debug); r != 0) {
    LOG_ERROR("failed to initialize new pool during upgrade: %d", r);
    return r;
  }
  old.log_replay(net::node_id::none(), [&](const v2::log_write_record& rec) { return fresh.log_copy_replay(old, rec); });
  // The copy's mapping is not kept: the pool is opened again from its name.
  fresh.clear_and_unmap();
  const std::string from = object_path(tmp), to = object_path(name);
  // rename replaces the target in one step, so whoever opens the name gets either the old object
  // or the finished copy.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int e = errno;
    LOG_ERROR("failed to rename new pool %s to %s: %d(%s)", tmp.c_str(), name, e, strerror(e));
    tq::ignore(tq::sys_status(::unlink(from.c_str())), "a left-over copy is replaced by the next upgrade");
    return tq::Status::invalid_value;
  }
  return 0;
}

}  // namespace shm
