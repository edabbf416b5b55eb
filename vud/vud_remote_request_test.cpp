// The base of the native-volume target requests over a datastore on sparse
// files: the drain that flushes and snapshots run (every earlier write's
// writeback and flush completions, then durability of the volume's last
// write) on a stable volume and on one answered with its journal written.
#include "vud/vud_remote_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "messaging/rdwr_bodies.h"
#include "runtime/sm_test_util.h"
#include "vud/vud_callbacks.h"
#include "vud/vud_device.h"
#include "vud/vud_node_test_util.h"

namespace {

using namespace vud_testing;
using repl::target::EventSet;
using repl::target::EventType;

// The drain as a machine: the device step, then the three drain actions;
// fsync_done answers.
struct drain_table {
  enum : uint32_t { device = sm::begin_user_states, wb, flush_barrier, flush_complete, num_states = flush_complete };
  std::vector<sm::Transition> cells = std::vector<sm::Transition>((num_states + 1) * sm::num_events);
  const char* names[num_states + 1] = {"Drain::invalid",  "Drain::start",         "Drain::end",
                                       "Drain::device",   "Drain::wait_writeback", "Drain::wait_flush_barrier",
                                       "Drain::wait_flush_complete"};
  uint16_t watch[num_states + 1] = {};
  sm::TransitionTable table;
  template <class M>
  explicit drain_table(M*) {
    table.num_states_ = num_states;
    table.transitions_ = cells.data();
    table.state_names_ = names;
    table.watch_states_ = watch;
    table.type_ = 246;
    sm::build_cells(table, {{sm::start, sm::create, device, sm::action(&M::step)},
                            {device, sm::success, wb, sm::action(&M::wait_writeback_complete)},
                            {device, sm::failure, sm::end, sm::action(&M::finish)},
                            {wb, sm::flush_complete, wb, &StateMachine::defer_action},
                            {wb, sm::writeback_complete, flush_barrier, sm::action(&M::wait_flush_barrier)},
                            {flush_barrier, sm::flush_complete, flush_complete, sm::action(&M::wait_flush_complete)},
                            {flush_complete, sm::fsync_done, sm::end, sm::action(&M::finish)}});
  }
};

class DrainRequest : public tqv::RemoteRequest {
 public:
  DrainRequest(tqv::DataStore& ds, rpc::uptr msg, dm::dev_id dev)
      : RemoteRequest(table(), ds, std::move(msg)), dev_id_(dev) {}
  static sm::TransitionTable& table() {
    static drain_table t(static_cast<DrainRequest*>(nullptr));
    static bool reg = sm::register_table("VudDrainTestRequest", t.table);
    (void)reg;
    return t.table;
  }
  void step(sm::Event, void*) { get_device(dev_id_, any_version); }
  void finish(sm::Event, void*) {
    done_flush_seq = vud_ds().get_vud_device(dev_id_)->flush_record().last_flush_seq();
    reply();
  }
  static inline std::atomic<uint64_t> done_flush_seq{0};

 private:
  dm::dev_id dev_id_;
};

rpc::uptr flush_msg(dm::dev_id dev) {
  rpc::uptr m = rpc::make_heap();
  m->make_request<net::rdwr_req>(MsgId::flush, 7, dev, io::off(0), io::len32(0), 0, 0, net::Timestamp{});
  m->set_msg_id(net::link_msg_id(net::link_type::req, net::node_id16(net::node_id(2))));
  return m;
}

int32_t status_of(const std::vector<uint8_t>& b) {
  int32_t s = 1;
  if (b.size() >= 4) std::memcpy(&s, b.data(), 4);
  return s;
}

// One block written straight to the store (the write request's own test
// covers the request); the test drives the completions.
class block_buf final : public tqv::data_buf_interface {
 public:
  explicit block_buf(uint64_t off) : data_buf_interface(io::range(io::off(off), io::len(4096))) {
    if (posix_memalign(&mem_, 4096, 4096) != 0) abort();
    std::memset(mem_, 0x5a, 4096);
    iov_ = iovec{mem_, 4096};
  }
  ~block_buf() override { free(mem_); }
  io::data_desc get_data() override { return io::data_desc{&iov_, 1}; }
  void fsync_done(bool) override {}
  void write_done() override {}
  void stable() override {}

