// Block checksums: one 32-bit value per whole 4096-byte block of volume data.
//
// The process uses one algorithm, chosen once at engine start-up by its
// four-character code (Checksum::set_instance, before workers start); other
// fixed instances serve data written in other formats (instance_for_type,
// get_old_sse4crc32_instance). All instances are singletons that live from
// program load to exit and are immutable once set_instance has run, so any
// thread may use them without locking. A verification mismatch is a broken
// invariant and ends the process: callers verify only where a mismatch means
// memory corruption, and compare values themselves where it is an outcome.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/io_types.h"  // BlockChecksum

// Four ASCII characters stored little-endian: the value's bytes in memory
// spell the code, which is how the code appears in stored records.
enum class ChecksumType : uint32_t {
  none = 0x454E4F4E,              // "NONE"
  adler32 = 0x32334441,           // "AD32"
  crc32 = 0x32335243,             // "CR32"
  sse4crc32 = 0x57485243,         // "CRHW"
  XXHASH = 0x32335858,            // "XX32"
  crc16 = 0x36315243,             // "CR16", recognised but never selectable
  INVALID_CHECKSUM = 0x4C564E49,  // "INVL"
};

class Checksum {
 public:
  static constexpr size_t block_size = 4096;
  // A 1 MiB range of zero blocks: the length of zero_checksums().
  static constexpr size_t zero_range_blocks = 256;

  virtual ~Checksum() = default;

  // Walks the first `len` bytes of the scatter list and handles one checksum
  // per whole block, in order: stores block i's value in chksum[i], or with
  // `verify` compares it with chksum[i] (a mismatch ends the process). A
  // trailing partial block is neither computed nor verified; a block split
  // over several iovecs gives the same value as in one. A null `chksum` does
  // nothing. Returns 0.
  virtual int calculate_block(BlockChecksum* chksum, const iovec* iov, int32_t iovcnt, size_t len,
                              bool verify) const;

  // The verifying form for data that came from outside: computes each
  // whole block of the first `len` bytes and compares it with chksum[i].
  // Returns the index of the first block that differs, or -1 when all
  // match; never ends the process. A null `chksum` matches.
  [[nodiscard]] int64_t first_bad_block(const BlockChecksum* chksum, const iovec* iov, int32_t iovcnt,
                                        size_t len) const;

  // The checks the system runs only in pedantic mode. Here: without `verify`
  // it zeroes len / 4096 entries, with `verify` it checks nothing. The
  // pedantic wrapper runs the real calculate_block instead.
  virtual int calculate_block_pedantic(BlockChecksum* chksum, const iovec* iov, int32_t iovcnt,
                                       size_t len, bool verify) const;

  // Continues a running value `acc` over `len` bytes; a block starts from 0.
  virtual BlockChecksum calculate(const void* buf, size_t len, BlockChecksum acc) const = 0;

  ChecksumType type() const noexcept { return type_; }
  BlockChecksum zero_checksum() const noexcept { return zero_checksum_; }
  // zero_range_blocks copies of zero_checksum(): fills the checksums of a
  // zero range of up to 1 MiB without computing anything.
  const std::vector<BlockChecksum>& zero_checksums() const noexcept { return zero_checksums_; }

  // Selects the process-wide algorithm. An unknown or unselectable code is
  // logged at WARN and replaced by "CR32". With `pedantic`, the instance is
  // the pedantic wrapper around the chosen algorithm.
  static void set_instance(ChecksumType type, bool pedantic);
  // The process-wide instance; the CR32 one until set_instance runs.
  static const Checksum* instance() noexcept {
    const Checksum* c = instance_.load(std::memory_order_acquire);
    return c != nullptr ? c : default_instance();
  }
  // The singleton of a code: AD32, XX32, NONE, CRHW; CR32 for every other value.
  static const Checksum* instance_for_type(ChecksumType type) noexcept;
  // The CRC-32C routine of older program versions, for their write-log pages.
  static const Checksum* get_old_sse4crc32_instance() noexcept;
  static bool type_is_valid(ChecksumType type) noexcept;

