#include "tools/kdrv/load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tools/lib/kdrv_local.h"

namespace kdrv {

namespace {

using clock_type = std::chrono::steady_clock;
constexpr uint32_t block = 4096;
constexpr uint64_t magic = 0x474c5652444b5154ull;  // "TQKDRVLG"

struct options {
  std::string local, file;
  uint64_t volume = 0;
  uint32_t qd = 16;
  uint32_t bs = block;
  bool random = true;
  uint32_t read_pct = 0;
  double seconds = 0;
  uint64_t count = 0;
  uint64_t size = 0;  // bytes of the region used; 0 = the whole device or file
  uint64_t seed = 1;
  uint64_t first_gen = 0;  // generations of this run start above it
  bool verify = true;
  bool expect_written = false;  // every block read holds a whole stamp of an earlier run, if not of this one
  bool flush_each = false;  // each write is followed by a flush before the slot goes on
  bool stop_on_error = false;  // no request is started after the first that failed
  bool shared = true;       // the slots' bytes in an area shared with the stand-in
  bool in_driver = false;   // the run inside the stand-in (--in-driver)
  std::string log_writes;
  std::string check_log;
  std::string lat_log;  // one line per request: start, latency, slot, kind
  std::string stop_file;  // no request is started once this file exists
};

int usage() {
  fprintf(stderr,
          "usage: tq-kdrv load (--local PATH --volume V | --file PATH) [--qd N] [--bs BYTES] [--rw rand|seq]\n"
          "                    [--read-pct P] (--seconds S | --count N) [--size BYTES] [--seed N] [--no-verify]\n"
          "                    [--log-writes FILE] [--flush-each] [--inline-data] [--stop-on-error]\n"
          "                    [--first-generation N] [--lat-log FILE] [--stop-file FILE] [--expect-written]\n"
          "       tq-kdrv load --in-driver --local PATH --volume V [--qd N] [--bs BYTES] [--rw rand|seq]\n"
          "                    [--read-pct P] (--seconds S | --count N) [--size BYTES] [--seed N] [--no-verify]\n"
          "                    [--stop-on-error] [--first-generation N] [--expect-written]\n"
          "       tq-kdrv load (--local PATH --volume V | --file PATH [--volume V]) --check-log FILE [--size BYTES]\n");
  return 2;
}

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Over whole 8-byte words (a block's body is a multiple of 8): a read's
// check stays cheap beside the read itself, also for 1 MiB reads.
uint64_t checksum(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  return h;
}

// Block header: magic, volume, offset, generation, checksum of the rest.
constexpr size_t head = 5 * sizeof(uint64_t);

void stamp(uint8_t* b, uint64_t volume, uint64_t off, uint64_t gen) {
  uint64_t x = mix(off ^ (gen << 20) ^ volume);
  for (size_t i = head; i < block; i += 8) {
    x = mix(x);
    memcpy(b + i, &x, 8);
  }
  const uint64_t h[5] = {magic, volume, off, gen, checksum(b + head, block - head)};
  memcpy(b, h, head);
}

// The header alone, over an earlier stamp's body: the checksum no longer
// matches, so no check takes it for (volume, off, gen).
void stamp_header(uint8_t* b, uint64_t volume, uint64_t off, uint64_t gen) {
  const uint64_t h[4] = {magic, volume, off, gen};
  memcpy(b, h, sizeof(h));
}

// True when the block holds the stamp of (volume, off, gen).
bool stamped(const uint8_t* b, uint64_t volume, uint64_t off, uint64_t gen) {
  uint64_t h[5];
  memcpy(h, b, head);
  return h[0] == magic && h[1] == volume && h[2] == off && h[3] == gen && h[4] == checksum(b + head, block - head);
}

// True when the block holds a whole stamp of (volume, off), whatever its
// generation: a block written by an earlier run.
bool stamped_any(const uint8_t* b, uint64_t volume, uint64_t off) {
  uint64_t h[5];
  memcpy(h, b, head);
  return h[0] == magic && h[1] == volume && h[2] == off && h[3] != 0 && h[4] == checksum(b + head, block - head);
}

// What a block read back holds: 0 when it is all zeros (never written), the
// generation of a whole stamp of (volume, off), or -1 for anything else (a
// torn block, another block's or another volume's stamp, foreign bytes).
int64_t generation_of(const uint8_t* b, uint64_t volume, uint64_t off) {
  uint64_t h[5];
  memcpy(h, b, head);
  if (h[0] != magic) {
    for (size_t i = 0; i < block; ++i)
      if (b[i]) return -1;
    return 0;
  }
  if (h[3] == 0 || h[3] > uint64_t(INT64_MAX) || !stamped(b, volume, off, h[3])) return -1;
  alignas(8) uint8_t again[block];
  stamp(again, volume, off, h[3]);
  return memcmp(again, b, block) == 0 ? static_cast<int64_t>(h[3]) : -1;
}

struct aligned_buf {
  explicit aligned_buf(size_t n) : p(static_cast<uint8_t*>(aligned_alloc(block, n))), size(n) {}
  ~aligned_buf() { free(p); }
  aligned_buf(const aligned_buf&) = delete;
  aligned_buf& operator=(const aligned_buf&) = delete;
  uint8_t* p;
  size_t size;
};

// One slot of the queue: owns the requests whose index is slot mod qd, so
// its blocks are never touched by another slot.
struct slot {
  uint32_t idx = 0;
  uint64_t rng = 0;
  uint64_t next_seq = 0;  // sequential: the next request index of this slot
  uint64_t gen = 0;
  std::unordered_map<uint64_t, uint64_t> written;  // block offset -> generation acknowledged (when verifying)
  std::vector<uint32_t> lat_us;
  std::vector<uint32_t> start_us;  // each request's start, from the run's start
  std::vector<char> kinds;         // 'r' or 'w', with --lat-log
  uint64_t reads = 0, writes = 0, flushes = 0, errors = 0, verify_failures = 0;
  // The request in flight.
  bool is_read = false;
  uint64_t offset = 0;
  uint64_t req_gen = 0;
  clock_type::time_point started;
  std::unique_ptr<aligned_buf> buf;  // unless the slot's bytes are in a shared area
  uint8_t* p = nullptr;              // the slot's bytes (bs)
};

class generator {
 public:
  explicit generator(const options& o) : o_(o) {}

  // `area`: qd x bs bytes shared with the stand-in that hold the slots'
  // bytes, or null.
  bool init(uint64_t device_size, uint8_t* area = nullptr) {
    uint64_t size = o_.size ? std::min(o_.size, device_size) : device_size;
    requests_ = size / o_.bs;
    if (requests_ == 0) {
      fprintf(stderr, "tq-kdrv load: a region of %lu bytes holds no request of %u\n", (unsigned long)size, o_.bs);
      return false;
    }
    // A slot needs a request of its own.
    o_.qd = static_cast<uint32_t>(std::min<uint64_t>(o_.qd, requests_));
    slots_.resize(o_.qd);
    for (uint32_t i = 0; i < o_.qd; ++i) {
      slots_[i].idx = i;
      slots_[i].rng = mix(o_.seed * 1000003 + i);
      if (area != nullptr) {
        slots_[i].p = area + size_t(i) * o_.bs;
      } else {
        slots_[i].buf = std::make_unique<aligned_buf>(o_.bs);
        slots_[i].p = slots_[i].buf->p;
      }
      // Nothing checks the blocks of an unchecked run: each gets a full
      // stamp once and then only its header, so that the generator's own
      // work stays out of the figures.
      slots_[i].gen = o_.first_gen;
      if (unchecked())
        for (uint32_t b = 0; b < o_.bs; b += block) stamp(slots_[i].p + b, o_.volume, b, 0);
    }
    if (!o_.log_writes.empty()) {
      log_ = fopen(o_.log_writes.c_str(), "w");
      if (!log_) {
        fprintf(stderr, "tq-kdrv load: cannot write %s: %s\n", o_.log_writes.c_str(), strerror(errno));
        return false;
      }
      setvbuf(log_, nullptr, _IOLBF, 0);
    }
    start_ = clock_type::now();
    return true;
  }
  ~generator() {
    if (log_) fclose(log_);
  }

  // Claims the next request for slot s and fills its buffer; false when the
  // run is over.
  bool next(slot& s) {
    if (stopped_.load(std::memory_order_relaxed)) return false;
    if (o_.count) {
      // A sequential run covers its region whichever slots run first: each
      // slot issues its own share of the count (its requests are its own
      // blocks), not whatever the others have left of it.
      if (!o_.random && s.next_seq >= o_.count / o_.qd + (s.idx < o_.count % o_.qd ? 1 : 0)) return false;
      if (issued_.fetch_add(1) >= o_.count) return false;
    }
    if (o_.seconds > 0 && std::chrono::duration<double>(clock_type::now() - start_).count() >= o_.seconds) return false;
    if (!o_.stop_file.empty() && access(o_.stop_file.c_str(), F_OK) == 0) return false;
    const uint64_t per_slot = (requests_ - s.idx + o_.qd - 1) / o_.qd;
    uint64_t k;
    if (o_.random) {
      s.rng = mix(s.rng);
      k = s.rng % per_slot;
    } else {
      k = s.next_seq++ % per_slot;
    }
    s.offset = (k * o_.qd + s.idx) * o_.bs;
    s.rng = mix(s.rng);
    s.is_read = s.rng % 100 < o_.read_pct;
    if (!s.is_read) {
      s.req_gen = ++s.gen;
      for (uint32_t b = 0; b < o_.bs; b += block)
        if (unchecked())
          stamp_header(s.p + b, o_.volume, s.offset + b, s.req_gen);
        else
          stamp(s.p + b, o_.volume, s.offset + b, s.req_gen);
    }
    s.started = clock_type::now();
    return true;
  }

  // The request of slot s ended with `status`.
  void done(slot& s, int status) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - s.started).count();
    s.lat_us.push_back(static_cast<uint32_t>(std::min<int64_t>(us, UINT32_MAX)));
    const auto at = std::chrono::duration_cast<std::chrono::microseconds>(s.started - start_).count();
    s.start_us.push_back(static_cast<uint32_t>(std::clamp<int64_t>(at, 0, UINT32_MAX)));
    if (!o_.lat_log.empty()) s.kinds.push_back(s.is_read ? 'r' : 'w');
    if (status != 0) {
      ++s.errors;
      if (o_.stop_on_error) stopped_.store(true, std::memory_order_relaxed);
      // A failed write leaves its blocks unknown.
      if (!s.is_read && o_.verify)
        for (uint32_t b = 0; b < o_.bs; b += block) s.written.erase(s.offset + b);
      return;
    }
    if (s.is_read) {
      ++s.reads;
      if (!o_.verify) return;
      for (uint32_t b = 0; b < o_.bs; b += block) {
        auto it = s.written.find(s.offset + b);
        if (it != s.written.end() && !stamped(s.p + b, o_.volume, s.offset + b, it->second)) {
          ++s.verify_failures;
          fprintf(stderr, "tq-kdrv load: block at %lu does not hold generation %lu\n",
                  (unsigned long)(s.offset + b), (unsigned long)it->second);
        } else if (it == s.written.end() && o_.expect_written && !stamped_any(s.p + b, o_.volume, s.offset + b)) {
          ++s.verify_failures;
          fprintf(stderr, "tq-kdrv load: block at %lu does not hold a whole block written before\n",
                  (unsigned long)(s.offset + b));
        }
      }
      return;
    }
    ++s.writes;
    // Only reads checked against them need the generations: a table entry
    // for every block written is most of a write's cost here otherwise.
    if (o_.verify)
      for (uint32_t b = 0; b < o_.bs; b += block) s.written[s.offset + b] = s.req_gen;
    if (log_) {
      std::lock_guard g(log_mu_);
      fprintf(log_, "write %lu %u %lu\n", (unsigned long)s.offset, o_.bs, (unsigned long)s.req_gen);
    }
  }