 private:
  void* mem_ = nullptr;
  iovec iov_{};
};

// Runs the engine and the callback handler until `done` or 60 s.
template <class F>
bool pump(F&& done) {
  tqv::CallbackHandler* h = tqv::CallbackHandler::instance();
  return sm::testing::wait_until(
      [&] {
        while (h->queued() != 0) h->do_work();
        sm::testing::drain();
        return done();
      },
      std::chrono::milliseconds(60000));
}

// A flush on a stable volume answers once the earlier entries' writeback
// and flush kinds completed, in that order, and not before.
TEST(VudRemoteRequestBase, DrainWaitsForEarlierWritesOnAStableVolume) {
  node_files f;
  node n;
  n.start(three_volumes(), f.storage());
  ASSERT_EQ(n.init_status, tq::Status::ok) << n.log;
  tq::intrusive_ptr<tqv::Device> d = n.ds->get_vud_device(42);
  ASSERT_TRUE(d && d->vud_stable());
  // A write in flight, as the write request enters.
  repl::target::Barrier::AcquiredInstance w = d->barrier.try_enter(EventSet{EventType::writeback, EventType::flush});
  ASSERT_TRUE(w);
  (new DrainRequest(*n.ds, flush_msg(42), 42))->run();
  sm::testing::drain();
  EXPECT_TRUE(n.t->bodies().empty()) << "answered before the earlier write was written";
  d->barrier.complete(w, EventSet{EventType::writeback});
  sm::testing::drain();
  EXPECT_TRUE(n.t->bodies().empty()) << "answered before the earlier write was flushed";
  d->barrier.complete(w, EventSet{EventType::flush});
  ASSERT_TRUE(pump([&] { return !n.t->bodies().empty(); }));
  EXPECT_EQ(status_of(n.t->bodies().at(0)), 0);
}

// On a volume answered with its journal written (one replica, mounted
// here), the drain waits for a durable flush of the last write.
TEST(VudRemoteRequestBase, DrainWaitsForDurabilityOnAnUnstableVolume) {
  node_files f;
  node n;
  cdb::block_state local = volume(46, {1});
  local.mounted_on = net::node_id(me);
  n.start(cluster_state({PoolState::up}, {volume(42), local}), f.storage());
  ASSERT_EQ(n.init_status, tq::Status::ok) << n.log;
  tq::intrusive_ptr<tqv::Device> d = n.ds->get_vud_device(46);
  ASSERT_TRUE(d && d->has_volume());
  ASSERT_FALSE(d->vud_stable());
  io::data_buf::ref b(new block_buf(8192), tq::ref_action::adopt);
  const uint32_t crc = tqv::vud_crc_calculate(static_cast<tqv::data_buf_interface&>(*b).get_data().iov_[0].iov_base,
                                              4096);
  n.ds->write(d->fh(), static_cast<tqv::data_buf_interface&>(*b), &crc, 0, 0);
  const uint64_t seq = 1;
  // The journal-written answer first: the volume's writes are answered.
  ASSERT_TRUE(pump([&] { return d->flush_record().last_unstable_flush_seq() >= seq; }));
  DrainRequest::done_flush_seq = 0;
  (new DrainRequest(*n.ds, flush_msg(46), 46))->run();
  ASSERT_TRUE(pump([&] { return !n.t->bodies().empty(); }));
  EXPECT_EQ(status_of(n.t->bodies().at(0)), 0);
  EXPECT_GE(DrainRequest::done_flush_seq.load(), seq) << "answered before a durable flush covered the write";
  ASSERT_TRUE(pump([&] { return d->flush_record().last_stable_seq() >= seq; }));
}

}  // namespace
