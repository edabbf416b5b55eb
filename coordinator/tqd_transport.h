// tqd::transport: the kernel-driver channel's only way to the control path.
// A character device gets plain read/writev/ioctl calls. A unix
// SOCK_SEQPACKET socket (the driver stand-in) gets whole packets: records
// arrive as packets of whole 80-byte records, every message to the driver is
// one packet whose sender waits for the driver's 8-byte return value, and a
// read reply carries the iovec addresses of its data (the driver copies the
// bytes out of this process before it answers). Answers reach their senders
// in send order, so concurrent writers each get their own.
//
// A driver stand-in may also listen on "<path>.data" for the read-data
// messages and the read replies with data: each sender then uses a
// connection of its own there (taken from a free list), so that its answer
// wakes it alone, with no hand-over of the shared socket. Without that
// socket, or when a connection there fails, the shared socket carries them
// as well.
//
// A driver stand-in may also offer, at "<path>.writes", its table of writes
// in flight (messaging/tqd_write_table.h): a sealed memory file naming where
// each write's bytes lie in its memory. The transport maps it read-only once
// (on the first write's data) and a worker then copies a write's bytes
// itself with process_vm_readv, as the kernel copies them in the daemon's
// own system call: no message, no other thread woken. A write the table
// does not hold goes by read-data message as before. Reads in flight are in
// the same table: a worker puts a read's bytes into the read's buffer
// itself (process_vm_writev) and answers with the header alone, so that no
// driver thread copies while the worker waits for it.
//
// Any thread may call; the intake reads from one thread at a time. Failures
// are returned as -errno; blocking waits run under tq::blocking_guard.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "messaging/tqd_proto.h"
#include "runtime/file_descriptor.h"

namespace tqd {

class transport {
 public:
  enum class form { chardev, seqpacket };

  transport() = default;
  ~transport();
  transport(const transport&) = delete;
  transport& operator=(const transport&) = delete;

  // Opens `path`: a socket is connected, anything else opened read-write.
  // The descriptor is non-blocking afterwards. 0 or -errno.
  [[nodiscard]] int open(const std::string& path);
  // Takes an open descriptor of the given form (tests); 0 or -errno.
  [[nodiscard]] int adopt(unique_fd fd, form f);
  void close();

  form kind() const { return form_; }
  bool is_open() const { return fd_.valid(); }
  // The descriptor the worker pool polls for readability; -1 when closed.
  int poll_fd() const { return form_ == form::seqpacket ? epfd_.get() : fd_.get(); }

  // One read of request records into buf: bytes (0 = nothing), or -errno
  // (-EAGAIN: nothing more now; -ENODEV: the driver went away).
  ssize_t read(void* buf, size_t len);
  // The init message: one readv (waits a little for it on a socket).
  ssize_t readv(const iovec* iov, int iovcnt);
  // The init ioctl: its result (bytes of args filled) or -1 with errno set.
  long ioctl_init(tqd_ioctl_init_args& args);
  // A status reply: one write, no answer awaited. Bytes written or -errno.
  // A socket without room is waited for (blocking_guard) unless `may_wait`
  // is false: then -EAGAIN.
  ssize_t write_reply(const iovec* iov, int iovcnt, bool may_wait = true);
  // Status replies h[0..n), each its own message as write_reply sends it,
  // at most max_replies_per_call at a time: on a socket one sendmmsg for
  // them all (the driver still takes one packet per reply), on a character
  // device one write each. Replies written (the first ones), or -errno when
  // none was; a socket without room is waited for as in write_reply.
  static constexpr size_t max_replies_per_call = 64;
  ssize_t write_replies(const fuse_out_header* h, size_t n, bool may_wait = true);
  // A read reply with data (iov[0] the header): bytes of the reply as the
  // driver takes it (the header's len) or -errno. On a data connection
  // when the driver offers them.
  ssize_t write_read_reply(const iovec* iov, int iovcnt);
  // A message to the driver: the driver's return value, or -errno.
  long write_message(const iovec* iov, int iovcnt);
  // A read-data message (its answer matters to its sender alone and it may
  // overtake other messages): as write_message, on a data connection when
  // the driver offers them.
  long write_data_message(const iovec* iov, int iovcnt);
  // Data connections made so far (tests).
  size_t data_connections() const;

