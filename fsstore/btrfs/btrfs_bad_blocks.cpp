#include "fsstore/btrfs/btrfs_bad_blocks.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/blocking_guard.h"
#include "runtime/dprintf.h"
#include "trace/tq_device_store_tp.h"

namespace {

constexpr size_t fiemap_bytes = sizeof(fiemap) + Btrfs_bad_block_list::extent_batch * sizeof(fiemap_extent);
static_assert(fiemap_bytes == 22432);

}  // namespace

Btrfs_bad_block_list::Btrfs_bad_block_list(unique_fd& f, std::string p, off_t len, off_t s)
    : fd(std::move(f)), path(std::move(p)), length(len), start(s) {}

DeviceStore::bad_block_list::iterator Btrfs_bad_block_list::begin() {
  return iterator(std::make_unique<Btrfs_iter_impl>(*this, false));
}

DeviceStore::bad_block_list::iterator Btrfs_bad_block_list::end() {
  return iterator(std::make_unique<Btrfs_iter_impl>(*this, true));
}

Btrfs_bad_block_list::Btrfs_iter_impl::Btrfs_iter_impl(Btrfs_bad_block_list& s, bool at_end)
    : store(s), fiebuf(new uint64_t[(fiemap_bytes + 7) / 8]()) {
  if (at_end || store.start >= store.length || store.start < 0) return;
  if (!read_extent_map(uint64_t(store.start))) return;
  // The first extent may begin before the start asked for.
  ex_off = std::max<uint64_t>(current().fe_logical, uint64_t(store.start));
  boundary = ex_off + read_bound;
  bad.logical = ex_off;
}

bool Btrfs_bad_block_list::Btrfs_iter_impl::operator==(const iter_impl& o) const {
  return more_extents == static_cast<const Btrfs_iter_impl&>(o).more_extents;
}

bool Btrfs_bad_block_list::Btrfs_iter_impl::read_extent_map(uint64_t from) {
  std::memset(fiebuf.get(), 0, fiemap_bytes);
  fiemap* fm = map();
  fm->fm_start = from;
  fm->fm_length = uint64_t(store.length) - from;
  fm->fm_flags = 0;
  fm->fm_extent_count = extent_batch;
  int rc;
  {
    tq::blocking_guard g;
    rc = ::ioctl(store.fd.get(), FS_IOC_FIEMAP, fm);
  }
  ex_index = 0;
  if (rc == 0) {
    tracepoint(tq_device_store, read_extent_map, store.path.c_str(), fm->fm_start, fm->fm_length, fm->fm_mapped_extents,
               fm->fm_flags);
  }
  if (rc != 0) {
    const int e = errno;
    LOG_WARN("%s: ioctl(FS_IOC_FIEMAP) on %s failed (%s)", "read_extent_map", store.path.c_str(), strerror(e));
    LOG_WARN("%s: fm_start %llu fm_length %llu extent_count %u", "read_extent_map",
             (unsigned long long)fm->fm_start, (unsigned long long)fm->fm_length, fm->fm_extent_count);
    more_extents = false;
    return false;
  }
  if (fm->fm_mapped_extents == 0) {
    LOG_WARN("%s: ioctl(FS_IOC_FIEMAP on %s returned no entries", "read_extent_map", store.path.c_str());
    more_extents = false;
    return false;
  }
  const fiemap_extent& last = fm->fm_extents[fm->fm_mapped_extents - 1];
  last_extent_read = (last.fe_flags & FIEMAP_EXTENT_LAST) != 0;
  map_off = int64_t(last.fe_logical + last.fe_length);
  more_extents = true;
  return true;
}

bool Btrfs_bad_block_list::Btrfs_iter_impl::extent_error() {
  const fiemap_extent& ex = current();
  const uint64_t stop = std::min<uint64_t>(boundary, ex.fe_logical + ex.fe_length);
  if (buf.empty()) buf.resize(read_size);
  while (ex_off < stop) {
    const size_t want = size_t(std::min<uint64_t>(read_size, stop - ex_off));
    ssize_t n;
    {
      tq::blocking_guard g;
      n = ::pread(store.fd.get(), buf.data(), want, off_t(ex_off));
    }
    if (n < 0 || (n == 0 && want > 0)) {
      const int e = n < 0 ? errno : EIO;
      if (e != EIO) {
        LOG_WARN("%s: pread on %s returned %d", "extent_error", store.path.c_str(), e);
        more_extents = false;
      }
      tracepoint(tq_device_store, extent_error, store.path.c_str(), ex_off, ssize_t(-1));
      bad = {ex_off, ex_off + (ex.fe_physical - ex.fe_logical), bad_block_size};
      ex_off += bad_block_size;
      return true;
    }
    ex_off += uint64_t(n);
  }
  return false;
}

void Btrfs_bad_block_list::Btrfs_iter_impl::extent_bookkeeping() {
  if (!more_extents) return;
  const fiemap_extent& ex = current();
  if (ex_off < ex.fe_logical + ex.fe_length) return;
  if (ex_index + 1 < map()->fm_mapped_extents) {
    ++ex_index;
  } else if (last_extent_read || map_off >= store.length) {
    more_extents = false;
    return;
  } else if (!read_extent_map(uint64_t(map_off))) {
    return;
  }
  ex_off = current().fe_logical;
  boundary = ex_off + read_bound;
}

void Btrfs_bad_block_list::Btrfs_iter_impl::next() {
  // A step without a damaged block tells how far the scan has come, so that
  // a caller's progress never goes back to an earlier block (or to 0).
  if (!step()) bad = {ex_off, 0, 0};
}

bool Btrfs_bad_block_list::Btrfs_iter_impl::step() {
  bad.length = 0;
  if (!more_extents) {
    if (ex_off >= boundary) boundary = ex_off + read_bound;
    return false;
  }
  // One step reads on through small extents, but never more than one
  // window's worth in all, so that callers can interleave other work.
  uint64_t read_in_step = 0;
  while (more_extents) {
    const uint64_t from = ex_off;
    const bool failed = extent_error();
    read_in_step += ex_off - from;
    if (failed) {
      extent_bookkeeping();
      return true;
    }
    if (ex_off >= boundary) {
      boundary = ex_off + read_bound;
      extent_bookkeeping();
      return false;
    }
    extent_bookkeeping();
    if (read_in_step >= read_bound) return false;
  }
  return false;
}