  // The flush that followed slot s's write ended with `status`; the write
  // (with its flush) then ends as done() says.
  void flushed(slot& s, int status) {
    if (status == 0) ++s.flushes;
    done(s, status);
  }

  int report(FILE* out = stdout) {
    const double secs = std::chrono::duration<double>(clock_type::now() - start_).count();
    uint64_t reads = 0, writes = 0, flushes = 0, errors = 0, bad = 0;
    std::vector<uint32_t> lat;
    for (const slot& s : slots_) {
      reads += s.reads;
      writes += s.writes;
      flushes += s.flushes;
      errors += s.errors;
      bad += s.verify_failures;
      lat.insert(lat.end(), s.lat_us.begin(), s.lat_us.end());
    }
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) { return lat.empty() ? 0u : lat[std::min(lat.size() - 1, size_t(p * lat.size()))]; };
    const uint64_t ios = lat.size();
    const gap_figures g = gaps();
    const double gap_pct = secs > 0 ? g.total_us / 1e4 / secs : 0.0;
    fprintf(out,
            "load: ios=%lu reads=%lu writes=%lu errors=%lu verify_failures=%lu seconds=%.3f iops=%.0f bw_mib=%.2f "
            "p50_us=%u p99_us=%u gap_max_us=%lu gaps_pct=%.1f\n",
           (unsigned long)ios, (unsigned long)reads, (unsigned long)writes, (unsigned long)errors,
           (unsigned long)bad, secs, secs > 0 ? ios / secs : 0.0,
           secs > 0 ? double(reads + writes) * o_.bs / secs / (1 << 20) : 0.0, pct(0.50), pct(0.99),
           (unsigned long)g.longest_us, gap_pct);
    if (o_.flush_each) fprintf(out, "load: flushes=%lu\n", (unsigned long)flushes);
    fprintf(out,
            "gaps: no request ended for %u us or more %lu times, %.1f ms in all (%.1f%% of the run), longest %.1f ms\n",
            gap_min_us, (unsigned long)g.count, g.total_us / 1e3, gap_pct, g.longest_us / 1e3);
    if (g.count != 0) {
      fprintf(out, "gaps: the longest");
      for (const auto& st : g.longest)
        if (st.len_us != 0) fprintf(out, " %.1f ms from %.3f s", st.len_us / 1e3, st.from_us / 1e6);
      fprintf(out, " into the run\n");
    }
    if (!o_.lat_log.empty() && !write_lat_log()) return 1;
    return bad == 0 ? 0 : 1;
  }

