// dmthin::mapping_parser: the ranges of one thin volume read from the XML
// that thin_dump (the volume's mappings) or thin_delta (the differences of
// two volumes) print, one element per line, fed line by line on the
// calling thread. Byte ranges from `begin_offset` on are appended to the
// caller's list, adjacent ones merged, at most `max_extents` of them (a
// mapping that only lengthens the last range is still taken); `eof` is set
// when the volume's end was reached. The output comes from another
// program: a first line that is not a superblock with a block size fails
// the parse (-1 and an ERROR line); an element without the attributes it
// needs is skipped; numbers that overflow a byte offset fail the parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/io_types.h"
#include "runtime/status.h"

namespace dmthin {

// The number that follows `attr` (such as "length") as attr="N" in an XML
// line; false, with an ERROR line naming it, when the line has none.
bool get_val(std::string_view line, std::string_view attr, uint64_t& val);

class mapping_parser {
 public:
  enum class kind {
    dump,   // thin_dump: "range_mapping" and "single_mapping" of device `dev_id`
    delta,  // thin_delta: "different", "left_only" and "right_only" ranges
  };
  mapping_parser(kind k, int32_t dev_id, uint64_t begin_offset, std::vector<io::range>& extents, size_t max_extents,
                 bool& eof)
      : kind_(k), dev_id_(dev_id), begin_(begin_offset), extents_(extents), max_(max_extents), eof_(eof) {}

  // One line of output (without its newline). False once the parse has
  // ended: the volume's end, `max_extents` ranges, a line that is not an
  // element, or a failure.
  bool line(std::string_view l);
  // After the last line: 0, or -1 when the output was malformed or empty.
  tq::Status finish();
  // The parse ended on its own (see line()), before the output's end.
  bool ended() const { return ended_; }

 private:
  bool fail();
  bool end() {
    ended_ = true;
    return false;
  }
  enum class added { ok, full, overflow };
  // Appends [start, start + len) (blocks) cut at begin_, or lengthens the
  // last range with it.
  added add(uint64_t start, uint64_t len);
  // add(), ending the parse when the list is full or the numbers overflow.
  bool take(uint64_t start, uint64_t len);

  const kind kind_;
  const int32_t dev_id_;
  const uint64_t begin_;
  std::vector<io::range>& extents_;
  const size_t max_;
  bool& eof_;
  const size_t first_ = extents_.size();  // ranges before this parse are not merged into
  uint64_t block_size_ = 0;               // bytes; 0 until the superblock line
  bool in_device_ = false;
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace dmthin
