// The kernel-driver stand-in's side of the control-device exchange.
// Owns no descriptor: a session turns the daemon's messages into the
// driver's answers, so that the socket loop in tq-kdrv stays trivial and the
// exchange can be tested without a socket. One thread uses a session.
// A malformed message from the daemon is reported (error text) and answered
// with nothing; it never ends the stand-in.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "messaging/tqd_proto.h"

namespace kdrv {

// The driver protocol's layouts and opcodes are the daemon's own.
using tqd::fuse_in_header;
using tqd::fuse_out_header;
using tqd::tqd_add_out;
using tqd::tqd_dev_id;
using tqd::tqd_init_in;
using tqd::tqd_remove_out;
using tqd::tqd_update_size;
using tqd::tqd_opcode;
using enum tqd::tqd_opcode;

constexpr uint32_t max_devices = tqd::max_init_devices;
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
  // mode). `records`, whole request records the driver still holds, ride
  // behind it in the same message (its length field counts only the init
  // part): the daemon schedules them once its devices are reconciled.
  std::vector<uint8_t> on_connect(const std::vector<uint8_t>& records = {}) const;
  // How many request records fit behind the init message: the daemon reads
  // the message into room for the most devices an init may list.
  size_t init_record_room() const;

  // Handles one message from the daemon; returns the answer to send back
  // (possibly empty) and sets `note` to a one-line account for the log.
  std::vector<uint8_t> on_message(const uint8_t* data, size_t len, std::string& note);

  // The devices the driver holds now: handed to the session of the next
  // connection, so that they outlive a daemon restart.
  const std::vector<tqd_dev_id>& devices() const { return devices_; }
  // Queue depths the daemon gave its adds (devices met only in an init list
  // have none); handed on with the devices.
  const std::map<uint64_t, int32_t>& queue_depths() const { return depths_; }
  void set_queue_depths(std::map<uint64_t, int32_t> d) { depths_ = std::move(d); }
  // The device of a volume, or null.
  const tqd_dev_id* find(uint64_t dev_id) const;
  // Test mode: an unforced remove of the device is refused -EBUSY.
  void set_busy(uint64_t dev_id, bool busy = true) {
    if (busy)
      busy_.insert(dev_id);
    else
      busy_.erase(dev_id);
  }

  // Test mode: every message of the opcode is refused with `err` (a
  // negative errno value), before any other rule.
  void set_refusal(uint32_t opcode, int64_t err) { refusals_[opcode] = err; }

  bool init_done() const { return init_done_; }
  int32_t init_status() const { return init_status_; }

 private:
  std::vector<uint8_t> init_block() const;  // tqd_init_in + devices
  int64_t add(const tqd_add_out& a, std::string& note);
  int64_t remove(const tqd_remove_out& r, std::string& note);
  int64_t update_size(const tqd_update_size& u, std::string& note);

  // Fixed after construction (a new connection gets a new session).
  uint32_t version_;
  init_mode mode_;
  // Owned by the one thread using the session: devices by minor order of
  // their adding (the init list keeps that order), and the busy ones.
  std::vector<tqd_dev_id> devices_;
  std::set<uint64_t> busy_;
  std::map<uint64_t, int32_t> depths_;
  std::map<uint32_t, int64_t> refusals_;
  // Owned by the one thread using the session.
  bool init_done_ = false;
  int32_t init_status_ = 0;
};

// Return value of a daemon-to-driver write, sent back as one 8-byte message.
std::vector<uint8_t> return_value(int64_t v);

}  // namespace kdrv
