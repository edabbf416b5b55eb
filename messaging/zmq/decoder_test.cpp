// The frame decoder over a socket pair: buffering, splitting of proxied
// writes into pages, limits refused before allocation, and the fuzz entry
// over a bounded random corpus.
#include "messaging/zmq/decoder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "messaging/zmq/decoder_fuzz_entry.h"
#include "runtime/checksum.h"
#include "runtime/read_buffers.h"

namespace zmq {
namespace {

struct pair_fixture : ::testing::Test {
  int sv[2];
  void* st = nullptr;
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    st = decoder::create(0);
  }
  void TearDown() override {
    decoder::destroy(st);
    close(sv[0]);
    if (sv[1] >= 0) close(sv[1]);
  }
  void put(const std::vector<uint8_t>& b, size_t from = 0, size_t n = SIZE_MAX) {
    if (n > b.size() - from) n = b.size() - from;
    ASSERT_EQ(write(sv[1], b.data() + from, n), ssize_t(n));
  }
  decoder_ops::read_result read() {
    decoder_ops::read_result r;
    decoder::read(st, sv[0], &r);
    return r;
  }
  static void release(decoder_ops::read_result& r) {
    if (r.msg) rpc_deleter()(decoder::owner_of(r.msg));
    r.msg = nullptr;
  }
};

void put_le32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

std::vector<uint8_t> frame(size_t n, uint8_t fill = 0x5a, bool force_long = false) {
  std::vector<uint8_t> f;
  if (n < 256 && !force_long) {
    f = {0, uint8_t(n)};
  } else {
    f.push_back(2);
    for (int i = 7; i >= 0; --i) f.push_back(uint8_t(uint64_t(n) >> (8 * i)));
  }
  f.resize(f.size() + n, fill);
  return f;
}

// A write_proxy request frame: transport header, proxy head with n
// targets, a read/write body whose size is `data_len`, checksums, data.
std::vector<uint8_t> proxy_frame(uint32_t n_targets, int32_t data_len, size_t frame_data) {
  size_t head = 16 + 24 + 4 * n_targets + 56 + 16;
  std::vector<uint8_t> f = frame(head + frame_data, 0, true);
  put_le32(f, 9, 2);        // request
  put_le32(f, 9 + 4, 2);    // protocol version
  put_le32(f, 9 + 16, 27);  // write_proxy
  put_le32(f, 9 + 16 + 20, n_targets);
  for (uint32_t t = 0; t < n_targets; ++t) put_le32(f, 9 + 40 + 4 * t, t + 1);
  put_le32(f, 9 + 40 + 4 * n_targets, uint32_t(data_len));
  for (size_t i = 0; i < frame_data; ++i) f[9 + head + i] = uint8_t(i / 4096 + 1);
  return f;
}

using Decoder = pair_fixture;

TEST_F(Decoder, SmallResponseInOneReadIsOnePooledIovec) {
  auto f = frame(100);
  put_le32(f, 2, 1);
  put(f);
  auto r = read();
  ASSERT_NE(r.msg, nullptr);
  EXPECT_TRUE(r.last);
  EXPECT_EQ(r.msg->size(), 100u);
  EXPECT_EQ(r.msg->iovcnt(), 1);
  EXPECT_EQ(decoder::owner_of(r.msg)->pool_id(), rpc::pool);
  release(r);
}

// A frame too large for a pooled object: a slot of the shared read buffers
// when it fits one (a 1 MiB read answer does), else the heap; the block
// goes back where it came from with the message.
TEST_F(Decoder, LargeFramesTakeAReadBufferSlotWhenOneFits) {
  struct row {
    size_t size;
    bool slot;
  };
  const row rows[] = {{100000, true}, {(1 << 20) + 7176 + 40, true}, {tq::read_buffers::slot_size + 1, false}};
  auto& buffers = tq::read_buffers::instance();
  for (const row& t : rows) {
    SCOPED_TRACE(t.size);
    auto f = frame(t.size, 0x6b);
    put_le32(f, 9, 1);
    std::thread writer([&] { put(f); });
    decoder_ops::read_result r{};
    for (int i = 0; i < 10000 && r.msg == nullptr && r.error == no_error; ++i) {
      r = read();
      if (r.msg == nullptr) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    writer.join();
    ASSERT_NE(r.msg, nullptr);
    EXPECT_EQ(r.msg->size(), t.size);
    EXPECT_EQ(static_cast<uint8_t*>(r.msg->iov()[0].iov_base)[t.size - 1], 0x6b);
    EXPECT_EQ(buffers.shared(decoder::owner_of(r.msg)), t.slot);
    const size_t free_before = buffers.free_slots();
    release(r);
    EXPECT_EQ(buffers.free_slots(), free_before + (t.slot ? 1 : 0));
  }
}

TEST_F(Decoder, TwoFramesInOneReadTheSecondWithoutReading) {
  auto a = frame(40, 1), b = frame(60, 2);
  a.insert(a.end(), b.begin(), b.end());
  put(a);
  auto r1 = read();
  ASSERT_NE(r1.msg, nullptr);
  EXPECT_FALSE(r1.last);
  auto reads = stats().readv_calls.load();
  auto r2 = read();
  ASSERT_NE(r2.msg, nullptr);
  EXPECT_EQ(stats().readv_calls.load(), reads);
  EXPECT_EQ(r2.msg->size(), 60u);
  EXPECT_EQ(static_cast<uint8_t*>(r2.msg->iov()[0].iov_base)[0], 2);
  release(r1);
  release(r2);
}

TEST_F(Decoder, SplitHeadsAndTinyFramesComplete) {
  struct {
    size_t size, first;
  } cases[] = {{300, 5}, {300, 1}, {1, 1}, {1, 2}, {0, 1}, {5000, 9}, {5000, 700}};
  for (auto& c : cases) {
    auto f = frame(c.size, 0x33);
    put(f, 0, c.first);
    auto r = read();
    if (c.first < f.size()) {
      EXPECT_EQ(r.msg, nullptr) << c.size << "/" << c.first;
      EXPECT_EQ(r.error, no_error);
      put(f, c.first);
      r = read();
    }
    ASSERT_NE(r.msg, nullptr) << c.size << "/" << c.first;
    EXPECT_EQ(r.msg->size(), c.size);
    release(r);
  }
}

TEST_F(Decoder, ProxiedWriteDataLandsInAlignedPages) {
  for (uint32_t pages : {1u, 2u, 5u}) {
    auto f = proxy_frame(3, int32_t(pages * 4096), pages * 4096);
    // Nothing is allocated until the whole proxy head is buffered.
    auto before = stats().frames_decoded.load();
    put(f, 0, 150);
    auto r = read();
    EXPECT_EQ(r.msg, nullptr);
    EXPECT_EQ(stats().frames_decoded.load(), before);
    put(f, 150);
    r = read();
    ASSERT_NE(r.msg, nullptr);
    size_t frame_size = f.size() - 9;
    ASSERT_EQ(r.msg->iovcnt(), int(1 + pages));
    EXPECT_EQ(r.msg->iov()[0].iov_len, frame_size - pages * 4096);
    for (uint32_t p = 1; p <= pages; ++p) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(r.msg->iov()[p].iov_base) % 4096, 0u);
      EXPECT_EQ(r.msg->iov()[p].iov_len, 4096u);
      EXPECT_EQ(static_cast<uint8_t*>(r.msg->iov()[p].iov_base)[100], uint8_t(p));
    }
    release(r);
  }
}

