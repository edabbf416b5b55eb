// The kernel-driver stand-in's side of the control-device exchange.
// Owns no descriptor: a session turns the daemon's messages into the
// driver's answers, so that the socket loop in tq-kdrv stays trivial and the
// exchange can be tested without a socket. One thread uses a session.
// A malformed message from the daemon is reported (error text) and answered
// with nothing; it never ends the stand-in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kdrv {

// Message layouts of the driver protocol (host byte order).
struct fuse_in_header {
  uint32_t len;
  uint32_t opcode;
  uint64_t unique;
  uint64_t nodeid;
  uint32_t uid;
  uint32_t gid;
  uint32_t pid;
  uint32_t padding;
};
static_assert(sizeof(fuse_in_header) == 40);

struct fuse_out_header {
  uint32_t len;
  int32_t error;
  uint64_t unique;
};
static_assert(sizeof(fuse_out_header) == 16);

struct tqd_init_in {
  uint32_t version;
  uint32_t num_devices;
};
static_assert(sizeof(tqd_init_in) == 8);

struct tqd_dev_id {
  uint32_t local_minor;
  uint32_t pad;
  uint64_t dev_id;
  uint64_t size;
};
static_assert(sizeof(tqd_dev_id) == 24);

enum tqd_opcode : uint32_t {
  TQD_INIT = 8192,
  TQD_WRITE = 8193,
  TQD_READ = 8194,
  TQD_DISCARD = 8195,
  TQD_ADD = 8196,
  TQD_REMOVE = 8197,
  TQD_READ_DATA = 8198,
  TQD_UPDATE_SIZE = 8199,
  TQD_GET_FEATURES = 8204,
  TQD_LAST = 8205,
};

constexpr uint32_t max_devices = 512;
// The unique id the driver gives its init message; the daemon's status reply
// must carry it.
constexpr uint64_t init_unique = 1;

// How the driver hands over its init information.
//  message: the driver writes the init message as the first message of the
//           connection and expects a status reply (what a daemon gets when
//           its init ioctl is refused with ENOTTY, as on a socket).
//  ioctl:   the daemon asks with a bare 16-byte header whose error field is
//           TQD_INIT and unique 0; the answer is the ioctl's argument block
//           (tqd_init_in, then one tqd_dev_id per device) and nothing more.
enum class init_mode { message, ioctl };

class session {
 public:
  session(uint32_t version, std::vector<tqd_dev_id> devices, init_mode mode);

  // The message the driver writes when the daemon connects (empty in ioctl
  // mode).
  std::vector<uint8_t> on_connect() const;

  // Handles one message from the daemon; returns the answer to send back
  // (possibly empty) and sets `note` to a one-line account for the log.
  std::vector<uint8_t> on_message(const uint8_t* data, size_t len, std::string& note);

  bool init_done() const { return init_done_; }
  int32_t init_status() const { return init_status_; }

 private:
  std::vector<uint8_t> init_block() const;  // tqd_init_in + devices

  // Fixed after construction (a new connection gets a new session).
  uint32_t version_;
  std::vector<tqd_dev_id> devices_;
  init_mode mode_;
  // Owned by the one thread using the session.
  bool init_done_ = false;
  int32_t init_status_ = 0;
};

// Return value of a daemon-to-driver write, sent back as one 8-byte message.
std::vector<uint8_t> return_value(int64_t v);

}  // namespace kdrv