  // Stretches of the run in which no request ended: at a queue depth well
  // above one they show the requests moving in waves, or all of them
  // waiting on one thing, which the percentiles hide. The longest stretch
  // between two ends whatever its length; the count and sum of those of
  // gap_min_us or more.
  static constexpr uint32_t gap_min_us = 2000;
  // The longest few, with where each began, to set beside a trace of the
  // daemons over the same run.
  static constexpr size_t gaps_named = 3;
  struct gap_figures {
    uint64_t count = 0, total_us = 0, longest_us = 0;
    struct stretch {
      uint64_t from_us = 0, len_us = 0;
    };
    std::array<stretch, gaps_named> longest{};  // longest first
  };
  gap_figures gaps() const {
    std::vector<uint64_t> ends;
    for (const slot& s : slots_)
      for (size_t i = 0; i < s.lat_us.size(); ++i) ends.push_back(uint64_t(s.start_us[i]) + s.lat_us[i]);
    std::sort(ends.begin(), ends.end());
    gap_figures f;
    for (size_t i = 1; i < ends.size(); ++i) {
      const uint64_t g = ends[i] - ends[i - 1];
      f.longest_us = std::max(f.longest_us, g);
      if (g < gap_min_us) continue;
      if (g > f.longest.back().len_us) {
        f.longest.back() = {ends[i - 1], g};
        std::sort(f.longest.begin(), f.longest.end(), [](const auto& a, const auto& b) { return a.len_us > b.len_us; });
      }
      ++f.count;
      f.total_us += g;
    }
    return f;
  }

