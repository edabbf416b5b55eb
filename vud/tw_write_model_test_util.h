// A model workload of the write path for the crash tests: from a seed, a
// never-ending plan of operations on two base volumes (one answered on the
// journal path, one stable): writes of data and zero blocks, overwrites,
// zeroing, fsyncs, reads checked against the model, and read-only
// snapshots. The events that decide what must survive a crash come from
// the store's callbacks: which write got which sequence number of its
// volume (addWriteBuf), the highest sequence reported durable per volume
// (writeDoneCallBack(..., true)), and the snapshots taken.
//
// After a crash every block of a volume must hold the state of its latest
// durable write or of a later write; a later write's data may be lost only
// where no older block of the volume's own went to the trash can (there
// the start restores the older data), and then the block shows the write's
// CRC and versions over other bytes (a read that checks the CRC sees it).
// A snapshot is taken only once its base is durable, so it must read
// exactly as the base did.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vud/tw_journal_test_util.h"
#include "vud/tw_record_test_util.h"
#include "vud/tw_vol.h"
#include "vud/tw_volume_test_util.h"

namespace tw_test {

// FNV-1a: a checksum that tells blocks apart (the store's default is 0).
inline uint32_t model_crc(const void* buf, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(buf)[i]) * 16777619u;
  return h;
}
inline uint32_t model_zero_crc() {
  static const uint32_t z = [] {
    const std::vector<uint8_t> b(TW_BLOCK_SIZE, 0);
    return model_crc(b.data(), b.size());
  }();
  return z;
}

constexpr uint64_t kModelBlocks = 256;  // of each base volume
constexpr uint32_t kModelBases = 2;     // volume ids 1 (unstable) and 2 (stable)
constexpr uint32_t kModelSnapsPerBase = 3;

inline uint64_t model_base_id(uint32_t base) { return base + 1; }
inline uint64_t model_snap_id(uint32_t base, uint32_t k) { return 10 + 10 * base + k; }
inline void* model_vcookie(uint32_t base) { return reinterpret_cast<void*>(uintptr_t(0x100 + base)); }

struct model_op {
  enum kind_t { write, zero, fsync, read, snapshot } kind;
  uint32_t base;
  uint64_t off = 0, n = 0;
  std::string shape;     // write: per block 'd' data, 'z' zeros
  uint64_t version = 0;  // write, zero
  uint64_t cversion = 0;  // snapshots of the base before this operation
  uint32_t snap = 0;      // snapshot: the how-manieth of its base
  bool taken = true;      // snapshot: false past kModelSnapsPerBase
};

// Operation i of the plan of `seed` (the same in every process).
class model_plan {
 public:
  explicit model_plan(uint64_t seed) : seed_(seed) {}
  const model_op& at(uint64_t i) {
    while (ops_.size() <= i) ops_.push_back(make(ops_.size()));
    return ops_[i];
  }

 private:
  model_op make(uint64_t i) {
    std::mt19937_64 rng(seed_ * 1000003 + i);
    model_op o{};
    o.base = uint32_t(rng() % kModelBases);
    o.cversion = snaps_[o.base];
    const unsigned r = unsigned(rng() % 100);
    if (r < 60 || r >= 97) {
      o.kind = model_op::write;
      o.n = 1 + rng() % 16;
      o.off = rng() % (kModelBlocks - o.n + 1);
      for (uint64_t k = 0; k < o.n; ++k) o.shape += rng() % 8 == 0 ? 'z' : 'd';
      o.version = rng() % 5 == 0 ? 0 : i + 1;
    } else if (r < 70) {
      o.kind = model_op::zero;
      o.n = 1 + rng() % 16;
      o.off = rng() % (kModelBlocks - o.n + 1);
      o.version = rng() % 2 == 0 ? 0 : i + 1;
    } else if (r < 85) {
      o.kind = model_op::fsync;
    } else if (r < 95) {
      o.kind = model_op::read;
      o.n = 1 + rng() % 64;
      o.off = rng() % (kModelBlocks - o.n + 1);
    } else {
      o.kind = model_op::snapshot;
      o.snap = snaps_[o.base];
      o.taken = o.snap < kModelSnapsPerBase;
      if (o.taken) ++snaps_[o.base];
    }
    return o;
  }
  uint64_t seed_;
  std::deque<model_op> ops_;  // references stay valid as it grows
  uint32_t snaps_[kModelBases] = {};
};

