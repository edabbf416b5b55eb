// GetChecksumRemoteRequest: answers get_vol_checksum (28) on the write-log
// datastore with an MD5 digest of a replica or of one of its snapshots,
// so that the copies on different nodes can be compared after a replica
// add. It reads no data: it hashes, page by page over the file's mapped
// extents (FIEMAP, 400 extents a step), each page's offset and the block
// checksum the device store keeps for it (nothing for an all-zero page or
// one without a stored checksum). The digest text is each byte in
// lower-case hexadecimal without a leading zero (0x0a is "a").
//
// Runs on workers, one extent batch per step; each next batch is queued
// behind the events other threads sent, so a cancel (-125) gets in
// between. The file descriptor belongs to the device.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "fsstore/device_store.h"
#include "messaging/request_bodies.h"
#include "target/remote_request.h"

struct fiemap;
struct fiemap_extent;

namespace sm::type_id {
inline constexpr uint32_t GetChecksumRemoteRequest = 60;
}  // namespace sm::type_id

namespace repl::target {

class DataStore;

// The handlers of messages 20 and 28: a malformed message is answered -22,
// a sound one starts its request.
void get_diff_extents_handler(DataStore& ds, rpc::uptr msg);
void get_vol_checksum_handler(DataStore& ds, rpc::uptr msg);

class GetChecksumRemoteRequest final : public RemoteRequest {
 public:
  enum state : uint16_t { finalize_st = sm::end + 1, get_device_st, get_extent_batch_st, process_extent_batch_st,
                          num_states = process_extent_batch_st };
  static constexpr uint32_t extent_batch_ = 400;

  // -22 with an ERROR line for a body that is not a get_vol_checksum.
  [[nodiscard]] static tq::Status check_message(const rpc& msg);

  GetChecksumRemoteRequest(DataStore& ds, rpc::uptr msg);
  ~GetChecksumRemoteRequest() override;
  static sm::TransitionTable& table();
  void run() override { send_start_event(sm::create, nullptr); }

  // Actions.
  void get_device_step(sm::Event e, void* data);
  void get_extent_batch(sm::Event e, void* data);
  void process_extent_batch(sm::Event e, void* data);
  void finalize(sm::Event e, void* data);
  void finish(sm::Event e, void* data);
  void cancel(sm::Event e, void* data);

  // The digest text of 16 bytes of MD5.
  static std::string digest_text(const unsigned char* md, size_t n);

 private:
  int do_fiemap(fiemap* map);
  void md5_extent(const fiemap_extent& ex);

  DataStore& fs_ds_;
  dm::dev_id dev_id_ = 0, clone_id_ = 0;
  int fd_ = -1;
  uint64_t ex_off_ = 0;
  uint64_t dev_size_ = 0;
  uint32_t checksum_type_ = 0;
  uint64_t num_extents_ = 0;
  bool is_snap_ = false;
  bool checksum_eof_ = false;
  std::vector<uint64_t> fiebuf_;  // one struct fiemap with room for extent_batch_ extents
  std::string checksum_result_;
  EVP_MD_CTX* md_ctx_ = nullptr;
  std::shared_ptr<BlockChecksumIterator> csum_iter_;
};

}  // namespace repl::target