  // --lat-log: "start_us latency_us slot r|w" per request, by start.
  bool write_lat_log() const {
    struct rec {
      uint32_t start, lat, slot;
      char kind;
    };
    std::vector<rec> all;
    for (const slot& s : slots_)
      for (size_t i = 0; i < s.lat_us.size(); ++i) all.push_back({s.start_us[i], s.lat_us[i], s.idx, s.kinds[i]});
    // Stable: a slot's requests are gathered in their order, and one may
    // start in the microsecond its predecessor (of under a microsecond)
    // started.
    std::stable_sort(all.begin(), all.end(), [](const rec& a, const rec& b) { return a.start < b.start; });
    FILE* f = fopen(o_.lat_log.c_str(), "w");
    if (!f) {
      fprintf(stderr, "tq-kdrv load: cannot write %s: %s\n", o_.lat_log.c_str(), strerror(errno));
      return false;
    }
    for (const rec& r : all) fprintf(f, "%u %u %u %c\n", r.start, r.lat, r.slot, r.kind);
    if (fclose(f) != 0) {
      fprintf(stderr, "tq-kdrv load: cannot write %s: %s\n", o_.lat_log.c_str(), strerror(errno));
      return false;
    }
    return true;
  }

  std::vector<slot>& slots() { return slots_; }
  bool unchecked() const { return !o_.verify && o_.log_writes.empty(); }
  const options& opts() const { return o_; }

