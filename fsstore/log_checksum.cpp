// Page checksums of the write log by format version.
//
// The covered bytes of a page are, piece by piece from the header to used_,
// the piece's 16-byte header and, unless its no-checksum flag is set, its
// payload; each piece is one step of the running checksum, started from 0.
// Version 8 uses CRC-32C; versions 6 and 7 the older CRC-32C routine, whose
// result depends on where the steps begin, so the steps are kept exactly.
// Pages read back are outside input: a page whose pieces do not add up to
// used_ is not accepted.
#include <cerrno>
#include <cstring>

#include "fsstore/log.h"
#include "runtime/checksum.h"
#include "runtime/dprintf.h"
#include "runtime/node_error.h"

namespace {

// Calls step(bytes, len) for each covered span; false when the pieces run
// past used_ or used_ past the page.
template <class Step>
bool for_each_covered(const Log::PageHeader& page, uint64_t page_size, Step&& step) {
  const auto* base = reinterpret_cast<const uint8_t*>(&page);
  const uint64_t used = page.used();
  uint64_t off = page.size();
  if (used < off || used > page_size) return false;
  while (off < used) {
    if (used - off < sizeof(Log::Record)) return false;
    Log::Record rec(Log::RecordType::invalid, 0, 0, false, false, false);
    memcpy(&rec, base + off, sizeof rec);
    const uint64_t end = off + sizeof rec + rec.len_;
    if (end > used) return false;
    step(base + off, rec.no_checksum() ? sizeof rec : sizeof rec + rec.len_);
    off = end;
  }
  return true;
}

// 0 stands for "no valid value" only together with a false result.
bool running_checksum(const Log::PageHeader& page, uint64_t page_size, const Checksum* inst, uint32_t* out) {
  uint32_t acc = 0;
  const bool ok = for_each_covered(page, page_size, [&](const uint8_t* p, size_t n) { acc = inst->calculate(p, n, acc); });
  *out = acc;
  return ok;
}

}  // namespace

const Checksum* Log::get_page_checksum_instance(const PageHeader& page) {
  const uint32_t v = page.version();
  if (v >= log_fmt::log_pages_new_sse4crc32_version) return Checksum::instance_for_type(ChecksumType::sse4crc32);
  if (v >= log_fmt::log_pages_checksummed_version) return Checksum::get_old_sse4crc32_instance();
  return nullptr;
}

uint32_t Log::checksum_page(const PageHeader& page, const Checksum* csum_inst) const {
  if (csum_inst == nullptr) return 0;
  uint32_t acc = 0;
  const bool ok = running_checksum(page, page_size_, csum_inst, &acc);
  TQ_ASSERT(ok);  // pages this process built are whole
  return acc;
}

bool Log::page_checksum_matches(const PageHeader& page, uint32_t* expected_out) const {
  const uint32_t v = page.version();
  if (v < log_fmt::log_pages_checksummed_version) return true;
  const uint32_t found = page.checksum();
  uint32_t expected = 0;
  bool whole = running_checksum(page, page_size_, get_page_checksum_instance(page), &expected);
  if (expected_out != nullptr) *expected_out = expected;
  if (whole && expected == found) return true;
  if (whole && v == 7) {
    // Some version-7 pages were summed with Adler-32 started from 0.
    uint32_t adler = 0;
    if (running_checksum(page, page_size_, Checksum::instance_for_type(ChecksumType::adler32), &adler) &&
        adler == found)
      return true;
  }
  if (v == 6) {
    // Version-6 pages were first summed over everything after the header.
    const Checksum* old = Checksum::get_old_sse4crc32_instance();
    const auto* base = reinterpret_cast<const uint8_t*>(&page);
    if (page_size_ > PageHeader::v6_size &&
        old->calculate(base + PageHeader::v6_size, page_size_ - PageHeader::v6_size, 0) == found)
      return true;
  }
  return false;
}

bool Log::verify_page_checksum(const PageHeader& page, lsn_t curr_page) const {
  uint32_t expected = 0;
  if (page_checksum_matches(page, &expected)) return true;
  const uint32_t found = page.checksum();
  LOG_ERROR("Log page checksum incorrect at lsn: %ld, expected: %x found: %x", long(curr_page), expected, found);
  // The alert's payload is {u64 lsn}.
  uint64_t alert_lsn = curr_page;
  errno = EIO;
  tq::report_node_error(tq::node_err_metadata, __FILE_NAME__, __func__, __LINE__,
                        tq::node_alert_log_checksum_failure, &alert_lsn);
  return false;
}