// The data pages of a proxied write carry their block checksums, computed
// as each page filled, whatever pieces the bytes arrive in (heads and pages
// cut anywhere, more pages than one read takes): each equals the checksum
// of the page as it was delivered, and they are handed out only for that
// data and that checksum.
TEST_F(Decoder, ProxiedWritePagesAreChecksummedAsTheyArrive) {
  struct row {
    const char* what;
    uint32_t pages;
    std::vector<size_t> cuts;  // the bytes go out in pieces ending here
  } rows[] = {
      {"one page at once", 1, {}},
      {"the head cut twice", 3, {7, 150}},
      {"pages cut across pieces", 3, {200, 4301, 9000, 9001}},
      {"more pages than a read takes", 2 * decoder::sum_step_pages + 5, {}},
      {"a large one cut in the middle of a page", decoder::sum_step_pages + 3, {70001}},
  };
  const Checksum* c = Checksum::instance();
  std::mt19937 rng(7);
  for (const row& t : rows) {
    SCOPED_TRACE(t.what);
    decoder::destroy(st);
    st = decoder::create(0);
    auto f = proxy_frame(2, int32_t(t.pages * 4096), t.pages * 4096);
    const size_t data_at = f.size() - t.pages * 4096;
    for (size_t i = data_at; i < f.size(); ++i) f[i] = uint8_t(rng());
    decoder_ops::read_result r{};
    auto read_some = [&] {
      for (int i = 0; i < 4 && r.msg == nullptr && r.error == no_error; ++i) r = read();
    };
    size_t from = 0;
    for (size_t cut : t.cuts) {
      put(f, from, cut - from);
      from = cut;
      read_some();
      ASSERT_EQ(r.msg, nullptr);
    }
    std::thread writer([&] { put(f, from); });
    for (int i = 0; i < 10000 && r.msg == nullptr && r.error == no_error; ++i) {
      r = read();
      if (r.msg == nullptr) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    writer.join();
    ASSERT_NE(r.msg, nullptr);
    ASSERT_EQ(r.msg->iovcnt(), int(1 + t.pages));
    const rpc* owner = decoder::owner_of(r.msg);
    const iovec* data = r.msg->iov() + 1;
    const BlockChecksum* got = owner->received_sums(c->type(), data, int(t.pages));
    ASSERT_NE(got, nullptr);
    std::vector<BlockChecksum> want(t.pages);
    const iovec whole{f.data() + data_at, t.pages * 4096};
    (void)c->calculate_block(want.data(), &whole, 1, whole.iov_len, false);
    for (uint32_t p = 0; p < t.pages; ++p) EXPECT_EQ(got[p], want[p]) << "page " << p;
    EXPECT_EQ(owner->received_sums(ChecksumType::XXHASH, data, int(t.pages)), nullptr) << "another checksum";
    EXPECT_EQ(owner->received_sums(c->type(), data, int(t.pages) - 1), nullptr) << "fewer blocks";
    EXPECT_EQ(owner->received_sums(c->type(), data + 1, int(t.pages) - 1), nullptr) << "other data";
    rpc copy(*owner);
    EXPECT_EQ(copy.received_sums(c->type(), data, int(t.pages)), got) << "a copy sharing the data";
    copy.make_empty_request();
    EXPECT_EQ(copy.received_sums(c->type(), data, int(t.pages)), nullptr) << "a new body";
    release(r);
  }
}

TEST_F(Decoder, ProxiedWriteOfOnePageIsNotSplit) {
  // 4096 bytes in all: not larger than a page, so one buffer.
  auto f = proxy_frame(1, 0, 0);
  size_t body = f.size() - 9;
  f.resize(9 + 4096, 0);
  for (int i = 7; i >= 0; --i) f[1 + 7 - i] = uint8_t(uint64_t(4096) >> (8 * i));
  put_le32(f, 9 + 40 + 4, 0);
  (void)body;
  put(f);
  auto r = read();
  ASSERT_NE(r.msg, nullptr);
  EXPECT_EQ(r.msg->iovcnt(), 1);
  release(r);
}

// A connection that streams reads as much as the socket holds: many frames
// to a read, and proxied data still lands whole in aligned pages.
TEST_F(Decoder, StreamsAreReadManyFramesToACall) {
  struct row {
    const char* what;
    std::vector<uint8_t> one;
    size_t count;
    int pages;  // data pages of each message (proxied writes)
  } rows[] = {
      {"64-byte frames", frame(64, 0x11), 2000, 0},
      {"4 KiB proxied writes", proxy_frame(2, 4096, 4096), 100, 1},
      {"8 KiB proxied writes", proxy_frame(1, 8192, 8192), 50, 2},
      {"3000-byte frames", frame(3000, 0x22), 100, 0},
  };
  for (const auto& r : rows) {
    decoder::destroy(st);
    st = decoder::create(0);
    std::vector<uint8_t> all;
    for (size_t i = 0; i < r.count; ++i) all.insert(all.end(), r.one.begin(), r.one.end());
    put(all);
    const uint64_t reads0 = stats().readv_calls.load();
    size_t got = 0;
    for (size_t calls = 0; got < r.count && calls < 10 * r.count; ++calls) {
      auto m = read();
      ASSERT_EQ(m.error, no_error) << r.what;
      if (!m.msg) continue;
      ++got;
      EXPECT_EQ(m.msg->size(), r.one.size() - (r.one[0] & frame_large ? 9 : 2)) << r.what;
      EXPECT_EQ(m.msg->iovcnt(), 1 + r.pages) << r.what;
      for (int p = 1; p <= r.pages; ++p) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(m.msg->iov()[p].iov_base) % 4096, 0u) << r.what;
        EXPECT_EQ(static_cast<uint8_t*>(m.msg->iov()[p].iov_base)[4000], uint8_t(p)) << r.what;
      }
      release(m);
    }
    EXPECT_EQ(got, r.count) << r.what;
    const uint64_t reads = stats().readv_calls.load() - reads0;
    EXPECT_LE(reads, r.count / 4 + 2) << r.what << ": " << reads << " reads for " << r.count << " frames";
  }
}

