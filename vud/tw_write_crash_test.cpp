// Crash tests of the write path over the model workload
// (tw_write_model_test_util.h): writes and overwrites with zero blocks,
// zeroing, fsyncs, reads and snapshots on two volumes, one answered on the
// journal path and one stable, with synchronous or asynchronous data
// writes by seed.
// - The kill -9 rig: a child process (this program again) runs the
//   workload on fresh devices until it is killed at a random point, for
//   about 3 s of rounds (TQ_VUD_WRITE_RIG_SECONDS sets another length).
// - Power cuts on the power-loss layer: the workload runs in this process
//   and the devices are cut at a random moment; 3 rounds
//   (TQ_VUD_WRITE_POWER_ROUNDS sets another count).
// TQ_VUD_WRITE_CRASH_SEED replays a failed round's seed.
// After each crash: tq-vudck finds no problem in the crashed devices; the
// store starts again; every block of every volume reads (data, CRC and
// version pair) as the model allows: the latest write reported durable or
// a later one, overwrites whose new data was lost back at their old data;
// snapshots read as their base did; the stopped pool is clean for tq-vudck
// and its export of every volume is what the store read.
// And from the power-loss layer's log of the workload: no durable answer
// before the data-device flush and the journal flush that cover it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/child_report_test_util.h"
#include "vud/power_loss_test_util.h"
#include "vud/tw_write_model_test_util.h"

