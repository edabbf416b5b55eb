// decoder: the zero-copy ZMTP frame decoder of a connection.
//
// It reads the socket with readv and builds every frame directly as a
// decoder-built rpc (one block holding the object, its content descriptor,
// iovecs and header bytes): heads and small frames are copied once out of a
// staging buffer, the rest of a large frame is read straight into the
// message, and the data of a large write_proxy request lands in 4096-byte
// page-pool pages. Each read takes as much as the socket holds: while a
// frame is read straight into its message, the bytes behind it land in the
// staging buffer in the same call, and a connection that streams (a read
// filled all it was offered) stages into 64 KiB instead of 1 KiB, so that a
// stream of small or page-sized frames costs one read per many frames.
// The data pages of a proxied write are checksummed (the process's block
// checksum) as they fill, a few dozen pages a read, while their bytes are
// still in this processor's cache; the message carries the values
// (rpc::received_sums) for the receiver's check against the sender's.
// It runs on the connection's I/O thread only. Peer input that breaks a
// limit (a frame of max_len_ bytes or more, or larger than the caller's
// max_frame, a write_proxy with more than 32 targets or a bad data length)
// is a protocol_error reported before anything is allocated; a read error
// ends the connection (connection_error), never the process.
// The frames being filled on all connections of the process share one
// budget (partial_limit): a frame head that would pass it ends its
// connection (connection_error, so that a connecting side tries again) with
// an ERROR line, before anything is allocated.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "messaging/rpc.h"
#include "messaging/zmq/zmtp.h"

class Checksum;

namespace zmq {

class decoder {
 public:
  static constexpr size_t buf_size = 1024;
  // The staging buffer of a connection that streams.
  static constexpr size_t wide_size = 64 * 1024;
  static constexpr size_t max_len_ = 104857600;
  static constexpr size_t max_proxy_targets = 32;
  // Bytes of a large write_proxy frame examined before it is split: frame
  // head, transport header, proxy head, 32 targets and the body's size.
  static constexpr size_t proxy_peek = 181;
  // Pages of a proxied write's data read by one call when they are
  // checksummed as they land: 128 KiB, well inside a core's 512 KiB L2
  // here, so the checksum reads what the kernel's copy just wrote.
  static constexpr int sum_step_pages = 32;
  // Bytes that frames still being received may hold at once, over every
  // connection of the process; each counts at its announced size from its
  // head until it is complete or its connection ends. Far above what the
  // peers' credits let them have in flight (64 MiB each by default), and a
  // bound on what senders that were admitted may make the node lock.
  static constexpr size_t default_partial_limit = size_t(512) << 20;
  static void set_partial_limit(size_t bytes) noexcept;
  static size_t partial_limit() noexcept;
  // What the frames being received hold now.
  static size_t partial_bytes() noexcept;

  // The system's table (option 71): write_proxy data go into pages.
  static const decoder_ops ops;
  // The same decoder for sockets without a custom one: every frame is one
  // buffer (no page split).
  static const decoder_ops plain_ops;

  static void* create(size_t hint);
  static void* create_plain(size_t hint);
  static void destroy(void* state);
  static void read(void* state, int fd, decoder_ops::read_result* res);

  // The decoder-built object that holds a message this decoder handed out
  // (a message passed to the receive callback of a socket with decoder::ops).
  static rpc* owner_of(msg_t* m) noexcept;

 private:
  explicit decoder(bool split) noexcept;
  ~decoder();

  // One step over buffered bytes: a message, an error, or need-more.
  enum class step { message, error, need_more };
  step parse(decoder_ops::read_result* res) noexcept;
  // Reads into the current targets; returns bytes read, 0 on EAGAIN, -1 with
  // res->error set when the connection must end.
  ssize_t do_read(int fd, decoder_ops::read_result* res) noexcept;
  void reset_staging() noexcept;
  void compact() noexcept;
  // Moves staging into the wide buffer once the connection shows it streams.
  void widen() noexcept;
  // Advances the message read position over n bytes.
  void advance(size_t n) noexcept;
  rpc* build(size_t frame_size, size_t data_len, uint8_t flags) noexcept;
  // Takes n bytes of the shared budget for msg_; false when they do not fit.
  bool charge(size_t n) noexcept;
  // Gives back what msg_ was charged (its frame completed or was dropped).
  void release_charge() noexcept;
  // Checksums the data pages of msg_ filled since the last call.
  void sum_filled() noexcept;

  // All fields belong to the connection's I/O thread.
  uint8_t buf_[buf_size];
  uint8_t* wide_ = nullptr;     // wide_size bytes once the connection streams
  uint8_t* stage_;              // the staging buffer in use: buf_ or wide_
  size_t stage_cap_;
  rpc* msg_ = nullptr;          // the frame being filled (message mode)
  size_t len_remain_ = 0;       // message bytes still to read (message mode)
  iovec* iov_ptr_ = nullptr;    // the message's iovecs (message mode)
  int iov_cnt_ = 0;
  int iov_curr_ = 0;
  size_t iov_offset_ = 0;
  size_t charged_ = 0;          // budget bytes msg_ holds (0 when it was whole at once)
  const Checksum* sum_algo_ = nullptr;  // msg_'s pages are checksummed with it (else null)
  BlockChecksum* sums_ = nullptr;       // one per data page of msg_, in its block
  int sums_done_ = 0;                   // pages of msg_ checksummed so far
  uint8_t* data_;               // first unconsumed staging byte
  uint8_t* end_;                // end of the staged bytes
  bool drained_ = false;        // the last read took less than it was offered
  bool streaming_ = false;      // the last read took all it was offered
  bool split_;                  // split large write_proxy data into pages
};

}  // namespace zmq