TEST_F(Decoder, PeerClosingEndsTheConnection) {
  put(frame(10), 0, 5);
  close(sv[1]);
  sv[1] = -1;
  // The first call may stop at the short read of the 5 bytes; the poller
  // then reports the end, and the next call sees it.
  auto r = read();
  EXPECT_EQ(r.msg, nullptr);
  if (r.error == no_error) r = read();
  EXPECT_EQ(r.msg, nullptr);
  EXPECT_EQ(r.error, connection_error);
}

TEST_F(Decoder, LimitsAreRefusedBeforeAllocation) {
  auto huge = frame(0, 0, true);
  uint64_t n = decoder::max_len_;
  for (int i = 7; i >= 0; --i) huge[1 + 7 - i] = uint8_t(n >> (8 * i));
  struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"frame of max_len_", huge},
      {"33 targets", proxy_frame(33, 8192, 8192)},
      {"negative data length", proxy_frame(2, -4096, 8192)},
      {"unaligned data length", proxy_frame(2, 4095, 8192)},
      {"data length of the whole frame", proxy_frame(0, 1 << 20, 8192)},
  };
  for (auto& c : cases) {
    decoder::destroy(st);
    st = decoder::create(0);
    auto before = stats().frames_decoded.load();
    put(c.bytes, 0, 512);
    auto r = read();
    EXPECT_EQ(r.msg, nullptr) << c.what;
    EXPECT_EQ(r.error, protocol_error) << c.what;
    EXPECT_EQ(stats().frames_decoded.load(), before) << c.what;
    // Drain what the refused frame left in the socket.
    char sink[4096];
    while (::read(sv[0], sink, sizeof sink) > 0) {
    }
  }
}

TEST(DecoderFuzz, BoundedRandomCorpusWithRandomChunking) {
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 300; ++iter) {
    std::vector<uint8_t> in(2 + rng() % 3000);
    for (auto& b : in) b = uint8_t(rng());
    // Half the inputs are well-formed frame streams with random sizes,
    // so that the decoder gets past the first head.
    if (iter % 2) {
      size_t at = 2;
      while (at + 9 < in.size()) {
        size_t left = in.size() - at - 9;
        size_t n = rng() % (left + 1);
        if (n < 256 && rng() % 2) {
          in[at] = uint8_t(rng() % 2 ? 1 : 0);
          in[at + 1] = uint8_t(n);
          at += 2 + n;
        } else {
          in[at] = 2;
          for (int i = 7; i >= 0; --i) in[at + 1 + 7 - i] = uint8_t(uint64_t(n) >> (8 * i));
          at += 9 + n;
        }
      }
    }
    fuzz::decode_chunked(in.data(), in.size());
  }
}

}  // namespace
}  // namespace zmq