namespace {

using namespace tw_test;
constexpr uint64_t B = TW_BLOCK_SIZE;

uint64_t env_u64(const char* name, uint64_t def) {
  const char* s = getenv(name);
  return s != nullptr && *s != '\0' ? strtoull(s, nullptr, 0) : def;
}

double rig_seconds() {
  const char* s = getenv("TQ_VUD_WRITE_RIG_SECONDS");
  const double v = s ? atof(s) : 0;
  return v > 0 ? v : 3.0;
}

uint64_t seed_of(uint64_t def) { return env_u64("TQ_VUD_WRITE_CRASH_SEED", def); }

// The store's configuration of a round: the model's checksums, and
// asynchronous data writes for odd seeds.
void configure(vud_config& c, uint64_t seed) {
  c.crc_calculate = &model_crc;
  c.zero_block_checksum = model_zero_crc();
  c.async_write = seed % 2 == 1;
}

std::string text(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}


// Whether a base volume's block `b`, read as `got` after a crash, is a
// state the model allows.
bool allowed(model_plan& plan, const model_events& ev, uint32_t base, uint64_t b, const model_state& got) {
  const std::vector<model_step> hist = model_history(plan, ev.picked[base], b);
  long d = -1;  // the latest durable write
  for (size_t k = 0; k < hist.size(); ++k)
    if (hist[k].seq <= ev.durable[base]) d = long(k);
  if (d < 0 && got == model_never()) return true;
  // Whether the block write k replaced was the volume's own (not shared
  // with a snapshot taken since): then it went to the trash can.
  auto trashed = [&](size_t k) {
    if (k == 0 || !hist[k - 1].state.mapped) return false;
    for (const auto& s : ev.snaps)
      if (s.base == base && s.base_seq >= hist[k - 1].seq && s.base_seq < hist[k].seq) return false;
    return true;
  };
  for (size_t k = size_t(std::max(d, 0L)); k < hist.size(); ++k) {
    const model_state& st = hist[k].state;
    if (got == st) return true;
    const bool lost = long(k) > d && st.mapped && got.crc == st.crc && got.version == st.version &&
                      (got.version == 0 || got.cversion == st.cversion) &&
                      model_crc(got.data.data(), got.data.size()) != got.crc;
    // Lost data stays lost unless an older block of the volume's own went
    // to the trash can and that older write was durable.
    if (lost && (!trashed(k) || long(k) - 1 > d)) return true;
  }
  return false;
}

// Reads every block of `vid`: the states, and the bytes for the export.
std::vector<model_state> read_all(uint64_t vid, std::string* bytes) {
  std::vector<model_state> out;
  const size_t n = kModelBlocks * B;
  std::unique_ptr<uint8_t, void (*)(void*)> buf(static_cast<uint8_t*>(aligned_alloc(B, n)), &free);  // direct I/O
  std::vector<uint32_t> crcs(kModelBlocks);
  std::vector<tw_version> vers(kModelBlocks);
  EXPECT_EQ(tw_pread(vid, buf.get(), int(n), 0, vers.data(), crcs.data(), nullptr, nullptr), ssize_t(n));
  for (uint64_t b = 0; b < kModelBlocks; ++b)
    out.push_back(model_state{std::vector<uint8_t>(buf.get() + b * B, buf.get() + (b + 1) * B), crcs[b],
                              vers[b].tw_cversion, vers[b].tw_version, false, false});
  bytes->assign(reinterpret_cast<const char*>(buf.get()), n);
  return out;
}

vol* find(journal_store& s, uint64_t id) {
  std::lock_guard<std::mutex> g(s.pl->pl_vlock);
  for (vol* v = s.pl->pl_vols; v != nullptr; v = v->vl_next)
    if (v->vl_header.vh_id == id) return v;
  return nullptr;
}

// The devices of `s` after a crash, checked: the checker's view of them,
// the restarted store's reads against the model, then the stopped pool
// and its exports.
void check_after_crash(journal_store& s, uint64_t seed, const model_events& ev) {
  model_plan plan(seed);
  {
    const auto problems = reach_problems(s.ppath(), s.jpath());
    EXPECT_TRUE(problems.empty()) << "the checker's view of the crashed devices:\n" << text(problems);
  }
  configure(s.conf, seed);
  ASSERT_EQ(s.start(), 0) << s.log;
  std::map<uint64_t, std::string> bytes;  // by volume id
  for (uint32_t base = 0; base < kModelBases; ++base) {
    const uint64_t id = model_base_id(base);
    vol* v = find(s, id);
    if (v == nullptr) {
      EXPECT_EQ(ev.durable[base], 0u) << "volume " << id << " with durable writes is gone";
      continue;
    }
    const std::vector<model_state> got = read_all(uint64_t(reinterpret_cast<uintptr_t>(v)), &bytes[id]);
    size_t bad = 0;
    for (uint64_t b = 0; b < kModelBlocks && bad < 5; ++b)
      if (!allowed(plan, ev, base, b, got[b])) {
        ++bad;
        std::string hist;
        for (const model_step& h : model_history(plan, ev.picked[base], b))
          hist += "\n  seq " + std::to_string(h.seq) + " (operation " + std::to_string(ev.picked[base].at(h.seq)) +
                  "): " + model_describe(h.state);
        ADD_FAILURE() << "volume " << id << " block " << b << " (durable up to " << ev.durable[base]
                      << ") reads " << model_describe(got[b]) << "; its writes:" << hist;
      }
  }
  for (const auto& sn : ev.snaps) {
    const uint64_t id = model_snap_id(sn.base, sn.k);
    vol* v = find(s, id);
    if (v == nullptr) {
      EXPECT_LE(ev.durable[sn.base], sn.base_seq) << "snapshot " << id << " is gone after a later durable write";
      continue;
    }
    std::vector<model_state> want;
    for (uint64_t b = 0; b < kModelBlocks; ++b) {
      const std::vector<model_step> h = model_history(plan, ev.picked[sn.base], b, sn.base_seq);
      want.push_back(h.empty() ? model_never() : h.back().state);
    }
    const std::vector<model_state> got = read_all(uint64_t(reinterpret_cast<uintptr_t>(v)), &bytes[id]);
    size_t bad = 0;
    for (uint64_t b = 0; b < kModelBlocks && bad < 5; ++b)
      if (!(got[b] == want[b])) {
        ++bad;
        ADD_FAILURE() << "snapshot " << id << " block " << b << " reads " << model_describe(got[b]) << ", not "
                      << model_describe(want[b]);
      }
  }
  s.stop();
  const auto problems = reach_problems(s.ppath());
  EXPECT_TRUE(problems.empty()) << "the stopped pool:\n" << text(problems);
  for (const auto& [id, want] : bytes) {
    std::string why;
    EXPECT_TRUE(exported(s.dir, s.ppath(), id, &why) == want) << "the export of volume " << id << " " << why;
  }
}

// ---- the kill -9 rig ----

constexpr const char* kChildEnv = "TQ_VUD_WRITE_CRASH_CHILD";

// The child: "DIR\tSEED" runs the workload of SEED on the devices of DIR
// (fresh ones), reporting on fd 3 ("G" once started, then the model's
// lines; "F why" and the end when a read differs from the model), until it
// is killed.
TEST(TwWriteCrashChild, Run) {
  const char* e = getenv(kChildEnv);
  if (e == nullptr) GTEST_SKIP() << "the child of TwWriteCrash.KillNineAtRandomPoints";
  std::istringstream in(e);
  std::string dir, seed_s;
  std::getline(in, dir, '\t');
  std::getline(in, seed_s, '\t');
  const uint64_t seed = strtoull(seed_s.c_str(), nullptr, 10);
  const auto say = [](const std::string& line) {
    if (::write(3, line.data(), line.size()) != ssize_t(line.size())) _exit(3);
  };
  model_runner r(seed, say, [&](const std::string& why) {
    say("F " + why + "\n");
    _exit(5);
  });
  static journal_store c(kJGiB, kJGiB, false);
  c.dir = dir;
  r.install(c.conf);
  configure(c.conf, seed);
  if (c.start() != 0 || !r.open(c)) say("F start\n"), _exit(4);
  say("G\n");
  r.run(c, [](uint64_t) { return true; });
  _exit(6);
}

TEST(TwWriteCrash, KillNineAtRandomPoints) {
  const uint64_t base = seed_of(1);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(rig_seconds());
  uint64_t rounds = 0, acked = 0;
  // A slow machine (a sanitizer build under load) can kill every round of
  // the rig's time before a durable answer; one more round then waits for
  // a durable answer before its kill.
  bool late = false;
  for (uint64_t seed = base; std::chrono::steady_clock::now() < end || rounds == 0 || (acked == 0 && !late);
       ++seed, ++rounds) {
    late = std::chrono::steady_clock::now() >= end && rounds > 0;
    SCOPED_TRACE(testing::Message() << "TQ_VUD_WRITE_CRASH_SEED=" << seed);
    std::mt19937_64 rng(seed);
    journal_store s;
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const pid_t pid = spawn_child_test("TwWriteCrashChild.Run", kChildEnv, s.dir + "\t" + std::to_string(seed), p[1]);
    ::close(p[1]);
    ASSERT_GT(pid, 0);
    const int acks_wanted = 1 + int(rng() % 40);
    const auto after_ready = std::chrono::milliseconds(rng() % 400);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    tq::testing::child_report rep(p[0]);
    auto due = [&] {
      if (rep.acks() >= acks_wanted) return true;
      if (late && rep.acks() == 0) return false;
      return std::chrono::steady_clock::now() >= rep.ready_at() + after_ready;
    };
    while (!rep.eof() && std::chrono::steady_clock::now() < give_up && !(rep.ready() && due())) rep.read_some(2);
    ASSERT_FALSE(rep.eof()) << "the child ended by itself: " << rep.tail(4096);
    ASSERT_TRUE(rep.ready()) << "the child did not start in time";
    ::kill(pid, SIGKILL);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    rep.drain();
    model_events ev;
    std::istringstream lines(rep.lines());
    for (std::string line; std::getline(lines, line);) {
      ASSERT_NE(line.rfind("F ", 0), 0u) << line;
      if (line != "G") ev.parse(line);
    }
    acked += uint64_t(rep.acks());
    check_after_crash(s, seed, ev);
    if (testing::Test::HasFailure()) return;
  }
  EXPECT_GT(acked, 0u) << "no round was killed after a durable answer";
}

// ---- power cuts ----

// The workload of `seed` under a power-loss layer, at least `ops`
// operations. With `cut` (what each device loses, see power_loss::cut_all)
// the devices are cut once: `cut_after` into the run, or with `at_answer`
// when the first volume's write answered at_answer-th on the journal path
// is answered (its data and its update written, neither flushed yet).
// Keeps the images, the events known at the cut and in all, the callbacks
// with the layer's log length at each, and the layer's log.
struct layer_run {
  struct noted {
    cb_event e;
    size_t at;                // the layer's log length when the callback came
    uint64_t tseq = 0;        // update: the volume's last journal block then
    std::vector<uint64_t> blocks;  // addWriteBuf: the data blocks of the write
  };
  std::vector<tw_test::power_loss::image> cut;
  model_events at_cut, all;
  std::vector<noted> calls;
  std::vector<tw_test::power_loss::event> log;
  std::vector<std::string> failures;
};

void run_under_layer(journal_store& s, uint64_t seed, uint64_t ops, std::chrono::microseconds cut_after,
                     uint64_t at_answer, const std::string& cut, layer_run& out) {
  std::mutex m;
  std::atomic<bool> taken{false};
  uint64_t answers = 0;
  tw_test::power_loss layer;
  layer.add_file(s.jpath());
  layer.add_file(s.ppath());
  model_runner r(
      seed,
      [&](const std::string& line) {
        std::lock_guard<std::mutex> g(m);
        out.all.parse(line);
      },
      [&](const std::string& why) {
        std::lock_guard<std::mutex> g(m);
        out.failures.push_back(why);
      });
  r.install(s.conf);
  configure(s.conf, seed);
  r.on_event = [&](const cb_event& e) {
    layer_run::noted n{e, layer.log_size(), 0, {}};
    if (e.kind == cb::update)
      for (uint32_t base = 0; base < kModelBases; ++base)
        if (e.vol_cookie == model_vcookie(base)) n.tseq = tw_volOf(r.vid(base))->vl_tseq.load();
    if (e.kind == cb::add_write_buf && e.emap != nullptr) {
      uint64_t left = 0;
      const bool one = e.emap->pe_size == sizeof(tw_emap) + sizeof(tw_emapExtent);
      left = one ? e.emap->pe_emap[0].pe_count : (e.emap->pe_size - sizeof(tw_emap)) / sizeof(tw_emapExtent);
      for (uint32_t i = 0; left != 0; ++i) {
        const tw_emapExtent& x = e.emap->pe_emap[i];
        if (x.pe_block != TW_INVALID_BLOCK)
          for (uint64_t k = 0; k < x.pe_count; ++k) n.blocks.push_back(x.pe_block + k);
        left -= std::min<uint64_t>(left, x.pe_count);
      }
    }
    std::lock_guard<std::mutex> g(m);
    out.calls.push_back(std::move(n));
    if (!cut.empty() && at_answer != 0 && e.kind == cb::write_done && !e.fsync && e.vol_cookie == model_vcookie(0) &&
        ++answers == at_answer) {
      out.at_cut = out.all;
      out.cut = layer.cut_all(seed, cut);
      taken.store(true);
    }
  };
  ASSERT_EQ(s.start(), 0) << s.log;
  ASSERT_TRUE(r.open(s));
  std::thread cutter;
  if (!cut.empty() && at_answer == 0)
    cutter = std::thread([&] {
      std::this_thread::sleep_for(cut_after);
      std::lock_guard<std::mutex> g(m);  // no answer between the events noted and the cut
      out.at_cut = out.all;
      out.cut = layer.cut_all(seed, cut);
      taken.store(true);
    });
  // At least `ops` operations, and on until the cut.
  r.run(s, [&](uint64_t i) { return i < ops || (!cut.empty() && !taken.load() && i < 100 * ops); });
  if (cutter.joinable()) cutter.join();
  s.stop();
  out.log = layer.log();
}

TEST(TwWriteCrash, PowerCutsAtRandomMoments) {
  const uint64_t base = seed_of(101);
  const uint64_t rounds = env_u64("TQ_VUD_WRITE_POWER_ROUNDS", 3);
  for (uint64_t seed = base; seed < base + rounds; ++seed) {
    SCOPED_TRACE(testing::Message() << "TQ_VUD_WRITE_CRASH_SEED=" << seed);
    std::mt19937_64 rng(seed);
    journal_store s;
    layer_run run;
    // What the devices lose of their unflushed writes (journal, pool): each
    // block by chance; or the journal nothing and the pool everything, so
    // that every update the journal holds past the last pool flush has lost
    // its data. The cut comes at a random moment, or when a write was just
    // answered on the journal path.
    const std::string lose = seed % 3 == 1 ? "na" : "rr";
    const uint64_t at_answer = seed % 3 == 0 ? 0 : 1 + rng() % 20;
    SCOPED_TRACE("the devices lose " + lose + ", cut at answer " + std::to_string(at_answer));
    ASSERT_NO_FATAL_FAILURE(
        run_under_layer(s, seed, 100, std::chrono::microseconds(rng() % 300000), at_answer, lose, run));
    EXPECT_TRUE(run.failures.empty()) << text(run.failures);
    ASSERT_EQ(run.cut.size(), 2u);
    for (const std::string& p : {s.jpath(), s.ppath()}) {
      ASSERT_EQ(truncate(p.c_str(), 0), 0);
      ASSERT_EQ(truncate(p.c_str(), off_t(kJGiB)), 0);
    }
    for (int d = 0; d < 2; ++d) {
      const int fd = ::open(d == 0 ? s.jpath().c_str() : s.ppath().c_str(), O_RDWR | O_CLOEXEC);
      power_loss::apply(fd, run.cut[size_t(d)]);
      ::close(fd);
    }
    if (run.cut[1].empty()) continue;  // cut before the pool was formatted
    // Every write picked up at all may have reached the devices; only what
    // was durable at the cut must be there.
    model_events ev = run.at_cut;
    for (uint32_t b = 0; b < kModelBases; ++b) ev.picked[b] = run.all.picked[b];
    check_after_crash(s, seed, ev);
    if (testing::Test::HasFailure()) return;
  }
}

// A volume whose only write changed no block map (zeroing blocks never
// written) still has its durable answer covered: a cut that loses every
// unflushed write leaves the volume there.
TEST(TwWriteCrash, AVolumeWithADurableAnswerSurvivesACut) {
  journal_store s;
  std::vector<power_loss::image> cut;
  {
    callback_recorder rec;
    rec.install(s.conf);
    power_loss layer;
    layer.add_file(s.jpath());
    layer.add_file(s.ppath());
    ASSERT_EQ(s.start(), 0) << s.log;
    journal_store::capture();
    const uint64_t vid = tw_vcreate(s.gv, 5, 1, 0, kModelBlocks * B, false, true, model_vcookie(0));
    journal_store::captured();
    ASSERT_NE(vid, TW_INVALID_VID);
    const tw_version ver{0, 0};
    tw_fallocate(vid, 0, 0, 4 * B, &ver, reinterpret_cast<void*>(1));
    tw_fsync(vid, 0);
    ASSERT_TRUE(rec.wait_for([](const std::vector<cb_event>& es) {
      for (const cb_event& e : es)
        if (e.kind == cb::write_done && e.fsync && e.seq == 1) return true;
      return false;
    }));
    cut = layer.cut_all(1, "aa");
    s.stop();
  }
  for (const std::string& p : {s.jpath(), s.ppath()}) {
    ASSERT_EQ(truncate(p.c_str(), 0), 0);
    ASSERT_EQ(truncate(p.c_str(), off_t(kJGiB)), 0);
  }
  for (int d = 0; d < 2; ++d) {
    const int fd = ::open(d == 0 ? s.jpath().c_str() : s.ppath().c_str(), O_RDWR | O_CLOEXEC);
    power_loss::apply(fd, cut[size_t(d)]);
    ::close(fd);
  }
  ASSERT_EQ(s.start(), 0) << s.log;
  EXPECT_NE(find(s, 1), nullptr) << "the volume is gone after its write was reported durable";
  s.stop();
}

// From the layer's log: every durable answer of a volume comes after a
// flush of the pool device that follows the data writes of all its writes
// up to the answered sequence, and after a flush of the journal device
// that follows the write of the journal block holding the block-map update
// that answered that sequence.
TEST(TwWriteCrash, DurableAnswersComeOnlyAfterBothFlushes) {
  for (uint64_t seed : {seed_of(201), seed_of(201) + 1}) {
    SCOPED_TRACE(testing::Message() << "TQ_VUD_WRITE_CRASH_SEED=" << seed << (seed % 2 ? " (asynchronous writes)" : ""));
    journal_store s;
    layer_run run;
    ASSERT_NO_FATAL_FAILURE(run_under_layer(s, seed, 400, {}, 0, "", run));
    EXPECT_TRUE(run.failures.empty()) << text(run.failures);
    const int jdev = 0, pdev = 1;
    // Per log position: the last flush of each device before it.
    std::vector<long> jflush(run.log.size() + 1, -1), pflush(run.log.size() + 1, -1);
    // The position of each journal block's write (each is written once).
    std::map<uint64_t, size_t> jwrite;
    std::map<uint64_t, std::vector<size_t>> pwrites;  // pool block -> writes
    for (size_t i = 0; i < run.log.size(); ++i) {
      const auto& e = run.log[i];
      jflush[i + 1] = jflush[i];
      pflush[i + 1] = pflush[i];
      if (e.kind == power_loss::op::flush) (e.dev == jdev ? jflush : pflush)[i + 1] = long(i);
      if (e.kind != power_loss::op::write) continue;
      for (uint64_t k = 0; k < e.blocks; ++k) {
        if (e.dev == jdev && e.block + k >= TW_JOURNAL_FIRST_BLOCK) {
          EXPECT_EQ(jwrite.count(e.block + k), 0u) << "journal block " << e.block + k << " written twice";
          jwrite[e.block + k] = i;
        }
        if (e.dev == pdev) pwrites[e.block + k].push_back(i);
      }
    }
    // Per volume: when each write's data was on the device, and the
    // journal block of the update that answered each sequence.
    std::map<uint64_t, long> data_done[kModelBases];  // seq -> log position of its last data write
    std::map<uint64_t, uint64_t> answered_in[kModelBases];  // answered seq -> journal block sequence
    // (All of them first: a pass may answer a sequence before the updater's
    // own answer of it has reached the recorder.)
    auto base_of = [](const cb_event& e) {
      for (uint32_t b = 0; b < kModelBases; ++b)
        if (e.vol_cookie == model_vcookie(b)) return b;
      return kModelBases;
    };
    for (const auto& n : run.calls) {
      const uint32_t base = base_of(n.e);
      if (base == kModelBases) continue;
      if (n.e.kind == cb::add_write_buf) {
        long last = -1;
        for (uint64_t blk : n.blocks) {
          const auto& w = pwrites[blk];
          auto it = std::lower_bound(w.begin(), w.end(), n.at);  // its data write follows the announcement
          if (it == w.end()) {
            last = long(run.log.size());  // never written: no answer may cover it
            break;
          }
          last = std::max(last, long(*it));
        }
        data_done[base][n.e.seq] = last;
      }
      if (n.e.kind == cb::update) answered_in[base][n.e.seq] = n.tseq;
    }
    uint64_t durable_answers = 0;
    for (const auto& n : run.calls) {
      const uint32_t base = base_of(n.e);
      if (base == kModelBases || n.e.kind != cb::write_done || !n.e.fsync) continue;
      ++durable_answers;
      const uint64_t seq = n.e.seq;
      SCOPED_TRACE(testing::Message() << "the durable answer of volume " << model_base_id(base) << " at " << seq);
      long need = -1;
      for (const auto& [s2, at] : data_done[base]) {
        if (s2 > seq) break;
        need = std::max(need, at);
      }
      EXPECT_LT(need, pflush[n.at]) << "answered before the pool device was flushed over the data";
      const auto up = answered_in[base].lower_bound(seq);
      ASSERT_NE(up, answered_in[base].end()) << "a durable answer for a sequence never answered";
      const uint64_t jblock = up->second + TW_JOURNAL_FIRST_BLOCK - 1;
      ASSERT_EQ(jwrite.count(jblock), 1u) << "the journal block of the update was never written";
      EXPECT_LT(long(jwrite[jblock]), jflush[n.at]) << "answered before the journal was flushed over the update";
    }
    EXPECT_GT(durable_answers, 0u);
  }
}

}  // namespace