// The bytes block k of write `i` puts down.
inline std::vector<uint8_t> model_bytes(uint64_t i, const model_op& o, uint64_t k) {
  if (o.shape[k] == 'z') return std::vector<uint8_t>(TW_BLOCK_SIZE, 0);
  return block_bytes(o.off + k, uint8_t(1 + (i * 7 + k) % 255));
}

// What a block reads as: data, stored CRC, version pair.
struct model_state {
  std::vector<uint8_t> data;
  uint32_t crc;
  uint64_t cversion, version;
  bool mapped;  // a data block of its own (not a hole or a removal marker)
  bool record;  // in the block map (a data block or a removal marker)
  // A write with version 0 clears a block's version and leaves the clone
  // version as it was: with version 0 the clone version says nothing.
  bool operator==(const model_state& o) const {
    return data == o.data && crc == o.crc && version == o.version && (version == 0 || cversion == o.cversion);
  }
};

// A state as text, for failure messages.
inline std::string model_describe(const model_state& m) {
  uint64_t off;
  memcpy(&off, m.data.data(), 8);
  return "crc " + std::to_string(m.crc) + " versions (" + std::to_string(m.cversion) + ", " +
         std::to_string(m.version) + ") bytes [" + std::to_string(off) + ", fill " + std::to_string(m.data[100]) +
         "] data crc " + std::to_string(model_crc(m.data.data(), m.data.size()));
}

inline model_state model_never() {
  return model_state{std::vector<uint8_t>(TW_BLOCK_SIZE, 0), model_zero_crc(), 0, 0, false, false};
}

// The state operation `i` leaves at volume block `b` (inside it) over
// `prev`.
inline model_state model_after(uint64_t i, const model_op& o, uint64_t b, const model_state& prev) {
  if (o.kind == model_op::zero) {
    // Zeroing with a version keeps the records there are as removal
    // markers; without, it drops them.
    if (o.version == 0 || !prev.record) return model_never();
    model_state m = model_never();
    m.cversion = o.cversion;
    m.version = o.version;
    m.record = true;
    return m;
  }
  const uint64_t k = b - o.off;
  // A zero block of a write with version 0 is a hole.
  if (o.shape[k] == 'z' && o.version == 0) return model_never();
  std::vector<uint8_t> d = model_bytes(i, o, k);
  const uint32_t crc = model_crc(d.data(), d.size());
  return model_state{std::move(d), crc, o.cversion, o.version, true, true};
}

// The states volume block `b` takes, write by write in sequence order
// (`picked`: sequence -> operation), up to sequence `upto`.
struct model_step {
  uint64_t seq;
  model_state state;
};
inline std::vector<model_step> model_history(model_plan& plan, const std::map<uint64_t, uint64_t>& picked, uint64_t b,
                                             uint64_t upto = UINT64_MAX) {
  std::vector<model_step> out;
  model_state cur = model_never();
  for (const auto& [seq, op] : picked) {
    if (seq > upto) break;
    const model_op& o = plan.at(op);
    if ((o.kind != model_op::write && o.kind != model_op::zero) || b < o.off || b >= o.off + o.n) continue;
    cur = model_after(op, o, b, cur);
    out.push_back(model_step{seq, cur});
  }
  return out;
}

// What the callbacks said, as the crash tests keep it.
struct model_events {
  std::map<uint64_t, uint64_t> picked[kModelBases];  // seq -> operation
  uint64_t durable[kModelBases] = {};                // highest durable sequence
  struct snap {
    uint32_t base, k;
    uint64_t base_seq;  // the base's writes up to here are the snapshot's
  };
  std::vector<snap> snaps;

  // Takes in one line of the report format ("W base seq op", "A base seq",
  // "S base k seq"); false for any other line.
  bool parse(const std::string& line) {
    std::istringstream in(line);
    char t = 0;
    uint64_t base = 0, a = 0, b = 0;
    in >> t >> base >> a;
    if (!in || base >= kModelBases) return false;
    if (t == 'W' && (in >> b)) {
      picked[base][a] = b;
      return true;
    }
    if (t == 'A') {
      durable[base] = std::max(durable[base], a);
      return true;
    }
    if (t == 'S' && (in >> b)) {
      snaps.push_back(snap{uint32_t(base), uint32_t(a), b});
      return true;
    }
    return false;
  }
};