  // How pull_write_data ended.
  //  copied:  the bytes are in iov;
  //  absent:  no table of writes, or the write is not in it (or left it
  //           during the copy): ask with a read-data message instead;
  //  refused: the table's entry for the write does not hold the bytes
  //           asked for (logged): the write fails.
  enum class pulled { copied, absent, refused };
  // Socket form: bytes [offset, offset + the iovecs' total) of write `id`
  // straight from the driver's memory into `iov`, by its table of writes.
  pulled pull_write_data(uint64_t id, uint32_t offset, const iovec* iov, int iovcnt);
  // Socket form: the bytes of read `id`'s reply (the iovecs, in order)
  // straight into the read's buffer in the driver's memory, by the read's
  // entry in the driver's table. True when every byte is there and the
  // entry was the read's throughout: the reply is then the header alone
  // (a placed-read reply, messaging/tqd_write_table.h). False when there is
  // no table, no entry of that read with that length, or the copy failed:
  // the reply then carries its data's addresses as before.
  bool push_read_data(uint64_t id, const iovec* iov, int iovcnt);
  // Whether the driver's table of writes is mapped (tests).
  bool has_write_table() const { return writes_state_.load(std::memory_order_acquire) == table_mapped; }

 private:
  // A sender waiting for its answer. Each has its own condition so that an
  // answer wakes only its sender, and a reader that is done hands the socket
  // to the oldest waiter alone: with one shared condition every packet woke
  // every waiting worker (about four at queue depth 32 through the driver
  // stand-in, each going back to sleep at once).
  struct waiter {
    bool done = false;
    long value = 0;
    std::condition_variable cv;  // signalled under mu_
  };
  // Socket form helpers.
  long exchange(const iovec* iov, int iovcnt);
  // One packet into buf; bytes (the full packet size, may exceed len) or -errno.
  ssize_t recv_packet(void* buf, size_t len);
  // Hands a packet that is not a record batch to the oldest waiter; mu_ held.
  void route_answer(const uint8_t* p, size_t n);
  void fail_waiters(long v);  // mu_ held
  // Wakes the oldest waiter to take over reading; mu_ held, reading_ false.
  void hand_over_reading();
  void stash(const uint8_t* p, size_t n);  // mu_ held; wakes the intake
  void driver_gone();  // mu_ held
  bool wait_readable(int timeout_ms);
  bool socket_readable();  // a packet waits now
  // A free data connection, a new one, or -1 (none offered, or the limit).
  int take_data_fd(uint64_t& generation);
  void give_back_data_fd(int fd, uint64_t generation, bool usable);
  void close_data_fds();
  // Asks the driver for its table of writes and maps it; writes_mu_ held.
  // False (logged) when it offers none or what it offers is unusable.
  bool map_write_table();
  void unmap_write_table();
  // Maps the table on first use; whether it is mapped.
  bool write_table_mapped();
  // The slot of request `id` read under its sequence: false when the slot
  // is being rewritten or holds another request. table_use_ held.
  struct table_entry {
    uint64_t seq, addr, len;
  };
  bool read_entry(uint64_t id, table_entry& e) const;
  bool entry_unchanged(uint64_t id, const table_entry& e) const;
  void stop_using_table(int err);  // the driver's memory cannot be reached

  form form_ = form::chardev;
  unique_fd fd_;
  unique_fd epfd_;  // socket form: polls fd_ and evfd_
  unique_fd evfd_;  // socket form: set when driver packets wait in stash_

  std::mutex send_mu_;  // orders sends with their place in waiters_
  std::mutex mu_;       // guards everything below
  std::deque<waiter*> waiters_;  // in send order
  std::deque<std::vector<uint8_t>> stash_;  // driver packets a writer read
  bool reading_ = false;  // a thread is receiving from the socket
  uint64_t receives_ = 0;  // receives senders ended (the intake waits for one)
  int intake_waiting_ = 0;
  std::condition_variable intake_cv_;  // signalled when a sender's receive ends
  bool gone_ = false;     // the driver closed the connection
  std::atomic<bool> wake_pending_{false};  // evfd_ was set and not yet drained

  // Data connections: at most one per concurrent sender.
  static constexpr size_t max_data_fds = 64;
  mutable std::mutex data_mu_;  // guards the fields below
  std::string data_path_;       // empty: none offered (or given up on)
  std::vector<int> free_data_fds_;
  size_t data_fds_ = 0;         // open, free or in use
  uint64_t data_generation_ = 0;  // bumped by close: older connections are not reused

  // The driver's table of writes. writes_state_ moves from table_unknown
  // to table_mapped or table_none once per open, under writes_mu_; the
  // fields below are set before table_mapped is stored (release) and read
  // only after it is seen (acquire).
  enum : int { table_unknown, table_mapped, table_none };
  std::mutex writes_mu_;
  // Held shared by every copy that uses the mapping or the driver's
  // addresses, exclusive by unmap: a close waits for the copies in flight,
  // so that none writes into the driver after the channel is gone.
  mutable std::shared_mutex table_use_;
  std::atomic<int> writes_state_{table_none};
  std::string writes_path_;  // guarded by writes_mu_
  pid_t writes_pid_ = -1;    // the driver's process
  const void* writes_map_ = nullptr;
  size_t writes_bytes_ = 0;
  uint32_t writes_slots_ = 0;
};

}  // namespace tqd
