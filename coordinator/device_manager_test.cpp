// The device manager against a scripted driver on the other end of a
// seqpacket socket pair: attach and detach with the driver's answers, minors
// the map cannot hold, and the go-live reconcile of the driver's devices
// with the volumes mounted here.
#include "coordinator/device_manager.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/engine/recording_cluster.h"
#include "coordinator/coordinator_test_util.h"
#include "coordinator/data_store.h"
#include "coordinator/transport_double.h"

namespace {

using repl::coordinator::DataStore;
using repl::coordinator::Device;
using repl::coordinator::DeviceManager;

constexpr uint64_t GiB = uint64_t(1) << 30;

// What the daemon asked of the driver.
struct driver_call {
  std::string what;  // "add", "remove", "resize"
  uint64_t dev_id;
  uint64_t arg;  // add: size; remove: force; resize: size
  int32_t queue_depth = 0;
  bool operator==(const driver_call&) const = default;
};

std::ostream& operator<<(std::ostream& o, const driver_call& c) {
  return o << c.what << "(" << c.dev_id << ", " << c.arg << ", qd " << c.queue_depth << ")";
}

// The driver's side: answers the init ioctl with `devices`, hands out
// `minors` in turn for adds, refuses unforced removes of `busy` devices.
class scripted_driver {
 public:
  std::vector<tqd::tqd_dev_id> devices;
  std::vector<uint32_t> minors;
  std::set<uint64_t> busy;

