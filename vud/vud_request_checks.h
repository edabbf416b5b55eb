// Checks of the messages the native-volume target requests serve (write,
// discard and write_proxy in the proxied form, read, read_clone, clone and
// clone_restore), done by the datastore's handlers before a request is
// built, and the split of a read into store reads.
//
// The store ends the process on a request it cannot take (a write above
// max_write_size, a range off the block grid, data that is not whole
// aligned blocks), so every length a request hands it is checked here
// against the message that carries it: a message that does not hold what
// its counts say is refused with -22 and an ERROR line naming the sender,
// and never reaches the store. Pure functions; any thread.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "messaging/node_id.h"
#include "messaging/rdwr_bodies.h"
#include "messaging/request_bodies.h"
#include "runtime/io_types.h"
#include "runtime/status.h"

class rpc;

namespace repl::target::tqv {

// Where a checked write keeps its parts: pointers into the message.
struct write_layout {
  net::rdwr_req_body body;  // ts_: the write's timestamp (its first range's)
  net::node_id source;      // the coordinator the notices go to
  uint32_t blocks = 0;
  const uint8_t* chksum = nullptr;  // `blocks` u32 checksums, any alignment; null for a discard
  std::vector<iovec> data;          // exactly size_ bytes of 4096-aligned whole blocks; none for a discard
};

// Checks a write in the proxied form (`body`, `contig` bytes readable
// there) whose message content is `iov`/`iovcnt` (the body lies in one of
// them): at most 5 targets, a head and its timestamp ranges within the
// first iovec, whole blocks at a block offset that does not wrap, ranges of
// whole blocks covering the write exactly, at most `max_write_size` bytes
// unless a discard, and then the checksums, and the data either right after
// them in the same iovec or in the iovecs that follow, exactly size_ bytes
// of whole 4096-aligned blocks. A discard carries nothing after its head.
[[nodiscard]] tq::Status check_write(const uint8_t* body, size_t contig, const iovec* iov, int iovcnt,
                                     uint32_t max_write_size, net::node_id from, write_layout& out);
[[nodiscard]] tq::Status check_write(const rpc& msg, uint32_t max_write_size, write_layout& out);

// The most blocks a read may ask for: what any sender reads (1 MiB and a
// block at each end). The answer's memory is reserved and allocated whole.
inline constexpr uint32_t max_read_blocks = 258;

// Checks a read body (72 bytes: header and read/write body without ranges)
// or a read_clone body (80): whole blocks, 1 to max_read_blocks of them, at
// a block offset that does not wrap.
[[nodiscard]] tq::Status check_read(const uint8_t* body, size_t len, net::node_id from, net::rdwr_req_body& out);
[[nodiscard]] tq::Status check_read_clone(const uint8_t* body, size_t len, net::node_id from,
                                          net::rdwr_req_body& out, dm::dev_id& clone);

// The store reads of a read of `size` bytes at `offset` (both whole blocks):
// consecutive ranges of at most `max_read_size` bytes (taken down to whole
// blocks, one block at least), in order.
std::vector<io::range> split_read(uint64_t offset, uint64_t size, uint32_t max_read_size);

// Checks a clone or clone_restore body: the 64-byte form with a timestamp
// or the older 40-byte one (converted, timestamp zero). Which form a peer
// sends follows the cluster capability resume_repl_add; a body of the other
// form is served by its size (and a WARN line). A snapshot id equal to the
// device id is refused.
[[nodiscard]] tq::Status check_clone(const uint8_t* body, size_t len, bool resume_repl_add, net::node_id from,
                                     net::clone_req& out);

// The sender a message's replies go to, for log lines.
net::node_id sender_of(const rpc& msg);

}  // namespace repl::target::tqv