  Checksum(const Checksum&) = delete;
  Checksum& operator=(const Checksum&) = delete;

 protected:
  explicit Checksum(ChecksumType type) noexcept : type_(type) {}
  // Fills the zero-block values; each concrete constructor calls it once its
  // algorithm is usable.
  void init_zero_checksums();

  // Written only by constructors and by set_instance (the pedantic wrapper),
  // before workers start; read-only afterwards.
  ChecksumType type_;
  BlockChecksum zero_checksum_ = 0;
  std::vector<BlockChecksum> zero_checksums_;

 private:
  // The CR32 singleton; the singletons are built on first use, so a caller
  // in another static constructor never sees one half-built.
  static const Checksum* default_instance() noexcept;

  // Null until set_instance runs. Acquire/release: a thread that sees a new
  // instance also sees the wrapper fields set_instance wrote before it.
  static std::atomic<const Checksum*> instance_;
};

// "NONE": no checksum; calculate_block leaves the caller's array as it was.
class ChecksumNone final : public Checksum {
 public:
  ChecksumNone();
  int calculate_block(BlockChecksum* chksum, const iovec* iov, int32_t iovcnt, size_t len,
                      bool verify) const override;
  BlockChecksum calculate(const void* buf, size_t len, BlockChecksum acc) const override;
};

// "AD32": zlib's Adler-32, but a block starts from 0 rather than 1.
class ChecksumAdler32 final : public Checksum {
 public:
  ChecksumAdler32();
  BlockChecksum calculate(const void* buf, size_t len, BlockChecksum acc) const override;
};

// "CR32": reflected CRC-32 (table 0xEDB88320) with the register started at
// `acc` (0 for a block) and the result inverted. Because only the end is
// inverted, a result cannot be fed back as `acc` to continue it; the block
// walk carries the register across the pieces of a block itself.
class ChecksumCrc32 final : public Checksum {
 public:
  ChecksumCrc32();
  int calculate_block(BlockChecksum* chksum, const iovec* iov, int32_t iovcnt, size_t len,
                      bool verify) const override;
  BlockChecksum calculate(const void* buf, size_t len, BlockChecksum acc) const override;
};

// "CRHW": standard CRC-32C, continued from a finished value.
class ChecksumSSE4crc32 final : public Checksum {
 public:
  ChecksumSSE4crc32();
  BlockChecksum calculate(const void* buf, size_t len, BlockChecksum acc) const override;
};

// "CRHW" as older versions computed it: the raw CRC-32C register with their
// tail rule (see tq::crc32c::update_raw_legacy). A zero block gives 0.
class ChecksumSSE4crc32Old final : public Checksum {
 public:
  ChecksumSSE4crc32Old();
  BlockChecksum calculate(const void* buf, size_t len, BlockChecksum acc) const override;
};

// "XX32": XXH32 with seed 0. It has no running value (acc must be 0); the
// block walk streams the pieces of each block into a fresh state.
class ChecksumXXHASH final : public Checksum {
 public:
  ChecksumXXHASH();
  int calculate_block(BlockChecksum* chksum, const iovec* iov, int32_t iovcnt, size_t len,
                      bool verify) const override;
  BlockChecksum calculate(const void* buf, size_t len, BlockChecksum acc) const override;
};

// Wraps the chosen algorithm in pedantic mode: computes exactly as it does
// and turns calculate_block_pedantic into a real computation or check.
class ChecksumPedantic final : public Checksum {
 public:
  explicit ChecksumPedantic(const Checksum* wrapped);
  int calculate_block(BlockChecksum* chksum, const iovec* iov, int32_t iovcnt, size_t len,
                      bool verify) const override;
  int calculate_block_pedantic(BlockChecksum* chksum, const iovec* iov, int32_t iovcnt,
                               size_t len, bool verify) const override;
  BlockChecksum calculate(const void* buf, size_t len, BlockChecksum acc) const override;

 private:
  friend class Checksum;  // set_instance re-points it before workers start
  void wrap(const Checksum* wrapped);
  const Checksum* chksum_;
};
