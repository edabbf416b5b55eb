// VudGetChecksumRemoteRequest: answers get_vol_checksum (28) on the native
// volume store with the store's MD5 digest of a replica's volume or of one
// of its snapshots (of the blocks' stored checksums, or with md5_data of
// their data), so that the copies on different nodes can be compared after
// a replica add. The digest text is each of the 16 bytes in lower-case
// hexadecimal without a leading zero (0x05 is "5").
//
// The store walks the whole volume, so the digest runs on a thread of its
// own, started by the machine once it holds the replica's barrier entry and
// joined by the machine (on a worker) before the answer; the request never
// ends with the thread alive. The thread reads only the volume handle and
// the type and writes only the digest, before it sends its one event.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <thread>

#include "messaging/request_bodies.h"
#include "runtime/sm_table.h"
#include "vud/vud_device.h"
#include "vud/vud_remote_request.h"

namespace repl::target::tqv {

class DataStore;

class VudGetChecksumRemoteRequest final : public RemoteRequest {
 public:
  enum state : uint16_t { get_device_st = sm::end + 1, get_tw_vol_checksum_st, finalize_st,
                          num_states = finalize_st };

  // The body of a get_vol_checksum message; -22 with an ERROR line when the
  // body is not one.
  [[nodiscard]] static tq::Status check_message(const rpc& msg, net::get_vol_checksum_req* out);

  VudGetChecksumRemoteRequest(DataStore& ds, rpc::uptr msg, const net::get_vol_checksum_req& body);
  ~VudGetChecksumRemoteRequest() override;
  static sm::TransitionTable& table();
  // Queues the first step: the message handler's thread does none of it.
  void run() override { send_start_event(sm::create, nullptr); }

  void get_device_step(sm::Event e, void* data);
  void get_tw_vol_checksum(sm::Event e, void* data);
  void finalize(sm::Event e, void* data);
  void finish(sm::Event e, void* data);

  // The digest text of `n` bytes.
  static std::string digest_text(const uint8_t* md, size_t n);

 private:
  const dm::dev_id dev_id_, clone_id_;
  const uint32_t checksum_type_;
  const bool is_snap_;
  FileHandle fh_ = invalid_fh;
  std::thread get_tw_checksum_thread_;
  std::array<uint8_t, 16> tw_vchecksum_result_{};  // written by the thread before its event
  std::string checksum_result_;
};

}  // namespace repl::target::tqv