// Runs the plan on a started store: volumes first, then operations from 0
// on while `more(i)` says so. Every event goes to `say` as a report line
// (from the store's threads and the caller's, so `say` takes care of calls
// at once). A read that differs from the model is reported through `fail`.
class model_runner {
 public:
  model_runner(uint64_t seed, std::function<void(const std::string&)> say,
               std::function<void(const std::string&)> fail)
      : plan_(seed), say_(std::move(say)), fail_(std::move(fail)) {}

  // The callbacks and checksums of the model, into `c`.
  void install(vud_config& c) {
    rec_.install(c);
    c.crc_calculate = &model_crc;
    c.zero_block_checksum = model_zero_crc();
    rec_.on_event = [this](cb_event& e) {
      if (on_event) on_event(e);
      if (e.emap != nullptr) {
        tw_releaseEmap(e.emap);
        e.emap = nullptr;
      }
      std::lock_guard<std::mutex> g(lock_);
      for (uint32_t base = 0; base < kModelBases; ++base) {
        if (e.vol_cookie != model_vcookie(base)) continue;
        if (e.kind == cb::add_write_buf) {
          picked_[base][e.seq] = uintptr_t(e.cookie) - 1;
          say_("W " + std::to_string(base) + " " + std::to_string(e.seq) + " " +
               std::to_string(uintptr_t(e.cookie) - 1) + "\n");
        }
        if (e.kind == cb::write_done && e.fsync) {
          durable_[base] = std::max(durable_[base], e.seq);
          say_("A " + std::to_string(base) + " " + std::to_string(e.seq) + "\n");
        }
      }
    };
  }

  // Creates the base volumes (or finds them).
  bool open(journal_store& s) {
    for (uint32_t base = 0; base < kModelBases; ++base) {
      vid_[base] = tw_vcreate(s.gv, 5, model_base_id(base), 0, kModelBlocks * TW_BLOCK_SIZE, false, true,
                              model_vcookie(base));
      if (vid_[base] == TW_INVALID_VID) return false;
      tw_stable(vid_[base], base == 1);
    }
    return true;
  }

  void run(journal_store& s, const std::function<bool(uint64_t)>& more) {
    for (uint64_t i = 0; more(i); ++i) {
      step(s, i);
      if (i % 32 == 31) drain();
    }
    drain();
  }

  uint64_t vid(uint32_t base) const { return vid_[base]; }

  // Sees every callback first, on the store's thread, with the extent map
  // of an addWriteBuf (given back afterwards).
  std::function<void(const cb_event&)> on_event;

 private:
  struct buffer {
    uint8_t* p = nullptr;
    explicit buffer(size_t n) : p(static_cast<uint8_t*>(aligned_alloc(TW_BLOCK_SIZE, n))) {}
    ~buffer() { free(p); }
  };
  struct pending {
    buffer data;
    iovec iov{};
    std::vector<uint32_t> crcs;
    explicit pending(size_t n) : data(n) {}
  };

  // Every queued write answered; their buffers are free again.
  void drain() {
    for (uint32_t base = 0; base < kModelBases; ++base) tw_processUpdates(vid_[base]);
    pending_.clear();
  }

