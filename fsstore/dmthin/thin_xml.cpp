/*
 * Turns thin_dump or thin_delta output into byte ranges, one line per call, with the state kept
 * between calls. The superblock line has to come first, because its block size converts every
 * later block number. A dump is then skimmed until the wanted device opens, while a delta is read
 * straight away; mappings go through take() and add(), which cut, merge and bound them. Once the
 * parse has ended, line() refuses further input, and finish() tells a failure from an early but
 * valid stop.
 */
#include "fsstore/dmthin/thin_xml.h"

#include <charconv>
#include <string>

#include "runtime/dprintf.h"

namespace dmthin {

namespace {

// Byte offsets stay below 2^62, far past any thin volume, so that ranges
// and their lengths never overflow.
constexpr uint64_t max_offset = uint64_t(1) << 62;
// dm-thin blocks are 64 KiB to 1 GiB: data_block_size in 512-byte sectors.
constexpr uint64_t max_block_sectors = uint64_t(1) << 21;

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

bool get_val(std::string_view line, std::string_view attr, uint64_t& val) {
  // The attribute as a whole word: " begin=" is not found in "data_begin=".
  size_t at = 0;
  for (;;) {
    at = line.find(attr, at);
    if (at == std::string_view::npos) break;
    const bool word = (at == 0 || line[at - 1] == ' ' || line[at - 1] == '<') && at + attr.size() < line.size() &&
                      line[at + attr.size()] == '=';
    if (word) break;
    at += attr.size();
  }
  if (at != std::string_view::npos) {
    const size_t q = line.find('"', at + attr.size());
    if (q != std::string_view::npos) {
      const char* b = line.data() + q + 1;
      const char* e = line.data() + line.size();
      // from_chars accepts no sign or space and reports overflow, and the closing quote must
      // follow the digits. For "12x" the result is false although val already holds 12, so callers
      // must not use val then.
      auto [p, ec] = std::from_chars(b, e, val);
      if (ec == std::errc() && p != b && p < e && *p == '"') return true;
    }
  }
  LOG_ERROR("diff: XML parsing failed elem=%.*s=", int(attr.size()), attr.data());
  return false;
}

bool mapping_parser::fail() {
  failed_ = true;
  ended_ = true;
  return false;
}

mapping_parser::added mapping_parser::add(uint64_t start, uint64_t len) {
  // Checked by division before multiplying: with 64 KiB blocks each number may reach 2^46, so
  // neither product passes 2^62 and their sum cannot wrap.
  if (start > max_offset / block_size_ || len > max_offset / block_size_) return added::overflow;
  uint64_t s = start * block_size_, e = s + len * block_size_;
  if (e > max_offset) return added::overflow;
  // A range wholly before begin_ is dropped without counting towards the limit.
  if (e <= begin_) return added::ok;
  if (s < begin_) s = begin_;
  if (extents_.size() > first_ && extents_.back().end().to_ulong() == s) {
    // Lengthening the last range needs no room: the list holds as much
    // as it can before the next new range is refused.
    extents_.back().extend_right(io::len(int64_t(e - s)));
    return added::ok;
  }
  // The limit covers the whole list, ranges from before this parse included.
  if (extents_.size() >= max_) return added::full;
  extents_.emplace_back(io::off(s), io::off(e));
  return added::ok;
}

bool mapping_parser::take(uint64_t start, uint64_t len) {
  switch (add(start, len)) {
    case added::ok:
      return true;
    case added::full:
      // A full list is a normal end: finish() still reports ok, and eof_ stays false.
      return end();
    case added::overflow:
      break;
  }
  LOG_ERROR("diff: bad XML output");
  return fail();
}

bool mapping_parser::line(std::string_view raw) {
  if (ended_) return false;
  const std::string_view l = trim_left(raw);
  if (block_size_ == 0) {
    uint64_t sectors = 0;
    if (!starts(l, "<superblock") || !get_val(l, "data_block_size", sectors) || sectors == 0 ||
        sectors > max_block_sectors) {
      LOG_ERROR("diff: bad XML output");
      return fail();
    }
    block_size_ = sectors * 512;
    return true;
  }
  if (!starts(l, "<")) return end();
  if (kind_ == kind::dump) {
    if (!in_device_) {
      // The closing quote keeps device 1 from matching dev_id="10".
      const std::string want = "<device dev_id=\"" + std::to_string(dev_id_) + "\"";
      in_device_ = starts(l, want);
      return true;
    }
    if (starts(l, "</device>")) {
      eof_ = true;
      return end();
    }
    // A single mapping has no length attribute and keeps the default of one block.
    uint64_t start = 0, len = 1;
    if (starts(l, "<range_mapping")) {
      if (!get_val(l, "origin_begin", start) || !get_val(l, "length", len)) return true;
    } else if (starts(l, "<single_mapping")) {
      if (!get_val(l, "origin_block", start)) return true;
    } else {
      return true;
    }
    return take(start, len);
  }
  if (starts(l, "</diff>")) {
    eof_ = true;
    return end();
  }
  // Other elements, such as the blocks both volumes share, are passed over.
  if (!starts(l, "<different") && !starts(l, "<left_only") && !starts(l, "<right_only")) return true;
  uint64_t start = 0, len = 0;
  if (!get_val(l, "begin", start) || !get_val(l, "length", len)) return true;
  return take(start, len);
}

tq::Status mapping_parser::finish() {
  if (failed_) return tq::Status::system_error;
  if (block_size_ == 0) {
    LOG_ERROR("diff: bad XML output");
    return tq::Status::system_error;
  }
  return tq::Status::ok;
}

}  // namespace dmthin