 private:
  options o_;
  uint64_t requests_ = 0;
  std::vector<slot> slots_;
  std::atomic<uint64_t> issued_{0};
  std::atomic<bool> stopped_{false};  // a request failed under --stop-on-error
  clock_type::time_point start_;
  FILE* log_ = nullptr;
  std::mutex log_mu_;
};

// Through the stand-in: one connection, one request in flight per slot.
int run_local(const options& o) {
  local_client c;
  if (int rc = c.connect(o.local); rc < 0) {
    fprintf(stderr, "tq-kdrv load: cannot connect to %s: %s\n", o.local.c_str(), strerror(-rc));
    return 1;
  }
  std::vector<local_device> devs;
  if (int rc = c.list(devs); rc < 0) return 1;
  const local_device* d = nullptr;
  for (const auto& x : devs)
    if (x.dev_id == o.volume) d = &x;
  if (d == nullptr) {
    fprintf(stderr, "tq-kdrv load: volume %lu has no device\n", (unsigned long)o.volume);
    return 1;
  }
  generator g(o);
  // The slots' bytes in an area shared with the stand-in, when it takes one:
  // they then move once, between the area and the daemon.
  const uint64_t region = o.size ? std::min(o.size, d->size) : d->size;
  const uint64_t qd = std::min<uint64_t>(o.qd, std::max<uint64_t>(1, region / o.bs));
  const bool shared = o.shared && qd * o.bs <= local_max_area && c.share(qd * o.bs) == 0;
  if (!g.init(d->size, shared ? c.area() : nullptr)) return 2;
  size_t in_flight = 0;
  auto issue = [&](slot& s) -> int {
    if (!g.next(s)) return 0;
    local_request r{static_cast<uint32_t>(s.is_read ? local_op::read : local_op::write), 0, s.idx, o.volume,
                    s.offset, g.opts().bs, 0};
    if (shared) {
      r.flags |= local_in_area;
      r.area_page = static_cast<uint32_t>(uint64_t(s.idx) * g.opts().bs / block);
    }
    if (int rc = c.send(r, s.is_read ? nullptr : s.p); rc < 0) return rc;
    ++in_flight;
    return 1;
  };
  for (slot& s : g.slots())
    if (int rc = issue(s); rc < 0) return 1;
  // A slot's flush carries this bit in its tag.
  constexpr uint64_t flush_tag = uint64_t(1) << 32;
  std::vector<uint8_t> data;
  while (in_flight > 0) {
    local_answer a{};
    if (int rc = c.receive(a, data); rc < 0) {
      fprintf(stderr, "tq-kdrv load: the stand-in went away: %s\n", strerror(-rc));
      return 1;
    }
    const bool flush = (a.tag & flush_tag) != 0;
    if ((a.tag & ~flush_tag) >= g.slots().size()) return 1;
    slot& s = g.slots()[a.tag & ~flush_tag];
    --in_flight;
    if (flush) {
      g.flushed(s, a.status);
    } else if (!s.is_read && a.status == 0 && o.flush_each) {
      // The write is in; its flush follows before the slot goes on.
      local_request r{static_cast<uint32_t>(local_op::flush), 0, s.idx | flush_tag, o.volume, 0, 0, 0};
      if (c.send(r, nullptr) < 0) return 1;
      ++in_flight;
      continue;
    } else {
      if (s.is_read && a.status == 0 && !shared) {
        if (data.size() != g.opts().bs) return 1;
        memcpy(s.p, data.data(), data.size());
      }
      g.done(s, a.status);
    }
    if (int rc = issue(s); rc < 0) return 1;
  }
  return g.report();
}

