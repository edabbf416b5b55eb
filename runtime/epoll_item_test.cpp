#include "runtime/epoll_item.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <random>
#include <set>

#include "runtime/pool_test_util.h"
#include "runtime/thread_pool.h"

namespace {

using tq::epoll_item;
using tq::thread_pool;
using tq::testing_pool::gate;
using tq::testing_pool::pool_with_recorder;
using tq::testing_pool::wait_until;

// A pipe whose read end is registered twice (two descriptors, one open
// file): one write makes both ready in the same poll.
struct twin_pipe {
  twin_pipe() {
    EXPECT_EQ(pipe2(fds, O_NONBLOCK), 0);
    twin = dup(fds[0]);
  }
  ~twin_pipe() {
    close(fds[0]);
    close(fds[1]);
    close(twin);
  }
  void make_ready() { ASSERT_EQ(write(fds[1], "x", 1), 1); }
  void drain() {
    char buf[64];
    while (read(fds[0], buf, sizeof buf) > 0) {
    }
  }
  int fds[2];
  int twin;
};

// One registered descriptor with a test-supplied body.
struct probe {
  explicit probe(std::function<void(probe&)> body) : item(&run, this), body(std::move(body)) {}
  static void run(void* self, epoll_item&) {
    auto* p = static_cast<probe*>(self);
    p->runs.fetch_add(1);
    p->worker = thread_pool::current_worker_id();
    p->body(*p);
  }
  epoll_item item;
  std::function<void(probe&)> body;
  std::atomic<int> runs{0};
  std::atomic<int> worker{-1};
};

TEST(PollSet, TwoReadyDescriptorsAreServedByTwoWorkers) {
  pool_with_recorder p(3);
  twin_pipe tp;
  std::atomic<int> entered{0};
  std::atomic<bool> both_inside_a{false}, both_inside_b{false};
  auto body = [&](std::atomic<bool>& both) {
    return [&](probe&) {
      entered.fetch_add(1);
      // Each waits for the other: only two workers at once can pass.
      both = wait_until([&] { return entered.load() >= 2; });
      tp.drain();
    };
  };
  probe a(body(both_inside_a)), b(body(both_inside_b));
  p.pool.add_poll_item(a.item, tp.fds[0]);
  p.pool.add_poll_item(b.item, tp.twin);
  ASSERT_TRUE(p.all_idle());
  tp.make_ready();
  ASSERT_TRUE(wait_until([&] { return a.runs.load() >= 1 && b.runs.load() >= 1; }));
  ASSERT_TRUE(wait_until([&] { return a.item.flags() == 0 && b.item.flags() == 0; }));
  EXPECT_TRUE(both_inside_a.load());
  EXPECT_TRUE(both_inside_b.load());
  EXPECT_NE(a.worker.load(), b.worker.load());
  p.pool.del_poll_item(a.item);
  p.pool.del_poll_item(b.item);
}

TEST(PollSet, ThePollRoleGoesToTheHighestIdleWorker) {
  pool_with_recorder p(4);
  ASSERT_TRUE(p.all_idle());
  ASSERT_TRUE(wait_until([&] { return p.pool.poll_role_holder() >= 0; }));
  int efd = eventfd(0, EFD_NONBLOCK);
  gate hold;
  probe pr([&](probe&) {
    uint64_t v;
    (void)!read(efd, &v, sizeof v);
    hold.wait();
  });
  p.pool.add_poll_item(pr.item, efd);
  const uint64_t one = 1;
  ASSERT_EQ(write(efd, &one, sizeof one), 8);
  ASSERT_TRUE(wait_until([&] { return hold.waiting() == 1; }));
  // The holder served the descriptor itself.
  const int holder = pr.worker.load();
  EXPECT_EQ(p.pool.poll_role_holder(), holder);
  hold.open();
  const int want = holder == 3 ? 2 : 3;
  EXPECT_TRUE(wait_until([&] { return p.pool.poll_role_holder() == want; }));
  p.pool.del_poll_item(pr.item);
  close(efd);
}

TEST(PollSet, WhatAPollHandsOverWakesWorkersWhenThePollEnds) {
  // A driver read queues its requests and asks for a worker each; the
  // wake-ups are made when the poll ends, one worker per few items, and the
  // polling worker counts as busy (it goes on to take the first itself).
  struct intake_case {
    const char* name;
    int items;
    uint64_t want_writes;
  };
  constexpr int share = int(thread_pool::items_per_wakeup);
  const intake_case cases[] = {
      {"one request: the poller takes it, nobody is woken", 1, 0},
      {"a few: one more worker", share - 1, 1},
      {"a share and one: two more workers", share + 1, 2},
  };
  for (const intake_case& c : cases) {
    SCOPED_TRACE(c.name);
    pool_with_recorder p(4);
    ASSERT_TRUE(p.all_idle());
    ASSERT_TRUE(wait_until([&] { return p.pool.poll_role_holder() >= 0; }));
    const int efd = eventfd(0, EFD_NONBLOCK);
    uint64_t before = 0;
    std::atomic<uint64_t> writes_inside{~uint64_t{0}};
    probe intake([&](probe&) {
      uint64_t v;
      if (read(efd, &v, sizeof v) != 8) return;
      p.rec.add(thread_pool::sm, c.items);
      p.pool.wake_up_workers(c.items);
      writes_inside = p.pool.wakeup_writes() - before;
    });
    p.pool.add_poll_item(intake.item, efd);
    before = p.pool.wakeup_writes();
    const uint64_t one = 1;
    ASSERT_EQ(write(efd, &one, sizeof one), 8);
    ASSERT_TRUE(wait_until([&] { return p.rec.taken() == size_t(c.items); }));
    ASSERT_TRUE(p.all_idle());
    EXPECT_EQ(writes_inside.load(), 0u) << "nothing is woken while the poll runs";
    EXPECT_EQ(p.pool.wakeup_writes() - before, c.want_writes);
    if (c.want_writes == 0) {
      // Nobody else was woken: the worker that polled ran the request.
      ASSERT_EQ(p.rec.log().size(), 1u);
      EXPECT_EQ(p.rec.log()[0].worker, intake.worker.load());
    }
    p.pool.del_poll_item(intake.item);
    close(efd);
  }
}

TEST(PollSet, ADescriptorIsNeverServedByTwoWorkersAtOnce) {
  pool_with_recorder p(4);
  constexpr int items = 3, producers = 3, writes_each = 3000;
  struct counted {
    int fd = eventfd(0, EFD_NONBLOCK);
    std::atomic<int> inside{0}, overlaps{0};
    std::atomic<uint64_t> seen{0};
  } c[items];
  std::vector<std::unique_ptr<probe>> probes;
  for (int i = 0; i < items; ++i) {
    probes.push_back(std::make_unique<probe>([&c, i](probe&) {
      if (c[i].inside.fetch_add(1) != 0) c[i].overlaps.fetch_add(1);
      uint64_t v = 0;
      if (read(c[i].fd, &v, sizeof v) == 8) c[i].seen.fetch_add(v);
      std::this_thread::yield();  // widen the window a second worker would need
      c[i].inside.fetch_sub(1);
    }));
    p.pool.add_poll_item(probes[i]->item, c[i].fd);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < producers; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand rng(t + 1);
      const uint64_t one = 1;
      for (int n = 0; n < writes_each; ++n) (void)!write(c[rng() % items].fd, &one, sizeof one);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(wait_until([&] {
    uint64_t total = 0;
    for (auto& x : c) total += x.seen.load();
    return total == uint64_t{producers} * writes_each;
  }));
  for (int i = 0; i < items; ++i) {
    EXPECT_EQ(c[i].overlaps.load(), 0) << i;
    p.pool.del_poll_item(probes[i]->item);
    close(c[i].fd);
  }
}

TEST(PollSet, RemovalDropsTheQueuedHighPriorityEntry) {
  pool_with_recorder p(2);
  ASSERT_TRUE(p.all_idle());
  // One worker is kept inside an engine item; the other holds the poll role.
  gate busy;
  p.rec.on_item = [&](thread_pool::work_type) { busy.wait(); };
  p.rec.add_and_wake(thread_pool::sm);
  ASSERT_TRUE(wait_until([&] { return busy.waiting() == 1; }));

  twin_pipe tp;
  gate serving;
  auto body = [&](probe&) { serving.wait(); tp.drain(); };
  probe a(body), b(body);
  p.pool.add_poll_item(a.item, tp.fds[0]);
  p.pool.add_poll_item(b.item, tp.twin);
  tp.make_ready();
  // The poller runs one itself and queues the other: nobody is free for it.
  ASSERT_TRUE(wait_until([&] { return serving.waiting() == 1; }));
  ASSERT_TRUE(wait_until([&] { return p.pool.items_pending(thread_pool::cpu) == 1; }));
  probe& queued = a.runs.load() ? b : a;
  probe& served = a.runs.load() ? a : b;
  EXPECT_EQ(queued.item.flags(), epoll_item::busy | epoll_item::pending);

  std::thread remover([&] { p.pool.del_poll_item(queued.item); });
  ASSERT_TRUE(wait_until([&] { return p.pool.paused_mask() == thread_pool::drivers_mask(); }));
  busy.open();
  serving.open();
  remover.join();
  EXPECT_EQ(queued.runs.load(), 0);
  EXPECT_EQ(queued.item.flags(), 0u);
  EXPECT_EQ(p.pool.items_pending(thread_pool::cpu), 0);
  EXPECT_EQ(p.pool.paused_mask(), 0u);

  // The remaining descriptor still works; the removed one stays silent.
  const int before = served.runs.load();
  tp.make_ready();
  EXPECT_TRUE(wait_until([&] { return served.runs.load() > before; }));
  EXPECT_EQ(queued.runs.load(), 0);
  p.pool.del_poll_item(served.item);
}

TEST(PollSet, WhileTheDriversArePausedAPollRunsNothing) {
  // The pause has completed on every worker when the descriptors become
  // ready: the holder's poll must not run the last ready item itself, or a
  // removal under way could neither drop it nor wait for it, and the owner
  // would free an item that is still about to run.
  struct test_case {
    const char* name;
    bool remove_one;
  };
  const test_case cases[] = {
      {"both kept: both run after the resume", false},
      {"one removed during the pause: it never runs", true},
  };
  for (const test_case& tc : cases) {
    SCOPED_TRACE(tc.name);
    pool_with_recorder p(2);
    ASSERT_TRUE(p.all_idle());
    ASSERT_TRUE(wait_until([&] { return p.pool.poll_role_holder() >= 0; }));
    struct counted_fd {
      int fd = eventfd(0, EFD_NONBLOCK);
      ~counted_fd() { close(fd); }
    } x, y;
    auto drain = [](int fd) {
      return [fd](probe&) {
        uint64_t v;
        (void)!read(fd, &v, sizeof v);
      };
    };
    probe kept(drain(x.fd)), removed(drain(y.fd));
    p.pool.add_poll_item(kept.item, x.fd);
    p.pool.add_poll_item(removed.item, y.fd);

    p.pool.pause_drivers();
    const uint64_t one = 1;
    ASSERT_EQ(write(x.fd, &one, sizeof one), 8);
    ASSERT_EQ(write(y.fd, &one, sizeof one), 8);
    // The holder polls once and queues both.
    ASSERT_TRUE(wait_until([&] { return p.pool.items_pending(thread_pool::cpu) == 2; }));
    EXPECT_EQ(kept.runs.load() + removed.runs.load(), 0);
    EXPECT_EQ(removed.item.flags(), epoll_item::busy | epoll_item::pending);

    if (tc.remove_one) {
      p.pool.del_poll_item(removed.item);
      EXPECT_EQ(p.pool.items_pending(thread_pool::cpu), 1);
      EXPECT_EQ(removed.item.flags(), 0u);
    }
    p.pool.resume_drivers();
    EXPECT_EQ(p.pool.paused_mask(), 0u);
    // A poll while an item still waits or runs marks it pending: it may run
    // once more, to find nothing left to read.
    EXPECT_TRUE(wait_until([&] { return kept.runs.load() >= 1 && kept.item.flags() == 0; }));
    if (!tc.remove_one) {
      EXPECT_TRUE(wait_until([&] { return removed.runs.load() >= 1 && removed.item.flags() == 0; }));
    }
    EXPECT_TRUE(wait_until([&] { return p.pool.items_pending(thread_pool::cpu) == 0; }));
    if (tc.remove_one) EXPECT_EQ(removed.runs.load(), 0);

    // After the resume the poll role is armed again: new readiness is served.
    const int before = kept.runs.load();
    ASSERT_EQ(write(x.fd, &one, sizeof one), 8);
    EXPECT_TRUE(wait_until([&] { return kept.runs.load() > before; }));
    p.pool.del_poll_item(kept.item);
    if (!tc.remove_one) p.pool.del_poll_item(removed.item);
  }
}

TEST(PollSet, MoreReadyDescriptorsThanOnePollTakes) {
  // One poll returns at most 100 events; the holder must poll again.
  pool_with_recorder p(3);
  constexpr int n = 150;
  std::vector<int> fds;
  std::vector<std::unique_ptr<probe>> probes;
  std::atomic<int> served{0};
  for (int i = 0; i < n; ++i) {
    const int fd = eventfd(0, EFD_NONBLOCK);
    fds.push_back(fd);
    probes.push_back(std::make_unique<probe>([fd, &served](probe&) {
      uint64_t v;
      if (read(fd, &v, sizeof v) == 8) served.fetch_add(1);
    }));
  }
  // Ready before they are registered, so a single poll can see them all.
  const uint64_t one = 1;
  for (int fd : fds) ASSERT_EQ(write(fd, &one, sizeof one), 8);
  for (int i = 0; i < n; ++i) p.pool.add_poll_item(probes[i]->item, fds[i]);
  EXPECT_TRUE(wait_until([&] { return served.load() == n; }));
  for (int i = 0; i < n; ++i) {
    p.pool.del_poll_item(probes[i]->item);
    close(fds[i]);
  }
}

TEST(PollSet, TheHolderWokenForOtherWorkStillServesReadiness) {
  // The only worker holds the poll role for good: every wake for other work
  // frees the role and the worker claims it again before it sleeps. A
  // descriptor that becomes ready while it sleeps, while it runs an item, or
  // in both places, must be served each time.
  pool_with_recorder p(1);
  ASSERT_TRUE(p.all_idle());
  const int fd = eventfd(0, EFD_NONBLOCK);
  std::atomic<uint64_t> served{0};
  probe pr([&](probe&) {
    uint64_t v;
    if (read(fd, &v, sizeof v) == 8) served.fetch_add(v);
  });
  p.pool.add_poll_item(pr.item, fd);
  const uint64_t one = 1;
  std::atomic<bool> ready_inside_item{false};
  p.rec.on_item = [&](thread_pool::work_type) {
    if (ready_inside_item.load()) {
      ASSERT_EQ(write(fd, &one, sizeof one), 8);
    }
  };
  enum when { asleep, inside_item, both };
  uint64_t want = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const when w = static_cast<when>(round % 3);
    ready_inside_item.store(w != asleep);
    const size_t taken = p.rec.taken();
    p.rec.add_and_wake(thread_pool::sm);
    ASSERT_TRUE(wait_until([&] { return p.rec.taken() == taken + 1; }));
    if (w != inside_item) {
      ASSERT_TRUE(p.all_idle());
      ASSERT_EQ(write(fd, &one, sizeof one), 8);
    }
    want += w == both ? 2 : 1;
    ASSERT_TRUE(wait_until([&] { return served.load() == want; }));
  }
  p.pool.del_poll_item(pr.item);
  close(fd);
}

// A stand-in for the kernel-driver channel: the pool needs only these two.
struct fake_channel {
  static void process(void* self, epoll_item&) {
    auto* c = static_cast<fake_channel*>(self);
    uint64_t v;
    if (read(c->fd, &v, sizeof v) == 8) c->requests.fetch_add(v);
  }
  int control_fd() const { return fd; }
  int fd = eventfd(0, EFD_NONBLOCK);
  epoll_item epoll_item_{&process, this};
  std::atomic<uint64_t> requests{0};
};

TEST(PollSet, DriverChannelRegistersItsControlDescriptor) {
  pool_with_recorder p(2);
  fake_channel ch;
  p.pool.add_driver_instance(ch);
  EXPECT_EQ(ch.epoll_item_.fd(), ch.fd);
  const uint64_t three = 3;
  ASSERT_EQ(write(ch.fd, &three, sizeof three), 8);
  EXPECT_TRUE(wait_until([&] { return ch.requests.load() == 3; }));
  p.pool.del_driver_instance(ch);
  close(ch.fd);
  ch.fd = -1;
  p.pool.del_driver_instance(ch);  // closed channel: nothing to remove
}

TEST(PollSet, AioCompletionItemIsRegisteredAtInit) {
  pool_with_recorder p(2);
  // The recorder's completion descriptor was registered by init.
  EXPECT_EQ(p.rec.poll_item().fd(), p.rec.poll_fd());
}

}  // namespace
