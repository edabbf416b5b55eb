// kdrv::io_table: the block requests of the kernel-driver stand-in. It turns
// a local client's read, write, flush or discard into a driver record, as a
// block layer would send it (whole 512-byte sectors, a discard whole
// 4096-byte blocks, at most 1 MiB, inside the device, at most queue-depth
// in flight per device, the rest held in order), moves
// the data when the daemon asks (TQD_READ_DATA, read replies) and hands back
// each finished request with the daemon's status.
//
// Requests outlive the daemon that was sent them, as a kernel driver's do:
// when its channel closes (detach) every request sent and not answered
// goes back, in the order it was sent, ahead of those held, and nothing is
// sent until the next daemon attaches; attach sends them again first, with
// the same ids, then the held ones as the queue depth allows. A request
// that waits for a daemon longer than the wait limit ends -EIO (expire).
//
// Owns no descriptor: records to send collect in an outbox, and the data is
// moved through a `mover` (process_vm_readv/writev on the daemon's pid in the
// stand-in, a plain copy in tests). A request's bytes are the table's own,
// or live in a client's shared area that the request keeps mapped. One thread uses a table. A malformed or
// unexpected daemon message is noted and answered -EINVAL or dropped; it
// never ends the stand-in.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "messaging/tqd_proto.h"
#include "tools/lib/kdrv_local.h"
#include "tools/lib/kdrv_write_table.h"

namespace kdrv {

// Moves bytes between this process (local) and the daemon (remote):
// into the daemon when `to_daemon`. Bytes moved or -errno.
using mover = std::function<long(bool to_daemon, const iovec* local, int nlocal, const iovec* remote, int nremote)>;

// Bytes of a request outside the table (a client's shared area): `p` stays
// valid while `keep` is held.
struct outside_bytes {
  uint8_t* p = nullptr;
  std::shared_ptr<void> keep;
};

struct device_info {
  uint32_t minor;
  uint64_t size;
  int32_t queue_depth;
};

class io_table {
 public:
  struct finished {
    uint64_t client;
    uint64_t tag;
    int32_t status;
    std::vector<uint8_t> data;  // a read's data (none when it went to an area)
  };

  // A client's request for `dev`: refused at once (-EINVAL) when the block
  // layer would never send it, else queued; 0 or the refusal, whose reason
  // goes to `why` when given. With `area`, a write's bytes are taken from it
  // and a read's are put there (r.len bytes; `data` is then empty). A
  // read's buffer is made only once the request is taken.
  int submit(uint64_t client, const local_request& r, const device_info& dev, std::vector<uint8_t> data,
             outside_bytes area = {}, std::string* why = nullptr);
  // A record sent as it is, past every check (tests of the daemon's checks);
  // its reply finishes it like any other.
  void submit_raw(uint64_t client, uint64_t tag, const tqd::rdwr_in& rec);

  // True for what this table answers: a TQD_READ_DATA, or a reply to a
  // request it sent.
  bool handles(const uint8_t* msg, size_t len) const;
  // Handles one such message; returns the answer to send back (possibly
  // empty) and a one-line note. Without verbose notes (set_verbose) a
  // message that went as it should (a copy of the whole request, a status
  // reply of 0) leaves `note` empty: a line per request is not what an
  // operator reads, and building it costs every request.
  std::vector<uint8_t> on_message(const uint8_t* msg, size_t len, const mover& move, std::string& note);

  // A copy of block data between a client's area and the daemon, to be made
  // off the table's thread (as the kernel copies in each caller's own
  // system call): what goes where, and what keeps the area mapped.
  struct copy_job {
    uint64_t unique = 0;
    bool to_daemon = false;  // read-data: the area into the daemon
    bool reply = false;      // a read reply: its request ends with the copy
    uint64_t reply_len = 0;  // a read reply's length (header and data)
    iovec local{};
    std::vector<iovec> remote;
    std::shared_ptr<void> keep;
    // The daemon's answer once the copy moved `rc` bytes (or failed -errno).
    int64_t answer(long rc) const { return rc < 0 || !reply ? rc : static_cast<int64_t>(reply_len); }
  };
  // As on_message, except that a read-data or read reply of at least
  // `min_job` bytes whose bytes are a client's area is not copied here:
  // `job` gets the copy, the answer is empty and the request takes no other
  // data message until copy_done.
  std::vector<uint8_t> take_message(const uint8_t* msg, size_t len, const mover& move, std::string& note,
                                    std::unique_ptr<copy_job>& job, size_t min_job);
  // The job's copy moved `rc` bytes (or failed -errno): a read reply's
  // request ends. A note for the log.
  void copy_done(const copy_job& job, long rc, std::string& note);
  // Notes for every message (the default), or only for refusals and errors.
  void set_verbose(bool on) { verbose_ = on; }