// A plain file with O_DIRECT: one thread per slot.
int run_file(const options& o) {
  const int fd = open(o.file.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    fprintf(stderr, "tq-kdrv load: cannot open %s: %s\n", o.file.c_str(), strerror(errno));
    return 1;
  }
  generator g(o);
  if (!g.init(static_cast<uint64_t>(st.st_size))) {
    close(fd);
    return 2;
  }
  std::vector<std::thread> threads;
  for (slot& s : g.slots())
    threads.emplace_back([&g, &s, fd] {
      const uint32_t bs = g.opts().bs;
      while (g.next(s)) {
        const ssize_t n = s.is_read ? pread(fd, s.p, bs, static_cast<off_t>(s.offset))
                                    : pwrite(fd, s.p, bs, static_cast<off_t>(s.offset));
        const int status = n == static_cast<ssize_t>(bs) ? 0 : (n < 0 ? -errno : -EIO);
        if (!s.is_read && status == 0 && g.opts().flush_each)
          g.flushed(s, fdatasync(fd) == 0 ? 0 : -errno);
        else
          g.done(s, status);
      }
    });
  for (auto& t : threads) t.join();
  close(fd);
  return g.report();
}

// Reads back every block of the region (the device or file, cut to
// --size) and checks it against a --log-writes file: a block the log names
// holds one whole stamp of its own of the last generation acknowledged for
// it or a newer one (a write that failed, after a crash say, may still have
// landed); any other block holds zeros or one whole stamp of its own.
int check_log(const options& o) {
  FILE* f = fopen(o.check_log.c_str(), "r");
  if (!f) {
    fprintf(stderr, "tq-kdrv load: cannot read %s: %s\n", o.check_log.c_str(), strerror(errno));
    return 2;
  }
  std::map<uint64_t, uint64_t> last;  // block offset -> generation
  unsigned long off, gen;
  unsigned len;
  while (fscanf(f, "write %lu %u %lu\n", &off, &len, &gen) == 3) {
    if (off % block || len % block || len > local_max_len) continue;
    for (uint32_t b = 0; b < len; b += block) last[off + b] = gen;
  }
  fclose(f);
  local_client c;
  int fd = -1;
  uint64_t size = 0;
  if (!o.local.empty()) {
    std::vector<local_device> devs;
    if (c.connect(o.local) < 0 || c.list(devs) < 0) return 1;
    for (const auto& d : devs)
      if (d.dev_id == o.volume) size = d.size;
  } else {
    struct stat st;
    if ((fd = open(o.file.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC)) < 0 || fstat(fd, &st) != 0) {
      fprintf(stderr, "tq-kdrv load: cannot open %s: %s\n", o.file.c_str(), strerror(errno));
      if (fd >= 0) close(fd);
      return 1;
    }
    size = static_cast<uint64_t>(st.st_size);
  }
  if (o.size) size = std::min(size, o.size);
  size -= size % block;
  aligned_buf buf(local_max_len);
  uint64_t bad = 0, unread = 0, newer = 0;
  for (uint64_t at = 0; at < size; at += local_max_len) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(local_max_len, size - at));
    const int rc = fd >= 0 ? (pread(fd, buf.p, n, static_cast<off_t>(at)) == n ? 0 : -EIO)
                           : c.read(o.volume, at, buf.p, n);
    if (rc != 0) {
      for (uint64_t b = at; b < at + n; b += block) unread += last.contains(b);
      fprintf(stderr, "tq-kdrv load: %u bytes at %lu unreadable: %d\n", n, (unsigned long)at, rc);
      continue;
    }
    for (uint32_t i = 0; i < n; i += block) {
      const uint64_t b = at + i;
      const int64_t held = generation_of(buf.p + i, o.volume, b);
      auto it = last.find(b);
      if (it == last.end()) {
        if (held < 0) {
          ++bad;
          fprintf(stderr, "tq-kdrv load: block at %lu holds no whole block of this volume\n", (unsigned long)b);
        }
        continue;
      }
      if (held >= 0 && uint64_t(held) >= it->second) {
        newer += uint64_t(held) > it->second;
        continue;
      }
      ++bad;
      fprintf(stderr, "tq-kdrv load: block at %lu lost generation %lu: %s\n", (unsigned long)b,
              (unsigned long)it->second,
              held < 0 ? "it holds no whole block of this volume"
                       : ("it holds generation " + std::to_string(held)).c_str());
    }
  }
  if (fd >= 0) close(fd);
  printf("check: blocks=%zu verify_failures=%lu unreadable=%lu scanned=%lu newer=%lu\n", last.size(),
         (unsigned long)bad, (unsigned long)unread, (unsigned long)(size / block), (unsigned long)newer);
  return bad == 0 && unread == 0 && size > 0 ? 0 : 1;
}