  scripted_driver() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    daemon_end_ = unique_fd(sv[0]);
    peer_ = sv[1];
  }
  ~scripted_driver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(peer_);
  }
  void start() { thread_ = std::thread([this] { serve(); }); }
  unique_fd take_daemon_end() { return std::move(daemon_end_); }
  std::vector<driver_call> calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }

 private:
  void answer(int64_t v) { ::send(peer_, &v, sizeof(v), MSG_NOSIGNAL); }
  void serve() {
    std::vector<uint8_t> buf(1 << 16);
    size_t next_minor = 0;
    while (!stop_) {
      pollfd p{peer_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(peer_, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      tqd::fuse_out_header h;
      memcpy(&h, buf.data(), sizeof(h));
      const uint8_t* body = buf.data() + sizeof(h);
      std::lock_guard g(mu_);
      switch (h.error) {
        case tqd::TQD_INIT: {
          std::vector<uint8_t> a(sizeof(tqd::tqd_init_in) + devices.size() * sizeof(tqd::tqd_dev_id));
          tqd::tqd_init_in in{10, static_cast<uint32_t>(devices.size())};
          memcpy(a.data(), &in, sizeof(in));
          if (!devices.empty()) memcpy(a.data() + sizeof(in), devices.data(), devices.size() * sizeof(devices[0]));
          ::send(peer_, a.data(), a.size(), MSG_NOSIGNAL);
          break;
        }
        case tqd::TQD_ADD: {
          tqd::tqd_add_out o;
          memcpy(&o, body, sizeof(o));
          calls_.push_back({"add", o.dev_id, o.size, o.queue_depth});
          answer(next_minor < minors.size() ? int64_t(minors[next_minor++]) : int64_t(-ENOSPC));
          break;
        }
        case tqd::TQD_REMOVE: {
          tqd::tqd_remove_out o;
          memcpy(&o, body, sizeof(o));
          calls_.push_back({"remove", o.dev_id, o.force});
          answer(!o.force && busy.contains(o.dev_id) ? -EBUSY : static_cast<int64_t>(n));
          break;
        }
        case tqd::TQD_UPDATE_SIZE: {
          tqd::tqd_update_size o;
          memcpy(&o, body, sizeof(o));
          calls_.push_back({"resize", o.dev_id, o.size});
          answer(n);
          break;
        }
        default:
          if (h.error > 0) answer(-EINVAL);  // replies to records need no answer
      }
    }
  }

  unique_fd daemon_end_;
  int peer_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<driver_call> calls_;
  std::thread thread_;
};

// A device of volume `id`; it shuts down (which lets its sets go, and the
// sets it) when the returned holder goes.
coordinator_testing::test_device make_device(dm::dev_id id, bool readonly = false) {
  cdb::block_state b = coordinator_testing::volume({coordinator_testing::record({1, 2}, {1, 2})}, readonly);
  b.dev_id = id;
  return coordinator_testing::test_device(b);
}

TEST(DeviceManager, AttachKeepsOnlyMinorsTheMapHolds) {
  struct Case {
    const char* name;
    std::vector<uint32_t> minors;  // what the driver hands out
    int want;
    std::vector<driver_call> calls;
  };
  const Case cases[] = {
      {"lowest minor", {1}, 0, {{"add", 42, GiB, 128}}},
      {"highest minor", {611}, 0, {{"add", 42, GiB, 128}}},
      {"minor 0 is the daemon's no device", {0}, -1, {{"add", 42, GiB, 128}, {"remove", 42, 1}}},
      {"minor 612 is past the map", {612}, -1, {{"add", 42, GiB, 128}, {"remove", 42, 1}}},
      {"minor far past the map", {70000}, -1, {{"add", 42, GiB, 128}, {"remove", 42, 1}}},
      {"the driver refuses", {}, -1, {{"add", 42, GiB, 128}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_driver drv;
    drv.minors = c.minors;
    drv.start();
    DeviceManager mgr(nullptr);
    ASSERT_TRUE(mgr.init_fd(drv.take_daemon_end(), tqd::transport::form::seqpacket).is_ok());
    const auto held = make_device(42);
    const auto& dev = held.dev;
    EXPECT_EQ(mgr.attach(dev), c.want);
    EXPECT_EQ(drv.calls(), c.calls);
    if (c.want == 0) {
      EXPECT_EQ(dev->minor(), c.minors[0]);
      EXPECT_EQ(mgr.find_minor_ptr(c.minors[0]), dev.get());
    } else {
      EXPECT_EQ(dev->minor(), 0u);
      for (uint32_t m : c.minors) EXPECT_EQ(mgr.find_minor_ptr(m), nullptr);
    }
  }
  sm::testing::settle();  // frees the devices the cases let go
}

TEST(DeviceManager, DetachResizeAndBusyDevices) {
  {  // the devices go before the scans that free them
    scripted_driver drv;
    drv.minors = {4, 5};
    drv.busy = {43};
    drv.start();
    DeviceManager mgr(nullptr);
    ASSERT_TRUE(mgr.init_fd(drv.take_daemon_end(), tqd::transport::form::seqpacket).is_ok());
    const auto held_a = make_device(42), held_b = make_device(43);
    const auto &a = held_a.dev, &b = held_b.dev;
    ASSERT_EQ(mgr.attach(a), 0);
    ASSERT_EQ(mgr.attach(b), 0);
    EXPECT_EQ(mgr.update_size(42, 2 * GiB), 0);
    // An unforced remove of a device in use leaves it in place.
    EXPECT_EQ(mgr.try_detach(*b), -16);
    EXPECT_EQ(mgr.find_minor_ptr(5), b.get());
    EXPECT_EQ(mgr.try_detach(*a), 0);
    EXPECT_EQ(mgr.find_minor_ptr(4), nullptr);
    EXPECT_EQ(a->minor(), 0u);
    mgr.detach(*b);
    EXPECT_EQ(mgr.find_minor_ptr(5), nullptr);
    EXPECT_EQ(drv.calls(), (std::vector<driver_call>{{"add", 42, GiB, 128},
                                                     {"add", 43, GiB, 128},
                                                     {"resize", 42, 2 * GiB},
                                                     {"remove", 43, 0},
                                                     {"remove", 42, 0},
                                                     {"remove", 43, 1}}));
  }
  sm::testing::settle();
}

// Node 0's data store over three nodes, with the real device manager.
cdb::ClusterState three_nodes(std::vector<cdb::block_state> volumes) {
  cdb::ClusterState st;
  st.version = 5;
  for (uint32_t n = 0; n < 3; ++n) {
    node_config c;
    c.state = NodeState::up;
    c.sw_ver = dm::sw_version::current();
    c.pool_status_list = {pool_status{coordinator_testing::pool_of(n), PoolState::up, false, Cos::none}};
    st.nodes.push_back(c);
  }
  st.devices = std::move(volumes);
  return st;
}

cdb::block_state vol(dm::dev_id id, net::node_id mounted_on) {
  cdb::block_state b =
      coordinator_testing::volume({coordinator_testing::record({0, 1, 2}, {0, 1, 2})}, false, 10, mounted_on);
  b.dev_id = id;
  return b;
}

// The driver holds 5, 9 and two entries with minors the map cannot hold;
// volumes 5 and 7 are mounted here, 8 elsewhere: 5 is taken over, 7
// attached, 9 and the bad entries removed.
TEST(DeviceManager, ReconcileTakesOverAttachesAndRemoves) {
  const bool engine_ready = (sm::testing::ensure_engine(), sm::testing::drain(), true);
  ASSERT_TRUE(engine_ready);
  sm::testing::worker_pool pool{3};
  // The engine's scan, which the data store's shutdown waits for, comes
  // from the watchdog in a daemon; here from a thread of the test.
  std::atomic<bool> ticking{true};
  std::thread ticker([&] {
    while (ticking) {
      StateMachine::engine_.watchdog_run();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  scripted_driver drv;
  drv.devices = {{1, 0, 5, GiB}, {2, 0, 9, GiB}, {0, 0, 11, GiB}, {612, 0, 12, GiB}};
  drv.minors = {3};
  drv.start();
  auto cluster = std::make_shared<engine_testing::RecordingCluster>();
  auto ds = std::make_shared<DataStore>(std::make_shared<coordinator_testing::transport_double>(0), cluster,
                                        default_runtime_config(),
                                        three_nodes({vol(5, net::node_id(0)), vol(7, net::node_id(0)),
                                                     vol(8, net::node_id(1))}));
  ds->register_handlers();
  {
    DeviceManager mgr(ds);
    ds->set_device_manager(&mgr);
    ASSERT_TRUE(mgr.init_fd(drv.take_daemon_end(), tqd::transport::form::seqpacket).is_ok());
    EXPECT_EQ(mgr.kernel_devs().size(), 4u);

    testing::internal::CaptureStderr();
    repl::NodeEvent up(6, net::node_id(0), NodeState::up, "",
                       {pool_status{coordinator_testing::pool_of(0), PoolState::up, false, Cos::none}},
                       dm::sw_version::current(), {});
    ASSERT_TRUE(ds->node_state_change(up).is_ok());
    const std::string log = testing::internal::GetCapturedStderr();

    for (const char* line : {"reconcile: dev 11 has minor 0 outside 1-611", "reconcile: dev 12 has minor 612 outside 1-611",
                             "reconcile: dev 5 already mounted", "attach_if_mounted: dev 7 should be mounted but is not",
                             "remove_unmounted: no match for dev 9, remove from kernel",
                             "remove_unmounted: Done removing unwanted attached devices"})
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(drv.calls(), (std::vector<driver_call>{{"remove", 11, 1},
                                                     {"remove", 12, 1},
                                                     {"add", 7, GiB, 128},
                                                     {"remove", 9, 1}}));
    auto d5 = mgr.find_minor(1), d7 = mgr.find_minor(3);
    ASSERT_TRUE(d5);
    ASSERT_TRUE(d7);
    EXPECT_EQ(d5->id(), dm::dev_id(5));
    EXPECT_EQ(d7->id(), dm::dev_id(7));
    EXPECT_EQ(mgr.find_minor_ptr(2), nullptr);
    mgr.shutdown();
    ds->set_device_manager(nullptr);
  }
  ds->shutdown();
  ticking = false;
  ticker.join();
}

// A daemon started outside its node's namespace finds no control device:
// it keeps serving without kernel devices (one alert, the data store left
// without a device manager). A control path that exists but is no driver
// fails the start as any other driver failure does. Each engine start makes
// a manager of its own; a start repeated within the day (a BlockInit retried)
// raises no second alert, since the throttle is the process's, not the
// channel's.
TEST(DeviceManager, NodeWithoutKernelDriver) {
  const bool engine_ready = (sm::testing::ensure_engine(), sm::testing::drain(), true);
  ASSERT_TRUE(engine_ready);
  char tmpl[] = "/tmp/tq-dm-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string plain = dir + "/plain";
  FILE* f = fopen(plain.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  struct Case {
    const char* name;
    std::string path;
    bool started;  // init returns 0
    bool linked;   // the data store still has the manager
  };
  const Case cases[] = {
      {"no control device", dir + "/tqd-control", true, false},
      {"a directory", dir, false, true},
      {"a plain file answers no init", plain, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tqd::alert_throttle throttle;  // this case's process
    auto cluster = std::make_shared<engine_testing::RecordingCluster>();
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start == 0 ? "first start" : "second start");
      auto ds = std::make_shared<DataStore>(std::make_shared<coordinator_testing::transport_double>(0), cluster,
                                            default_runtime_config(), three_nodes({vol(5, net::node_id(0))}));
      {
        DeviceManager mgr(ds, &throttle);
        ds->set_device_manager(&mgr);
        testing::internal::CaptureStderr();
        const tq::Status s = mgr.init(c.path, default_runtime_config());
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.is_ok(), c.started) << s.value();
        EXPECT_EQ(ds->device_manager() == &mgr, c.linked);
        ASSERT_EQ(cluster->alerts().size(), 1u);
        EXPECT_EQ(cluster->alerts()[0].type, tq::AlertType::driver_init_failed);
        if (c.started) {
          EXPECT_NE(log.find("no kernel driver at " + c.path), std::string::npos) << log;
        }
        mgr.shutdown();
        ds->set_device_manager(nullptr);
      }
      ds->shutdown();
    }
  }
  unlink(plain.c_str());
  rmdir(dir.c_str());
}

}  // namespace
