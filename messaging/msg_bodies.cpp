/*
 * Holds the message body helpers that are not inline: they turn sizes and ranges into 4096-byte
 * block counts, copy out timestamps, and append checksum text.
 */
#include "messaging/msg_bodies.h"

#include <cstring>

namespace net {

// Sets n only on success: 8192 gives 2, while 6144 and negative sizes are refused.
tq::Status rdwr_req_body::blocks_cnt(uint32_t& n) const noexcept {
  int32_t size = size_.to_int();
  if (size < 0 || size % static_cast<int32_t>(block_size) != 0) return tq::Status::invalid_value;
  n = static_cast<uint32_t>(size) / block_size;
  return tq::Status::ok;
}

tq::Status read_resp::get_timestamps(const void* p, uint32_t n, Timestamp* out) noexcept {
  uint32_t num_blocks = read_resp::num_blocks(p);
  // The caller's n sizes out, so the counts must agree; zero is refused too.
  if (!(num_blocks == n && n != 0)) return tq::Status::invalid_value;
  const uint8_t* ts = wire::at(p, timestamps_offset(n));
  for (uint32_t i = 0; i < n; ++i) out[i] = wire::load<Timestamp>(ts + 24 * size_t(i));
  return tq::Status::ok;
}

// Counts each block touched: 4100 to 8200 widens to 4096 to 12288, 2 blocks, but offset stays
// 4100.
get_diff_extents_resp::extent::extent(const io::range& r) noexcept
    : offset(r.start().to_ulong()),
      num_blocks((io::alignup(r.end(), io::lbs).to_ulong() - io::align(r.start(), io::lbs).to_ulong()) / block_size) {}

get_vol_checksum_resp::get_vol_checksum_resp(tq::Status s, std::string_view checksum) noexcept
    : hdr(s), pad(0), len_checksum_(0) {
  // A failed status drops the text and leaves length 0.
  if (s != 0) return;
  len_checksum_ = checksum.size();
  if (!checksum.empty()) std::memcpy(wire::at(this, sizeof(*this)), checksum.data(), checksum.size());
}

}  // namespace net