bool parse_u64(const char* s, uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = strtoull(s, &end, 0);
  if (errno || end == s || *end || *s == '-') return false;
  out = v;
  return true;
}

// The options of a run (argv[1..argc)); false when they do not parse.
bool parse_options(int argc, char* const* argv, options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-verify") {
      o.verify = false;
      continue;
    }
    if (a == "--expect-written") {
      o.expect_written = true;
      continue;
    }
    if (a == "--flush-each") {
      o.flush_each = true;
      continue;
    }
    if (a == "--stop-on-error") {
      o.stop_on_error = true;
      continue;
    }
    if (a == "--inline-data") {
      o.shared = false;
      continue;
    }
    if (a == "--in-driver") {
      o.in_driver = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    uint64_t n = 0;
    const bool num = parse_u64(v, n);
    if (a == "--local") o.local = v;
    else if (a == "--file") o.file = v;
    else if (a == "--volume" && num) o.volume = n;
    else if (a == "--qd" && num && n >= 1 && n <= 1024) o.qd = static_cast<uint32_t>(n);
    else if (a == "--bs" && num && n >= block && n <= local_max_len && n % block == 0) o.bs = static_cast<uint32_t>(n);
    else if (a == "--rw" && (!strcmp(v, "rand") || !strcmp(v, "seq"))) o.random = !strcmp(v, "rand");
    else if (a == "--read-pct" && num && n <= 100) o.read_pct = static_cast<uint32_t>(n);
    else if (a == "--seconds") o.seconds = atof(v);
    else if (a == "--count" && num) o.count = n;
    else if (a == "--size" && num) o.size = n;
    else if (a == "--seed" && num) o.seed = n;
    else if (a == "--first-generation" && num && n < (uint64_t(1) << 62)) o.first_gen = n;
    else if (a == "--log-writes") o.log_writes = v;
    else if (a == "--check-log") o.check_log = v;
    else if (a == "--lat-log") o.lat_log = v;
    else if (a == "--stop-file") o.stop_file = v;
    else return false;
  }
  return true;
}

// A run inside the stand-in writes no file of its own (it may not see the
// caller's) and keeps its bytes in its own memory: no logs, no data inline.
bool fits_in_driver(const options& o) {
  return o.file.empty() && o.log_writes.empty() && o.lat_log.empty() && o.stop_file.empty() && o.shared;
}

// Inside the stand-in: the run's options go over, the stand-in runs it in
// its own serving loop, its requests going straight into the driver's
// table, and answers with the report, printed here as a run through the
// socket prints it.
int run_in_driver(const options& o, const std::string& args) {
  local_client c;
  if (int rc = c.connect(o.local); rc < 0) {
    fprintf(stderr, "tq-kdrv load: cannot connect to %s: %s\n", o.local.c_str(), strerror(-rc));
    return 1;
  }
  const local_request r{static_cast<uint32_t>(local_op::load), 0, 1, o.volume, 0, static_cast<uint32_t>(args.size()), 0};
  local_answer a{};
  std::vector<uint8_t> text;
  if (int rc = c.send(r, args.data()); rc < 0 || (rc = c.receive(a, text)) < 0) {
    fprintf(stderr, "tq-kdrv load: the stand-in went away: %s\n", strerror(-rc));
    return 1;
  }
  if (a.status < 0) {
    fprintf(stderr, "tq-kdrv load: the stand-in did not run it: %s (%s)\n",
            std::string(text.begin(), text.end()).c_str(), strerror(-a.status));
    return 1;
  }
  fwrite(text.data(), 1, text.size(), stdout);
  return a.status == 0 ? 0 : 1;
}

}  // namespace

