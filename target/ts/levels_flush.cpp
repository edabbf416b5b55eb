// The disk half of a flush to level 1: the target level's ".next" file
// written from the previous map's sorted records and the target's file,
// then renamed in place (directory synced) and installed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/dprintf.h"
#include "runtime/file_descriptor.h"
#include "runtime/node_error.h"
#include "runtime/tq_assert.h"
#include "runtime/tqunistd.h"
#include "target/ts/level_merge.h"
#include "target/ts/levels.h"
#include "target/ts/steps.h"

namespace ts {

int DiskLevels::rename_into(const std::string& from, int l) const {
  if (int err = tq::rename(from.c_str(), level(l).name_.c_str()); err != 0) return err;
  tq::unique_fd dir(::open(base_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return -errno;
  return tq::fsync_dir(dir.get());
}

tq::Status DiskLevels::reset_level(int l) {
  disk_level& lv = level(l);
  if (::unlink(lv.name_.c_str()) != 0 && errno != ENOENT) return tq::Status(-errno);
  auto [st, fh] = disk::FileHandle::open(lv.name_, max_locator_size_, ds_);
  if (!st.is_ok()) return st;
  lv.fh_ = std::move(fh);
  return tq::Status();
}

namespace {

class DiskFlush final : public Levels::Flush {
 public:
  DiskFlush(DiskLevels& levels, int target, bool invalid_ok, std::shared_ptr<disk::FileHandle> input, lsn_t lsn)
      : levels_(levels), target_(target), invalid_ok_(invalid_ok), input_(std::move(input)), lsn_(lsn) {}

  ~DiskFlush() override {
    // Not placed: the half-written or unused ".next" goes; the levels stay.
    if (out_) ::unlink(levels_.level(target_).next_.c_str());
  }

  int target() const override { return target_; }
  uint64_t tombstones_written() const override { return result_.invalid_; }

  bool merge(const std::vector<disk::TimestampRecord>& sorted, const std::unordered_set<dm::dev_id>* devs) override {
    out_ = std::make_unique<disk::OutIterator>(levels_.host(), lsn_, levels_.level(target_).next_);
    if (out_->fd() < 0) {
      LOG_ERROR("flush_to_l1: can't create %s: %s", levels_.level(target_).next_.c_str(), std::strerror(errno));
      tq::report_node_error(tq::node_err_metadata, "timestamps", "flush_to_l1", __LINE__, tq::node_alert_invalid);
      out_.reset();
      return false;
    }
    disk::MergeInput mem(sorted);
    disk::MergeInput file{std::shared_ptr<const disk::FileHandle>(input_)};
    result_ = disk::merge_two(mem, file, *out_, invalid_ok_, devs);
    out_->finalize();
    auto& st = levels_.level(target_).stats_;
    ++st.num_flushes_;
    st.num_last_merged_ = result_.merged_;
    st.num_bytes_written_ += out_->locators_end() > disk::Header::page_locators_offset()
                                 ? out_->header().data_end() + (out_->locators_end() - disk::Header::page_locators_offset())
                                 : out_->header().data_end();
    return true;
  }

  bool place() override {
    if (!out_) return false;
    // A merge into L0 emptied L1 meanwhile: the result, which holds L2's
    // records, goes to L1 and L2 is removed after it. In that order a
    // crash between the two holds L2's records twice, never nowhere.
    const auto& l1 = levels_.level(1).fh_;
    const bool fold_l2 = target_ == 2 && (!l1 || l1->size() == 0);
    const int into = fold_l2 ? 1 : target_;
    const std::string& next = levels_.level(target_).next_;
    if (int err = levels_.rename_into(next, into); err != 0) {
      LOG_ERROR("Failed to rename (%s): %s", next.c_str(), std::strerror(-err));
      tq::report_node_error(tq::node_err_metadata, "timestamps", "flush_to_l1", __LINE__, tq::node_alert_invalid);
      return false;
    }
    at_step("flush_l1.renamed");
    auto [locators, lvl] = disk::FileHandle::read_page_locators(out_->fd(), out_->header(), levels_.max_locator_size());
    if (lvl <= 0) {
      // The file is in place and synced: the next start reads it.
      LOG_ERROR("flush_to_l1: can't read back the locators of %s", levels_.level(into).name_.c_str());
      tq::report_node_error(tq::node_err_metadata, "timestamps", "flush_to_l1", __LINE__, tq::node_alert_invalid);
      out_.reset();
      return false;
    }
    levels_.level(into).fh_ =
        std::make_shared<disk::FileHandle>(*out_, std::move(locators), lvl, levels_.level(into).name_);
    out_.reset();
    if (fold_l2) {
      if (tq::Status st = levels_.reset_level(2); !st.is_ok()) {
        // L1 holds everything L2 did: lookups answer alike, and the next
        // start folds the two.
        LOG_ERROR("flush_to_l1: can't remove %s: %d", levels_.level(2).name_.c_str(), int(st));
        tq::report_node_error(tq::node_err_metadata, "timestamps", "flush_to_l1", __LINE__, tq::node_alert_invalid);
      }
    }
    return true;
  }

 private:
  DiskLevels& levels_;
  const int target_;
  const bool invalid_ok_;
  std::shared_ptr<disk::FileHandle> input_;
  const lsn_t lsn_;
  std::unique_ptr<disk::OutIterator> out_;
  disk::MergeResult result_;
};

// L1's records over L0's into "timestamps.next"; placed, it replaces L0
// and L1 starts again empty.
class MergeIntoL0 final : public Levels::Flush {
 public:
  MergeIntoL0(DiskLevels& levels, std::shared_ptr<disk::FileHandle> l1, std::shared_ptr<disk::FileHandle> l0)
      : levels_(levels), l1_(std::move(l1)), l0_(std::move(l0)) {}
  ~MergeIntoL0() override {
    if (out_) ::unlink(levels_.level(0).next_.c_str());
  }

  int target() const override { return 0; }

  bool merge(const std::vector<disk::TimestampRecord>&, const std::unordered_set<dm::dev_id>* devs) override {
    const std::string& next = levels_.level(0).next_;
    out_ = std::make_unique<disk::OutIterator>(levels_.host(), l1_->header().lsn_, next);
    if (out_->fd() < 0) {
      LOG_ERROR("flush_to_l0: can't create %s: %s", next.c_str(), std::strerror(errno));
      tq::report_node_error(tq::node_err_metadata, "timestamps", "flush_to_l0", __LINE__, tq::node_alert_invalid);
      out_.reset();
      return false;
    }
    disk::MergeInput din1{std::shared_ptr<const disk::FileHandle>(l1_)};
    disk::MergeInput din2{std::shared_ptr<const disk::FileHandle>(l0_)};
    const disk::MergeResult res = disk::merge_two(din1, din2, *out_, false, devs);
    TQ_ASSERT(res.invalid_ == 0);
    out_->finalize();
    auto& st = levels_.level(0).stats_;
    ++st.num_flushes_;
    st.num_last_merged_ = res.merged_;
    return true;
  }

  bool place() override {
    if (!out_) return false;
    // Only the L1 file merged may be emptied; one placed meanwhile stays.
    if (levels_.level(1).fh_ != l1_) {
      LOG_ERROR("flush_to_l0: %s changed during the merge; merge dropped", levels_.level(1).name_.c_str());
      return false;
    }
    const std::string& next = levels_.level(0).next_;
    if (int err = levels_.rename_into(next, 0); err != 0) {
      LOG_ERROR("Failed to rename (%s): %s", next.c_str(), std::strerror(-err));
      tq::report_node_error(tq::node_err_metadata, "timestamps", "flush_to_l0", __LINE__, tq::node_alert_invalid);
      return false;
    }
    auto [locators, lvl] = disk::FileHandle::read_page_locators(out_->fd(), out_->header(), levels_.max_locator_size());
    if (lvl <= 0) {
      LOG_ERROR("flush_to_l0: can't read back the locators of %s", levels_.level(0).name_.c_str());
      tq::report_node_error(tq::node_err_metadata, "timestamps", "flush_to_l0", __LINE__, tq::node_alert_invalid);
      out_.reset();
      return false;
    }
    levels_.level(0).fh_ = std::make_shared<disk::FileHandle>(*out_, std::move(locators), lvl, levels_.level(0).name_);
    out_.reset();
    at_step("flush_l0.renamed");
    // L1's records are in L0 now (a crash before this holds them twice,
    // which lookups answer alike).
    if (tq::Status st = levels_.reset_level(1); !st.is_ok()) {
      LOG_ERROR("flush_to_l0: can't empty %s: %d", levels_.level(1).name_.c_str(), int(st));
      tq::report_node_error(tq::node_err_metadata, "timestamps", "flush_to_l0", __LINE__, tq::node_alert_invalid);
    }
    return true;
  }

 private:
  DiskLevels& levels_;
  std::shared_ptr<disk::FileHandle> l1_, l0_;
  std::unique_ptr<disk::OutIterator> out_;
};

}  // namespace

std::unique_ptr<Levels::Flush> DiskLevels::begin_merge_l0() {
  auto& l1 = level(1).fh_;
  if (!l1 || !level(0).fh_) return nullptr;
  return std::make_unique<MergeIntoL0>(*this, l1, level(0).fh_);
}

std::unique_ptr<Levels::Flush> DiskLevels::begin_flush(lsn_t lsn) {
  const auto size_of = [&](int l) { return level(l).fh_ ? level(l).fh_->size() : 0; };
  const int target = size_of(2) != 0 || l1_full() ? 2 : 1;
  const bool invalid_ok = target == 2 || size_of(0) != 0;
  return std::make_unique<DiskFlush>(*this, target, invalid_ok, level(target).fh_, lsn);
}

}  // namespace ts

namespace ts {

tq::Status DiskLevels::merge_level() {
  auto recs = [&](int l) { return level(l).fh_ ? level(l).fh_->num_records() : 0; };
  LOG_INFO("%s: Recs: %lu %lu %lu", "merge_level", (unsigned long)recs(0), (unsigned long)recs(1),
           (unsigned long)recs(2));
  if (recs(0) == 0 && recs(2) == 0) return tq::Status();
  auto fail = [&](const char* what, const std::string& path) {
    LOG_ERROR("merge_level: %s %s failed", what, path.c_str());
    ::unlink(level(1).next_.c_str());
    ::unlink(level(0).next_.c_str());
    return tq::Status(-5);
  };
  lsn_t lsn = 0;
  for (const auto& l : dfh_)
    if (l.fh_ && l.fh_->size() != 0 && l.fh_->header().lsn_ > lsn) lsn = l.fh_->header().lsn_;
  // L2 over L1, tombstones kept so that they still hide L0's records.
  {
    disk::OutIterator out(ds_, lsn, level(1).next_);
    if (out.fd() < 0) return fail("creating", level(1).next_);
    disk::MergeInput l2{std::shared_ptr<const disk::FileHandle>(level(2).fh_)};
    disk::MergeInput l1{std::shared_ptr<const disk::FileHandle>(level(1).fh_)};
    (void)disk::merge_two(l2, l1, out, true, nullptr);
    out.finalize();
  }
  at_step("merge_level.upper_written");
  auto [st, upper] = disk::FileHandle::open(level(1).next_, max_locator_size_, ds_);
  if (!st.is_ok()) return fail("reading back", level(1).next_);
  // Then over L0, without tombstones.
  {
    disk::OutIterator out(ds_, lsn, level(0).next_);
    if (out.fd() < 0) return fail("creating", level(0).next_);
    disk::MergeInput u{std::shared_ptr<const disk::FileHandle>(upper)};
    disk::MergeInput l0{std::shared_ptr<const disk::FileHandle>(level(0).fh_)};
    const disk::MergeResult res = disk::merge_two(u, l0, out, false, nullptr);
    out.finalize();
    LOG_INFO("%s: Force flush done: %lu", "merge_level", (unsigned long)res.merged_);
  }
  at_step("merge_level.written");
  upper.reset();
  ::unlink(level(1).next_.c_str());
  // The result replaces L0 first: it holds the newest record of every
  // block, and the tombstones it dropped still sit in L1 or L2 above it,
  // so a crash from here on answers every lookup as before. Moving it to
  // L1 in one step would leave the old L0 under it, whose records the
  // dropped tombstones no longer hide.
  if (int err = rename_into(level(0).next_, 0); err != 0) {
    LOG_ERROR("Failed to rename (%s): %s", level(0).next_.c_str(), std::strerror(-err));
    return fail("renaming", level(0).next_);
  }
  at_step("merge_level.renamed");
  if (int err = rename_into(level(0).name_, 1); err != 0) {
    LOG_ERROR("Failed to rename (%s): %s", level(0).name_.c_str(), std::strerror(-err));
    return fail("renaming", level(0).name_);
  }
  at_step("merge_level.moved");
  auto [st1, l1] = disk::FileHandle::open(level(1).name_, max_locator_size_, ds_);
  if (!st1.is_ok()) return st1;
  level(1).fh_ = std::move(l1);
  if (tq::Status s0 = reset_level(0); !s0.is_ok()) return s0;
  at_step("merge_level.l0_removed");
  return reset_level(2);
}

tq::Status DiskLevels::reset() {
  const std::string cp = base_dir_ + "/" + checkpoint_name;
  for (const std::string& p : {cp, cp + ".next"})
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      const int err = errno;
      LOG_ERROR("TimestampMap::reset: can't remove %s: %s", p.c_str(), std::strerror(err));
      return tq::Status(-err);
    }
  for (int l = 0; l < num_levels; ++l) {
    ::unlink(level(l).next_.c_str());
    if (tq::Status st = reset_level(l); !st.is_ok()) return st;
  }
  tq::unique_fd dir(::open(base_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || tq::fsync_dir(dir.get()) != 0) return tq::Status(-5);
  return tq::Status();
}

}  // namespace ts
