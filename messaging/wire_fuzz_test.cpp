// Feeds the fuzz entry point a bounded set of well-formed frames, their
// mutations and random bytes, so that every build runs parse, validation and
// the accessors over hostile input (the sanitizer builds catch what a plain
// build cannot).
#include "messaging/wire_fuzz_entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "messaging/msg_bodies.h"
#include "runtime/dprintf.h"

namespace net {
namespace {

using bytes = std::vector<uint8_t>;

bytes frame(uint8_t ctl, uint8_t resp, const void* hdr, size_t hlen, const void* body, size_t blen, size_t tail = 0) {
  bytes f{ctl, resp};
  f.insert(f.end(), static_cast<const uint8_t*>(hdr), static_cast<const uint8_t*>(hdr) + hlen);
  f.insert(f.end(), static_cast<const uint8_t*>(body), static_cast<const uint8_t*>(body) + blen);
  f.resize(f.size() + tail, 0x42);
  return f;
}

std::vector<bytes> seeds() {
  std::vector<bytes> s;
  rpc_req_header rq(1, 1);
  rpc_rsp_header rs(1, 1);
  auto req = [&](const auto& body, size_t tail = 0) {
    for (uint8_t ctl : {0x00, 0x01, 0x02, 0x43, 0x85}) s.push_back(frame(ctl, 0, &rq, 16, &body, sizeof body, tail));
  };
  req(heartbeat_req(1, 2));
  req(ping_req());
  req(rdwr_req(MsgId::write, 1, 2, io::off(0), io::len32(8192), 0, 0, Timestamp{}), 8 + 8192);
  req(rdwr_req(MsgId::discard, 1, 2, io::off(0), io::len32(8192), 0, 0, Timestamp{}));
  req(rdwr_req(MsgId::read, 1, 2, io::off(0), io::len32(4096), 0, 0, Timestamp{}));
  std::vector<uint32_t> targets{2, 3, 4};
  bytes wp(write_proxy_req::head_size(3));
  new (wp.data()) write_proxy_req(MsgId::write_proxy, 1, 1, targets.begin(), targets.end(), 2, io::off(0),
                                  io::len32(4096), 0, 0, Timestamp{});
  for (uint8_t ctl : {0x00, 0x01, 0x03}) {
    bytes f = frame(ctl, 0, &rq, 16, wp.data(), wp.size(), 4 + 4096);
    s.push_back(f);
  }
  bytes wd(sizeof(write_done_req) + write_done::size(2));
  new (wd.data()) write_done_req(MsgId::write_done, 1, static_cast<uint32_t>(write_done::size(2)));
  std::vector<uint32_t> nodes{1, 2};
  new (wd.data() + sizeof(write_done_req)) write_done(1, BlockLocator{}, Timestamp{}, nodes.begin(), nodes.end());
  s.push_back(frame(0x02, 0, &rq, 16, wd.data(), wd.size()));

  // Replies, with the request id they answer in the second byte.
  bytes rr(read_resp::size(2));
  new (rr.data()) read_resp(0, 2);
  s.push_back(frame(0x04, static_cast<uint8_t>(MsgId::read), &rs, 20, rr.data(), rr.size()));
  s.push_back(frame(0x05, static_cast<uint8_t>(MsgId::read), &rs, 20, rr.data(), rr.size()));
  std::vector<uint32_t> out{5, 6, 7};
  bytes hb(heartbeat_resp::size(3));
  heartbeat_resp::write(hb.data(), 1, 2, 3, out.begin(), out.end());
  s.push_back(frame(0x04, static_cast<uint8_t>(MsgId::heartbeat), &rs, 20, hb.data(), hb.size()));
  bytes pr(write_proxy_resp::size(2));
  new (pr.data()) write_proxy_resp(0, 2);
  s.push_back(frame(0x04, static_cast<uint8_t>(MsgId::write_proxy), &rs, 20, pr.data(), pr.size()));
  device_status_resp ds(0, 1, true);
  s.push_back(frame(0x04, static_cast<uint8_t>(MsgId::device_status), &rs, 20, &ds, sizeof ds, 320));
  // A local message as a worker hands it over, and the same from a peer.
  netreq_hdr local{rpc_header::net, 16, net::node_id16(uint16_t{3}), 1, 0, 1, nullptr};
  ping_req ping;
  s.push_back(frame(0x08 | 0x10 | 0x20, 0, &local, 32, &ping, sizeof ping));
  s.push_back(frame(0x02, 0, &local, 32, &ping, sizeof ping));
  return s;
}

class WireFuzz : public ::testing::Test {
 protected:
  void SetUp() override { set_log_level(tq::LOG_EMERG); }
  void TearDown() override { set_log_level(tq::LOG_INFO); }
};

TEST_F(WireFuzz, SeedsAndTheirMutations) {
  std::mt19937_64 rng(20261214);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const auto base = seeds();
  for (const auto& s : base) fuzz_wire_message(s.data(), s.size());
  for (int round = 0; round < 4000; ++round) {
    bytes f = base[pick(base.size())];
    int edits = 1 + static_cast<int>(pick(4));
    for (int e = 0; e < edits; ++e) {
      switch (pick(5)) {
        case 0:  // flip a byte
          f[pick(f.size())] ^= static_cast<uint8_t>(1u << pick(8));
          break;
        case 1:  // a count or size word set to an extreme
          if (f.size() >= 10) {
            uint32_t v = pick(2) ? 0xFFFFFFFFu : static_cast<uint32_t>(pick(16));
            std::memcpy(&f[2 + pick((f.size() - 6) / 4) * 4], &v, 4);
          }
          break;
        case 2:  // truncate
          f.resize(pick(f.size()) + 1);
          break;
        case 3:  // extend
          f.resize(f.size() + 1 + pick(64), static_cast<uint8_t>(rng()));
          break;
        default:  // another arrival mode or reply type
          f[pick(2)] = static_cast<uint8_t>(rng());
      }
    }
    fuzz_wire_message(f.data(), f.size());
  }
}

// Inputs the fuzzer once found failing, kept so every build runs them.
TEST_F(WireFuzz, EarlierFindings) {
  const std::vector<bytes> found{
      // A read_write_proxy naming a 36 KiB range and carrying no data: its
      // reader must not look for checksums behind the head.
      bytes{
      0xff, 0x01, 0x03, 0x00, 0x00, 0x00, 0xda, 0xbf, 0xbf, 0x2f, 0xbf, 0xbf, 0xbf, 0x01, 0x00, 0x28,
      0x10, 0xbf, 0xf8, 0x19, 0x00, 0x01, 0x00, 0x00, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e,
      0x7e, 0x00, 0x1d, 0x00, 0x00, 0x00, 0x00, 0xe5, 0xfd, 0x01, 0x00, 0xff, 0x00, 0x00, 0x00, 0x00,
      0x2a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x3f, 0x00, 0x00, 0x1b, 0x02, 0x01, 0x00, 0x00, 0x00, 0xff, 0xff, 0x00, 0xff, 0x54, 0xff,
      0x4a, 0x00, 0x00, 0x00, 0x00, 0x06, 0x80, 0x00, 0x17, 0x67, 0x67, 0x67, 0x26, 0x00, 0x00, 0x7e,
      0x08, 0x2a, 0xf8, 0xe9, 0x0e, 0x1d, 0x00, 0x00, 0x56, 0x17,
      },
  };
  for (const auto& f : found) fuzz_wire_message(f.data(), f.size());
}

TEST_F(WireFuzz, RandomBytes) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 2000; ++round) {
    bytes f(rng() % 200);
    for (auto& b : f) b = static_cast<uint8_t>(rng());
    if (f.size() > 6 && (round & 1)) {  // a plausible direction word
      uint32_t dir = 1 + static_cast<uint32_t>(rng() % 3);
      std::memcpy(&f[2], &dir, 4);
    }
    fuzz_wire_message(f.data(), f.size());
  }
}

}  // namespace
}  // namespace net