int load_main(int argc, char** argv) {
  options o;
  if (!parse_options(argc, argv, o)) return usage();
  if (o.local.empty() == o.file.empty()) return usage();
  if (!o.check_log.empty()) return o.in_driver ? usage() : check_log(o);
  if (o.count == 0 && !(o.seconds > 0)) return usage();
  if (o.in_driver) {
    if (o.local.empty() || !fits_in_driver(o)) return usage();
    // The run's own options go over; where the stand-in listens stays here.
    std::string args;
    for (int i = 1; i < argc; ++i) {
      if (!strcmp(argv[i], "--in-driver")) continue;
      if (!strcmp(argv[i], "--local")) {
        ++i;
        continue;
      }
      args += argv[i];
      args += '\n';
    }
    return run_in_driver(o, args);
  }
  return o.local.empty() ? run_file(o) : run_local(o);
}

struct driver_load::impl {
  explicit impl(const options& o) : gen(o) {}
  generator gen;
  std::shared_ptr<void> bytes;
  // Per slot: its write is in and its flush (--flush-each) is next or in
  // flight.
  std::vector<uint8_t> flushing;
};

std::unique_ptr<driver_load> driver_load::make(const std::string& args, std::string& err) {
  if (args.size() > max_args) {
    err = "options longer than " + std::to_string(max_args) + " bytes";
    return nullptr;
  }
  std::vector<std::string> words{"load"};
  for (size_t at = 0; at < args.size();) {
    size_t end = args.find('\n', at);
    if (end == std::string::npos) end = args.size();
    words.push_back(args.substr(at, end - at));
    at = end + 1;
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  options o;
  if (!parse_options(static_cast<int>(argv.size()), argv.data(), o) || !o.local.empty() || !fits_in_driver(o) ||
      !o.check_log.empty() || (o.count == 0 && !(o.seconds > 0))) {
    err = "options that make no run inside the driver";
    return nullptr;
  }
  std::unique_ptr<driver_load> d(new driver_load);
  d->p_ = std::make_unique<impl>(o);
  return d;
}

driver_load::driver_load() = default;
driver_load::~driver_load() = default;

uint64_t driver_load::volume() const { return p_->gen.opts().volume; }

bool driver_load::start(uint64_t device_size, std::string& err) {
  const options& o = p_->gen.opts();
  const uint64_t region = o.size ? std::min(o.size, device_size) : device_size;
  if (region < o.bs) {
    err = "a region of " + std::to_string(region) + " bytes holds no request of " + std::to_string(o.bs);
    return false;
  }
  const uint64_t qd = std::min<uint64_t>(o.qd, region / o.bs);
  // No more than a client may share with the stand-in for its slots.
  if (qd * o.bs > local_max_area) {
    err = "the slots would hold more than " + std::to_string(local_max_area) + " bytes";
    return false;
  }
  void* p = aligned_alloc(block, qd * o.bs);
  if (p == nullptr) {
    err = "no memory for the slots' bytes";
    return false;
  }
  p_->bytes = std::shared_ptr<void>(p, free);
  if (!p_->gen.init(device_size, static_cast<uint8_t*>(p))) {
    err = "the run could not start";
    return false;
  }
  p_->flushing.assign(p_->gen.slots().size(), 0);
  return true;
}

uint32_t driver_load::slots() const { return static_cast<uint32_t>(p_->gen.slots().size()); }

bool driver_load::next(uint32_t s, request& r) {
  slot& x = p_->gen.slots().at(s);
  if (p_->flushing.at(s)) {
    r = request{};
    r.flush = true;
    return true;
  }
  if (!p_->gen.next(x)) return false;
  r = request{};
  r.read = x.is_read;
  r.offset = x.offset;
  r.len = p_->gen.opts().bs;
  r.bytes = x.p;
  return true;
}

void driver_load::done(uint32_t s, int status) {
  slot& x = p_->gen.slots().at(s);
  uint8_t& flushing = p_->flushing.at(s);
  if (flushing) {
    // The write and its flush end together, as a run through the socket
    // counts them.
    flushing = 0;
    p_->gen.flushed(x, status);
  } else if (!x.is_read && status == 0 && p_->gen.opts().flush_each) {
    flushing = 1;
  } else {
    p_->gen.done(x, status);
  }
}

const std::shared_ptr<void>& driver_load::keep() const { return p_->bytes; }

int driver_load::report(std::string& text) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  if (out == nullptr) return 1;
  const int rc = p_->gen.report(out);
  fclose(out);
  text.assign(buf, len);
  free(buf);
  return rc;
}

}  // namespace kdrv