  // Records waiting to go to the daemon, as one packet (at most 1,024
  // records); empty when none.
  std::vector<uint8_t> take_outbox();
  // Whether records wait in the outbox.
  bool has_outbox() const { return !outbox_.empty(); }
  // Requests finished since the last call.
  std::vector<finished> take_finished();
  // The daemon went away: every request in flight or held ends with `status`.
  void fail_all(int32_t status);

  // The daemon's channel closed at `now_ms`: requests in flight wait,
  // with those held, for the next daemon (their wait starts now).
  void detach(uint64_t now_ms);
  // A daemon takes the requests: those in flight at the close go to the
  // outbox first, in their order, then the held ones.
  void attach();
  bool attached() const { return attached_; }
  // Requests without a daemon: those left by the last one and those held.
  size_t waiting() const;
  // Without a daemon: the requests that waited `wait_ms` or longer by
  // `now_ms` end -EIO. Returns how many ended.
  size_t expire(uint64_t now_ms, uint64_t wait_ms);
  // Without a daemon: when the first waiting request's wait began (0: none
  // waits).
  uint64_t first_wait() const;
  // Records of the outbox, at most `max`, as one packet.
  std::vector<uint8_t> take_outbox(size_t max);

  // Writes and reads sent from now on are published in `t` (null: none),
  // and leave it when they end; `t` outlives the table's use of it. A read
  // published there may be answered by a placed-read reply (the header
  // alone, its length counting the data the daemon put into the buffer).
  void set_write_table(write_table* t) { table_ = t; }

  size_t in_flight() const { return inflight_.size(); }
  uint64_t sent() const { return sent_; }

 private:
  struct pending {
    uint64_t client;
    uint64_t tag;
    tqd::rdwr_in rec;
    std::vector<uint8_t> data;  // write data, or the read's buffer
    outside_bytes area;         // instead of data when set
    bool copying = false;       // a copy_job of it is out
    uint64_t since_ms = 0;      // waits for a daemon since (detached only)
    uint64_t order = 0;         // when it was sent
    uint8_t* bytes() { return area.p ? area.p : data.data(); }
    size_t size() const { return area.p ? rec.rdwr.size : data.size(); }
  };
  uint64_t next_unique();
  // Enters a request whose record goes now in the table of writes: a
  // write's bytes, or a read's buffer.
  void publish(pending& p);
  void release(uint32_t minor);  // sends held requests of a device with room
  void finish(std::map<uint64_t, pending>::iterator it, int32_t status);
  // Checks a read-data or read reply: true with `job` to copy, or false
  // with the answer to send (possibly empty) in `answer`.
  bool prepare(const uint8_t* msg, size_t len, std::string& note, copy_job& job, std::vector<uint8_t>& answer);

  uint64_t unique_ = 1;  // 1 is the init message's
  std::map<uint64_t, pending> inflight_;  // by unique
  std::map<uint32_t, int32_t> depth_;     // minor -> its queue depth
  std::map<uint32_t, uint32_t> busy_;     // minor -> requests in flight
  std::map<uint32_t, std::deque<pending>> held_;
  std::deque<tqd::rdwr_in> outbox_;
  // Detached: the requests the last daemon left unanswered, in the order
  // they were sent; the time of the close, and submit's "now" for
  // requests held meanwhile (the latest time the stand-in gave).
  bool attached_ = true;
  bool verbose_ = true;
  std::deque<pending> resend_;
  uint64_t now_ms_ = 0;
  uint64_t order_ = 0;
  std::vector<finished> finished_;
  uint64_t sent_ = 0;
  write_table* table_ = nullptr;
};

}  // namespace kdrv