  void step(journal_store& s, uint64_t i) {
    const model_op o = plan_.at(i);
    const uint64_t vid = vid_[o.base];
    void* cookie = reinterpret_cast<void*>(uintptr_t(i + 1));
    const tw_version ver{o.cversion, o.version};
    switch (o.kind) {
      case model_op::write: {
        // The data, its iovec and the CRCs stay the caller's until the
        // write is answered.
        auto w = std::make_unique<pending>(o.n * TW_BLOCK_SIZE);
        for (uint64_t k = 0; k < o.n; ++k) {
          const std::vector<uint8_t> d = model_bytes(i, o, k);
          memcpy(w->data.p + k * TW_BLOCK_SIZE, d.data(), d.size());
          w->crcs.push_back(model_crc(d.data(), d.size()));
        }
        w->iov = iovec{w->data.p, o.n * TW_BLOCK_SIZE};
        if (tw_pwritev(vid, o.off * TW_BLOCK_SIZE, o.n * TW_BLOCK_SIZE, &w->iov, 1, &ver, w->crcs.data(), cookie,
                       false) != ssize_t(o.n * TW_BLOCK_SIZE))
          fail_("tw_pwritev of operation " + std::to_string(i) + " did not return its size");
        pending_.push_back(std::move(w));
        break;
      }
      case model_op::zero:
        tw_fallocate(vid, 0, o.off * TW_BLOCK_SIZE, o.n * TW_BLOCK_SIZE, &ver, cookie);
        break;
      case model_op::fsync:
        tw_fsync(vid, 0);
        break;
      case model_op::read:
        read_check(vid, o, i);
        break;
      case model_op::snapshot:
        if (o.taken) snapshot(s, o, i);
        break;
    }
  }

  // The volume's state at every block as the writes picked up so far leave
  // it, in sequence order.
  std::vector<model_state> current(uint32_t base) {
    std::vector<model_state> out;
    std::lock_guard<std::mutex> g(lock_);
    for (uint64_t b = 0; b < kModelBlocks; ++b) {
      const std::vector<model_step> h = model_history(plan_, picked_[base], b);
      out.push_back(h.empty() ? model_never() : h.back().state);
    }
    return out;
  }

  void read_check(uint64_t vid, const model_op& o, uint64_t i) {
    tw_processUpdates(vid);
    const std::vector<model_state> want = current(o.base);
    buffer buf(o.n * TW_BLOCK_SIZE);
    std::vector<uint32_t> crcs(o.n);
    std::vector<tw_version> vers(o.n);
    if (tw_pread(vid, buf.p, int(o.n * TW_BLOCK_SIZE), o.off * TW_BLOCK_SIZE, vers.data(), crcs.data(), nullptr,
                 nullptr) != ssize_t(o.n * TW_BLOCK_SIZE)) {
      fail_("the read of operation " + std::to_string(i) + " was short");
      return;
    }
    for (uint64_t k = 0; k < o.n; ++k) {
      const model_state got{std::vector<uint8_t>(buf.p + k * TW_BLOCK_SIZE, buf.p + (k + 1) * TW_BLOCK_SIZE), crcs[k],
                            vers[k].tw_cversion, vers[k].tw_version, false, false};
      if (!(got == want[o.off + k]))
        fail_("operation " + std::to_string(i) + " reads volume " + std::to_string(model_base_id(o.base)) +
              " block " + std::to_string(o.off + k) + " as " + model_describe(got) + ", not " +
              model_describe(want[o.off + k]));
    }
  }

  // Once the base is durable up to its last queued write, a read-only
  // snapshot of it.
  void snapshot(journal_store& s, const model_op& o, uint64_t i) {
    const uint64_t vid = vid_[o.base];
    tw_processUpdates(vid);
    const uint64_t seq = tw_volOf(vid)->vl_rseq.load();
    if (seq != 0) {
      tw_fsync(vid, 0);
      const bool durable = rec_.wait_for([&](const std::vector<cb_event>&) {
        std::lock_guard<std::mutex> g(lock_);
        return durable_[o.base] >= seq;
      });
      if (!durable) {
        fail_("operation " + std::to_string(i) + ": the base never became durable");
        return;
      }
    }
    const uint64_t snap = tw_vcreate(s.gv, 5, model_snap_id(o.base, o.snap), vid, 0, true, true, nullptr);
    if (snap == TW_INVALID_VID) {
      fail_("operation " + std::to_string(i) + ": the snapshot was refused");
      return;
    }
    say_("S " + std::to_string(o.base) + " " + std::to_string(o.snap) + " " + std::to_string(seq) + "\n");
  }

  model_plan plan_;
  std::function<void(const std::string&)> say_, fail_;
  callback_recorder rec_{true};
  std::mutex lock_;
  std::map<uint64_t, uint64_t> picked_[kModelBases];
  uint64_t durable_[kModelBases] = {};
  uint64_t vid_[kModelBases] = {};
  std::vector<std::unique_ptr<pending>> pending_;
};

}  // namespace tw_test
