/*
 * Exercises the message handle through its own methods and through the plain functions over it:
 * layout, storage choice, header room, shared content, moves, ids and gather lists. Several cases
 * install Release::fn as the free function with a Release object as the hint, so the call count
 * shows when content is let go. Broken preconditions run as death tests, where a child process
 * dies and the parent's message is unaffected.
 */
#include "messaging/zmq/msg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "messaging/zmq/msg_api.h"

namespace zmq {
namespace {

// Counts how often content is released. The object travels as the hint, which lets fn be a plain
// static function, and the counter is atomic because the last close may come from any of several
// threads.
struct Release {
  std::atomic<int> calls{0};
  void* last_data = nullptr;
  static void fn(void* data, void* hint) {
    auto* r = static_cast<Release*>(hint);
    r->last_data = data;
    r->calls.fetch_add(1);
  }
};

class MsgTest : public ::testing::Test {
 protected:
  // This style runs the death statement in a freshly executed copy of the test binary instead of a
  // bare fork, which matters in a program that also starts threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The offsets leave no gap: id, content pointer and size take 24 bytes, the 39-byte header room
// ends at 63, and the flags byte completes the 64.
TEST_F(MsgTest, HandleLayout) {
  EXPECT_EQ(sizeof(msg_t), 64u);
  EXPECT_EQ(offsetof(msg_t, id_), 0u);
  EXPECT_EQ(offsetof(msg_t, content_), 8u);
  EXPECT_EQ(offsetof(msg_t, size_), 16u);
  EXPECT_EQ(offsetof(msg_t, hdr_), 24u);
  EXPECT_EQ(sizeof(msg_t::hdr_), 39u);
  EXPECT_EQ(offsetof(msg_t, flags_), 63u);
  EXPECT_EQ(sizeof(zmq_content), 56u);
}

TEST_F(MsgTest, InitSizeTakesSmallBlocksFromThePool) {
  // 1032 and 1033 sit on either side of the pool limit, so a shift of one byte in either direction
  // fails the test. Size 0 must still get a content block.
  struct Case {
    size_t n;
    bool pooled;
  } cases[] = {{0, true}, {1, true}, {1032, true}, {1033, false}, {65536, false}};
  for (const auto& c : cases) {
    msg_t m;
    m.init_size(c.n);
    EXPECT_EQ(bool(m.flags() & msg_t::pool_alloc), c.pooled) << c.n;
    EXPECT_EQ(m.size(), c.n);
    EXPECT_EQ(m.hdr_size(), 0u);
    ASSERT_EQ(m.iovcnt(), 1);
    // The block's own iovec covers the bytes right after the descriptor.
    EXPECT_EQ(m.iov()[0].iov_base, reinterpret_cast<uint8_t*>(m.content()) + msg_t::content_block_size);
    EXPECT_EQ(m.iov()[0].iov_len, c.n);
    if (c.n) std::memset(m.data(), 0xAB, c.n);  // the whole content is writable
    m.close();
    EXPECT_EQ(m.content(), nullptr);
  }
}

TEST_F(MsgTest, HeaderRoomInUseBytesAreItsTail) {
  msg_t m;
  m.init_size(100);
  uint8_t* body = m.data();
  uint8_t* h20 = m.push(20);
  // Header bytes are laid from the end of hdr_ towards its start: the first 20 begin at offset 19,
  // the next 9 at offset 10. The used part therefore stays one contiguous run.
  EXPECT_EQ(h20, m.hdr_ + 39 - 20);
  std::memset(h20, 0x20, 20);
  uint8_t* h9 = m.push(9);
  EXPECT_EQ(h9, m.hdr_ + 39 - 29);
  EXPECT_EQ(m.data(), h9);
  EXPECT_EQ(m.hdr_size(), 29u);
  EXPECT_EQ(m.size(), 129u);
  EXPECT_EQ(m.pull(9), h20);
  EXPECT_EQ(h20[0], 0x20);
  // Once the last header byte is pulled, the front of the message jumps from hdr_ to the content,
  // the same address as before the pushes.
  EXPECT_EQ(m.pull(20), body);
  EXPECT_EQ(m.size(), 100u);
  m.close();
}

TEST_F(MsgTest, HeaderRoomOverflowAndUnderflowAreBrokenInvariants) {
  struct Step {
    bool push;
    size_t n;
  };
  // Each case makes its legal steps and then one step too far. In the first, 20 + 9 + 11 is 40,
  // one more than the room holds. The texts are regular expressions, hence the escaped brackets
  // and plus signs.
  struct Case {
    std::vector<Step> ok;
    Step fatal;
    const char* what;
  } cases[] = {
      {{{true, 20}, {true, 9}}, {true, 11}, "size \\+ hdr_size <= sizeof\\(hdr_\\)"},
      {{}, {true, 40}, "size \\+ hdr_size <= sizeof\\(hdr_\\)"},
      {{{true, 39}}, {true, 1}, "size \\+ hdr_size <= sizeof\\(hdr_\\)"},
      {{}, {false, 1}, "hdr_size >= size"},
      {{{true, 16}}, {false, 17}, "hdr_size >= size"},
  };
  for (const auto& c : cases) {
    msg_t m;
    m.init_size(8);
    for (const auto& s : c.ok) s.push ? (void)m.push(s.n) : (void)m.pull(s.n);
    // Only the child process takes the fatal step, so the message here still holds the legal state
    // and can be closed.
    EXPECT_DEATH(c.fatal.push ? (void)m.push(c.fatal.n) : (void)m.pull(c.fatal.n), c.what);
    m.close();
  }
}

TEST_F(MsgTest, CopiesShareContentAndReleaseOnce) {
  Release r;
  char buf[64];
  msg_t a, b, c;
  a.init_data(buf, sizeof buf, Release::fn, &r);
  b.init();
  c.init();
  b.copy(a);
  c.copy(a);
  EXPECT_TRUE(a.is_shared());
  EXPECT_EQ(a.content(), c.content());
  // The original handle counts as well as its two copies, and the free function must wait for the
  // third close, whichever handle makes it.
  EXPECT_EQ(a.content()->refcnt.get(), 3u);
  a.close();
  b.close();
  EXPECT_EQ(r.calls.load(), 0);
  c.close();
  EXPECT_EQ(r.calls.load(), 1);
  EXPECT_EQ(r.last_data, buf);
}

TEST_F(MsgTest, CopiesClosedOnManyThreadsReleaseExactlyOnce) {
  constexpr int threads = 4;
  for (int round = 0; round < 200; ++round) {
    Release r;
    std::vector<msg_t> copies(threads);
    copies[0].init_size(200);
    // Content from init_size gets a free function patched in, so that its release can be counted
    // as well.
    copies[0].content()->ffn = Release::fn;
    copies[0].content()->hint = &r;
    for (int i = 1; i < threads; ++i) {
      copies[i].init();
      copies[i].copy(copies[0]);
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i)
      ts.emplace_back([&, i] {
        // Spinning until go is set makes the closes overlap instead of running one by one as the
        // threads start.
        while (!go.load(std::memory_order_acquire)) {
        }
        copies[i].close();
      });
    go.store(true, std::memory_order_release);
    for (auto& t : ts) t.join();
    ASSERT_EQ(r.calls.load(), 1) << "round " << round;
  }
}

TEST_F(MsgTest, MoveTakesEverythingAndEmptiesSource) {
  msg_t a, b;
  a.init_size(10);
  a.set_id(0x70103);
  // These three bytes live inside the handle and not in the content block, so a move that took
  // only the content pointer would lose them and report 10 instead of 13.
  std::memcpy(a.push(3), "abc", 3);
  b.init();
  b.move(a);
  EXPECT_EQ(b.size(), 13u);
  EXPECT_EQ(b.id(), 0x70103u);
  EXPECT_EQ(std::memcmp(b.data(), "abc", 3), 0);
  // The source holds no content any more, which is why only b is closed.
  EXPECT_EQ(a.content(), nullptr);
  EXPECT_EQ(a.size(), 0u);
  b.close();
}

TEST_F(MsgTest, CallerOwnedBlocksAreNotFreed) {
  Release r;
  // One block carries both parts: 56 bytes of descriptor, then 16 bytes of content. The free
  // function is handed the content address, not the start of the block.
  alignas(16) uint8_t block[56 + 16];
  msg_t m;
  m.init_content(block, 16, Release::fn, &r);
  EXPECT_EQ(m.flags(), msg_t::malloced);
  EXPECT_EQ(m.data(), block + 56);
  m.close();
  EXPECT_EQ(r.calls.load(), 1);
  EXPECT_EQ(r.last_data, block + 56);

  char a[10], b[20];
  iovec iov[2] = {{a, sizeof a}, {b, sizeof b}};
  // Here the descriptor stands alone on the stack and the bytes lie elsewhere. Closing must call
  // the free function yet leave desc itself alone.
  zmq_content desc;
  zmq_msg_init_iov_size_content(&m, &desc, iov, 2, 30, Release::fn, &r);
  EXPECT_EQ(zmq_msg_iov(&m), iov);
  EXPECT_EQ(zmq_msg_iovcnt(&m), 2);
  m.close();
  EXPECT_EQ(r.calls.load(), 2);
}

TEST_F(MsgTest, InitIovSumsAndRequiresItsArguments) {
  Release r;
  char a[10], b[20];
  iovec iov[2] = {{a, sizeof a}, {b, sizeof b}};
  msg_t m;
  ASSERT_EQ(zmq_msg_init_iov(&m, iov, 2, Release::fn, &r), 0);
  EXPECT_EQ(m.size(), 30u);
  EXPECT_EQ(m.flags(), msg_t::pool_alloc);
  m.close();
  EXPECT_EQ(r.calls.load(), 1);
  EXPECT_DEATH(m.init_iov(iov, 0, 30, Release::fn, &r), "iovcnt > 0");
  EXPECT_DEATH(m.init_iov(iov, 2, 30, nullptr, &r), "ffn != NULL");
}

TEST_F(MsgTest, IdsAndProperties) {
  msg_t m;
  m.init();
  const uint8_t ident[3] = {1, 7, 0};
  zmq_msg_set_id(&m, 3, ident);
  EXPECT_EQ(zmq_msg_id(&m), 0x70103u);
  const uint8_t eight[8] = {};
  EXPECT_DEATH(zmq_msg_set_id(&m, 8, eight), "len <= 7");
  zmq_msg_set_id_s(&m, 42);
  EXPECT_EQ(m.id(), 42u);

  // Cleared first, so that the EINVAL checked below can only come from this call.
  errno = 0;
  EXPECT_EQ(zmq_msg_get(&m, 2), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(zmq_msg_get(&m, 1), 0);
  EXPECT_EQ(zmq_msg_set(&m, 4, msg_t::more | msg_t::command | msg_t::identity | msg_t::shared), 0);
  EXPECT_EQ(m.flags(), msg_t::more | msg_t::command);
  EXPECT_EQ(zmq_msg_get(&m, 1), 1);
  EXPECT_EQ(zmq_msg_get(&m, 3), 0);
  errno = 0;
  EXPECT_EQ(zmq_msg_set(&m, 1, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  m.init_delimiter();
  EXPECT_TRUE(m.is_delimiter());
  EXPECT_EQ(m.data(), nullptr);
}

}  // namespace
}  // namespace zmq

namespace zmq {
namespace {

// Has just the two members that add_to_iovec_buf fills: the list of pieces and the running byte
// total.
struct Gather {
  std::vector<iovec> iov;
  size_t size = 0;
};

TEST(MsgGather, HeaderBytesThenContent) {
  char a[10], b[20];
  iovec iov[2] = {{a, sizeof a}, {b, sizeof b}};
  Release r;
  msg_t m;
  m.init_iov(iov, 2, 30, Release::fn, &r);
  Gather g;
  m.add_to_iovec_buf(g);  // no header bytes: the content only
  ASSERT_EQ(g.iov.size(), 2u);
  EXPECT_EQ(g.size, 30u);
  std::memcpy(m.push(2), "\x00\x1e", 2);
  m.push(16);
  // Both pushes form one run of 18 bytes, so this call appends one header entry and two content
  // entries to the two already there, five in all. The total grows by 18 + 30.
  m.add_to_iovec_buf(g);
  ASSERT_EQ(g.iov.size(), 5u);
  EXPECT_EQ(g.iov[2].iov_base, m.data());
  EXPECT_EQ(g.iov[2].iov_len, 18u);
  EXPECT_EQ(g.iov[3].iov_base, a);
  EXPECT_EQ(g.iov[4].iov_len, 20u);
  EXPECT_EQ(g.size, 30u + 48u);
  m.close();
}

}  // namespace
}  // namespace zmq
