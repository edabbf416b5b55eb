/*
 * Writes a set of records and their LSN to one file so that a crash leaves either the previous
 * file or the new one, and reads such a file back. The writer fills a side file, and sync, rename
 * and directory sync each run only if everything before them succeeded. The reader checks the
 * header against the real file size, then compares LSNs, and only then reads records. Nothing is
 * kept between calls.
 */
#include "target/ts/checkpoint_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/dprintf.h"
#include "runtime/file_descriptor.h"
#include "runtime/tqunistd.h"
#include "target/ts/steps.h"

namespace ts::disk {

namespace {

constexpr uint64_t header_size = 4096;
// 13107 * 80 = 1048560 bytes, the most whole records that fit in 1 MiB (1048576).
constexpr size_t chunk = 13107;  // records per read or write: 1 MiB

// A short write is not continued but reported as -5 (EIO). Success means that all len bytes were
// accepted, not that they are on disk.
tq::Status write_all(int fd, const void* buf, size_t len, uint64_t at) {
  auto [err, n] = tq::try_pwrite(fd, buf, io::range(io::off(at), io::len(len)));
  if (err != 0) return tq::Status(err);
  if (n.to_ulong() != len) return tq::Status(-5);
  return tq::Status();
}

}  // namespace

tq::Status write_checkpoint(const std::string& dir, uint64_t lsn, const std::vector<CheckpointRecord>& recs) {
  const std::string name = dir + "/" + checkpoint_file, next = name + ".next";
  // O_TRUNC drops what an interrupted call left under this name: old bytes past the new end would
  // make the size disagree with the count, and load_checkpoint refuses such a file.
  tq::unique_fd fd(::open(next.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    const int err = errno;
    LOG_ERROR("Failed to open (%s): %s", next.c_str(), std::strerror(err));
    return tq::Status(-err);
  }
  CheckpointHeaderPage head;
  head.init(lsn, recs.size());
  tq::Status st = write_all(fd.get(), &head, sizeof(head), 0);
  at_step("checkpoint.header_written");
  // 30000 records go out as 13107, 13107 and 3786. With no records the header alone is a valid
  // file.
  for (size_t i = 0; st.is_ok() && i < recs.size(); i += chunk) {
    const size_t n = std::min(chunk, recs.size() - i);
    const uint64_t at = header_size + i * sizeof(CheckpointRecord), len = n * sizeof(CheckpointRecord);
    st = write_all(fd.get(), &recs[i], len, at);
    // Writeback starts while the next chunk is written.
    if (st.is_ok()) (void)::sync_file_range(fd.get(), off_t(at), off_t(len), SYNC_FILE_RANGE_WRITE);
  }
  at_step("checkpoint.written");
  // This fsync gives the durability; sync_file_range only starts writeback, so its result can be
  // ignored. It must precede the rename, or a crash could leave the final name on a file with
  // missing records.
  if (st.is_ok()) {
    if (int err = tq::try_fsync(fd.get()); err != 0) st = tq::Status(err);
  }
  at_step("checkpoint.synced");
  if (st.is_ok()) {
    if (int err = tq::rename(next.c_str(), name.c_str()); err != 0) {
      LOG_ERROR("Failed to rename (%s): %s", next.c_str(), std::strerror(-err));
      st = tq::Status(err);
    }
  }
  if (!st.is_ok()) {
    LOG_ERROR("TimestampMap::checkpoint: writing %s failed: %d", next.c_str(), int(st));
    ::unlink(next.c_str());
    return st;
  }
  at_step("checkpoint.renamed");
  // The rename must be durable before the log space it covers is reused.
  tq::unique_fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure from here on leaves the new file under its final name, but the caller still gets an
  // error, since the rename might not outlast a crash.
  if (d.get() < 0) return tq::Status(-errno);
  if (int err = tq::fsync_dir(d.get()); err != 0) return tq::Status(err);
  return tq::Status();
}

std::pair<tq::Status, LoadedCheckpoint> load_checkpoint(const std::string& dir, uint64_t levels_lsn,
                                                        uint64_t max_entries) {
  const std::string name = dir + "/" + checkpoint_file;
  LoadedCheckpoint out;
  tq::unique_fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return {tq::Status(), std::move(out)};
    LOG_ERROR("TimestampMap::%s: can't open checkpoint %s: %d(%s)", "init", name.c_str(), err, std::strerror(err));
    return {tq::Status(-err), std::move(out)};
  }
  std::vector<uint8_t> head(header_size);
  const ssize_t got = ::pread(fd.get(), head.data(), head.size(), 0);
  // A file under 4096 bytes ends here with -1, as a short read sets no errno.
  if (got != ssize_t(head.size())) {
    const int err = got < 0 ? errno : 0;
    LOG_ERROR("TimestampMap::%s: can't read checkpoint header: %d(%s)", "init", err, std::strerror(err));
    return {tq::Status(err != 0 ? -err : -1), std::move(out)};
  }
  struct stat sb;
  if (tq::fstat(fd.get(), &sb) != 0) {
    const int err = errno;
    LOG_ERROR("TimestampMap::%s: can't stat checkpoint: %d(%s)", "init", err, std::strerror(err));
    return {tq::Status(-err), std::move(out)};
  }
  CheckpointHeader h;
  std::memcpy(&h, head.data(), sizeof(h));
  if (std::memcmp(h.magic_, "TCH", 4) != 0) {
    LOG_ERROR("TimestampMap::%s: bad checkpoint magic %.4s", "init", h.magic_);
    return {tq::Status(-22), std::move(out)};
  }
  if (h.version_ != 4 && h.version_ != 5) {
    LOG_ERROR("TimestampMap::%s: unsupported checkpoint version %d, min %d current %d", "init", int(h.version_), 4, 5);
    return {tq::Status(-22), std::move(out)};
  }
  const uint64_t size = uint64_t(sb.st_size);
  // The division bounds the count first, so the product cannot wrap. A file of 4336 bytes passes
  // the first test with up to 54 records, and the second only with 3 (4096 + 3 * 80).
  if (h.num_entries_ > (size / sizeof(CheckpointRecord)) || size != header_size + h.num_entries_ * 80) {
    LOG_ERROR("TimestampMap::%s: file size %ld does not match number of entries, expected %ld", "init", long(size),
              long(header_size + std::min<uint64_t>(h.num_entries_, uint64_t(1) << 56) * 80));
    return {tq::Status(-22), std::move(out)};
  }
  if (h.num_entries_ > max_entries) {
    LOG_ERROR("TimestampMap::%s: checkpoint of %lu entries exceeds %lu", "init", (unsigned long)h.num_entries_,
              (unsigned long)max_entries);
    return {tq::Status(-22), std::move(out)};
  }
  // Equal LSNs count as covered too. The header checks came first, so a malformed file is an error
  // even when the levels are newer.
  if (!(h.lsn_ > levels_lsn)) return {tq::Status(), std::move(out)};  // the levels hold it all
  LOG_INFO("TimestampMap::%s %ld entries", h.version_ == 4 ? "restore_checkpoint_v4" : "restore_checkpoint",
           long(h.num_entries_));
  out.found = true;
  out.lsn = h.lsn_;
  out.recs.reserve(h.num_entries_);
  std::vector<CheckpointRecord> buf(chunk);
  for (uint64_t i = 0; i < h.num_entries_; i += chunk) {
    const size_t n = size_t(std::min<uint64_t>(chunk, h.num_entries_ - i));
    const int st = tq::pread_exact(fd.get(), buf.data(),
                                   io::range(io::off(header_size + i * 80), io::len(n * sizeof(CheckpointRecord))));
    if (st != 0) {
      LOG_ERROR("TimestampMap::%s: read failed: %d(%s)", "restore_checkpoint", st, std::strerror(EIO));
      // A fresh result, so that an error never comes with found set or with records of earlier
      // chunks.
      return {tq::Status(st), LoadedCheckpoint{}};
    }
    for (size_t k = 0; k < n; ++k) {
      CheckpointRecord r = buf[k];
      // Skipped before the node count is checked, so recs may hold fewer than num_entries_
      // records.
      if (r.v_.ts_.time_ == 0) continue;
      r.bl_.pad_ = 0;
      // Version 4 caps the node count where version 5 refuses it. The cap must precede the fill,
      // which starts at the count: 2 fills slots 2 to 4, while 9 becomes 5 and fills none.
      if (h.version_ == 4) {
        r.v_.ts_.invalid_ = 0;
        r.v_.checkpoint_id_ = 0;
        r.v_.pad_ = 0;
        r.v_.num_nodes_ = std::min<uint8_t>(r.v_.num_nodes_, max_stable_nodes);
        for (uint32_t s = r.v_.num_nodes_; s < max_stable_nodes; ++s) r.v_.stable_nodes_[s] = net::node_id(~0u);
      } else if (r.v_.num_nodes_ > max_stable_nodes) {
        LOG_ERROR("TimestampMap::%s: entry %lu lists %d nodes", "restore_checkpoint", (unsigned long)(i + k),
                  int(r.v_.num_nodes_));
        return {tq::Status(-22), LoadedCheckpoint{}};
      }
      out.recs.push_back(r);
    }
  }
  return {tq::Status(), std::move(out)};
}

}  // namespace ts::disk
