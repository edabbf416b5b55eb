/*
 * Computes one MD5 digest over the page offsets and stored block checksums of a volume's or
 * snapshot's file, as a state machine on worker threads. Actions post events to their own machine
 * and the table built at load time picks the next action, so control alternates between fetching a
 * batch of extents and hashing it. The steps share the file offset, the extent buffer, the digest
 * context and the status. An error or cancel is recorded in the status, which later steps check
 * and the reply carries instead of a digest.
 */
#include "fsstore/checksum_remote_request.h"

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "fsstore/fs_data_store.h"
#include "fsstore/fs_device.h"
#include "messaging/response_bodies.h"
#include "messaging/wire.h"
#include "runtime/dprintf.h"
#include "runtime/tq_rcu.h"
#include "runtime/thread_pool.h"
#include "runtime/tq_assert.h"
#include "runtime/tqunistd.h"
#include "target/get_diff_extents_request.h"

namespace repl::target {

namespace {

using K = GetChecksumRemoteRequest;
// Step of the hashing loop; a tail shorter than this at the end of an extent adds nothing to the
// digest.
constexpr uint64_t page = 4096;

sm::Transition k_cells[(K::num_states + 1) * sm::num_events];
// Indexed by state number, with slot 0 for the invalid state, hence num_states + 1 entries. The
// order must follow the state enum.
const char* const k_names[K::num_states + 1] = {
    "GetChecksumRemoteRequest::invalid",        "GetChecksumRemoteRequest::start",
    "GetChecksumRemoteRequest::end",            "GetChecksumRemoteRequest::finalize",
    "GetChecksumRemoteRequest::get_device",     "GetChecksumRemoteRequest::get_extent_batch",
    "GetChecksumRemoteRequest::process_extent_batch"};
uint16_t k_watch[K::num_states + 1] = {};
sm::TransitionTable k_table{sm::num_events, K::num_states, k_cells, k_names, k_watch, 0, 0,
                            sm::type_id::GetChecksumRemoteRequest};

bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  std::vector<rule> rows = {
      {start, create, K::get_device_st, action(&K::get_device_step)},
      {K::get_device_st, success, K::get_extent_batch_st, action(&K::get_extent_batch)},
      {K::get_device_st, failure, end, action(&K::finish)},
      {K::get_extent_batch_st, success, K::process_extent_batch_st, action(&K::process_extent_batch)},
      {K::get_extent_batch_st, done, K::finalize_st, action(&K::finalize)},
      {K::get_extent_batch_st, failure, end, action(&K::finish)},
      {K::process_extent_batch_st, success, K::get_extent_batch_st, action(&K::get_extent_batch)},
      {K::process_extent_batch_st, done, K::finalize_st, action(&K::finalize)},
      {K::finalize_st, done, end, action(&K::finish)},
  };
  // Cancels are accepted in each state and leave it unchanged: the action only records the status,
  // and the next step acts on it.
  for (uint32_t s = start; s <= K::num_states; ++s) {
    rows.push_back({s, cancel_local, s, action(&K::cancel), true});
    rows.push_back({s, cancel_remote, s, action(&K::cancel), true});
    rows.push_back({s, version_change, s, null, true});
  }
  for (Event e : {resync_failure, resync_retry, resync_success}) rows.push_back({end, e, end, null, true});
  for (const rule& r : rows) build_cells(k_table, {r});
  return register_table("GetChecksumRemoteRequest", k_table);
}
const bool registered = build();

// The calling thread RCU-offline for the span, as it was afterwards.
class rcu_offline_span {
 public:
  // A thread that is already offline is left alone at both ends, so the span can sit inside
  // another one.
  rcu_offline_span() : was_online_(tq::rcu::is_online()) {
    if (was_online_) tq::rcu::thread_offline();
  }
  ~rcu_offline_span() {
    if (was_online_) tq::rcu::thread_online();
  }
  rcu_offline_span(const rcu_offline_span&) = delete;
  rcu_offline_span& operator=(const rcu_offline_span&) = delete;

 private:
  const bool was_online_;
};

// 32 bytes of header plus 400 extents of 56 bytes is 22432; the assertion catches a change in the
// kernel structures or the batch size.
constexpr size_t fiemap_bytes = sizeof(struct fiemap) + K::extent_batch_ * sizeof(struct fiemap_extent);
static_assert(fiemap_bytes == 22432);

}  // namespace

// Must pass before a request is constructed, because the constructor loads fields at fixed offsets
// without looking at the length. A message without a body counts as 0 bytes and is refused.
tq::Status GetChecksumRemoteRequest::check_message(const rpc& msg) {
  const size_t len = msg.has_body() ? msg.contig_size() : 0;
  if (len != sizeof(net::get_vol_checksum_req)) {
    LOG_ERROR("volume checksum from node %u refused: body of %zu bytes", unsigned(msg.msg_id() ? msg.peer_id().val_ : 0),
              len);
    return tq::Status::invalid_value;
  }
  return tq::Status::ok;
}

GetChecksumRemoteRequest::GetChecksumRemoteRequest(DataStore& ds, rpc::uptr msg)
    : RemoteRequest(table(), ds, std::move(msg)), fs_ds_(ds) {
  const uint8_t* p = req_msg_->data();
  dev_id_ = wire::load<dm::dev_id>(wire::at(p, offsetof(net::get_vol_checksum_req, dev_id_)));
  clone_id_ = wire::load<dm::dev_id>(wire::at(p, offsetof(net::get_vol_checksum_req, clone_id_)));
  checksum_type_ = wire::load<uint32_t>(wire::at(p, offsetof(net::get_vol_checksum_req, checksum_type_)));
  is_snap_ = wire::load<uint8_t>(wire::at(p, offsetof(net::get_vol_checksum_req, is_snap_))) != 0;
}

GetChecksumRemoteRequest::~GetChecksumRemoteRequest() {
  if (md_ctx_) EVP_MD_CTX_free(md_ctx_);
}

sm::TransitionTable& GetChecksumRemoteRequest::table() {
  (void)registered;
  return k_table;
}

void GetChecksumRemoteRequest::get_device_step(sm::Event, void*) {
  if (checksum_type_ != uint32_t(net::repl_add_checksum_type::md5)) {
    status_ = tq::Status::not_supported;
    send_self(sm::failure, nullptr);
    return;
  }
  // Any outcome but success is turned into failure, because get_device_st has no row for others
  // such as version_mismatch.
  const sm::Event e = get_device_and_event(dev_id_, any_version, false, !is_snap_);
  if (e != sm::success) {
    send_self(sm::failure, nullptr);
    return;
  }
  auto* dev = static_cast<Device*>(dev_.get());
  fd_ = is_snap_ ? dev->open_clone(clone_id_) : dev->fd();
  if (fd_ <= 0) {
    status_ = tq::Status::no_device;
    send_self(sm::failure, nullptr);
    return;
  }
  md_ctx_ = EVP_MD_CTX_new();
  TQ_ASSERT(md_ctx_ != nullptr);
  TQ_ASSERT(EVP_DigestInit_ex(md_ctx_, EVP_md5(), nullptr) == 1);
  dev_size_ = uint64_t(dev->size().to_ulong());
  DeviceStore* store = fs_ds_.device_store();
  // The iterator is made for the same id whose file was opened above, so extents and checksums
  // describe the same volume or snapshot.
  csum_iter_ = store ? store->make_csum_iterator(dev->ds_pool_id(), is_snap_ ? clone_id_ : dev_id_, 0) : nullptr;
  if (!csum_iter_) {
    status_ = tq::Status::no_device;
    send_self(sm::failure, nullptr);
    return;
  }
  status_ = csum_iter_->status();
  if (!status_.is_ok()) {
    send_self(sm::failure, nullptr);
    return;
  }
  // Rounds up to whole 8-byte words (22432 / 8 = 2804); the uint64_t elements also give the fiemap
  // structure its alignment.
  fiebuf_.assign((fiemap_bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
  acquire_request_barrier();
}

int GetChecksumRemoteRequest::do_fiemap(fiemap* map) { return tq::ioctl(fd_, FS_IOC_FIEMAP, map); }

// Posts done at the end of the file, failure on a recorded error, success with a filled buffer.
// The end flag is tested first, so an error in the last batch still passes through finalize;
// finish then sees the status and sends no digest. A device of size 0 is done at once and yields
// the MD5 of no input.
void GetChecksumRemoteRequest::get_extent_batch(sm::Event, void*) {
  if (checksum_eof_) {
    send_self(sm::done, nullptr);
    return;
  }
  if (!status_.is_ok()) {
    send_self(sm::failure, nullptr);
    return;
  }
  if (ex_off_ >= dev_size_) {
    send_self(sm::done, nullptr);
    return;
  }
  std::fill(fiebuf_.begin(), fiebuf_.end(), 0);
  auto* map = reinterpret_cast<fiemap*>(fiebuf_.data());
  map->fm_start = ex_off_;
  map->fm_length = dev_size_;
  map->fm_flags = 0;
  map->fm_extent_count = extent_batch_;
  int ret;
  {
    // The ioctl may block for long. While the thread is offline, RCU grace periods need not wait
    // for it, so nothing protected by RCU may be read in this scope.
    tq::thread_pool::watchdog_disable_guard guard;
    rcu_offline_span offline;
    ret = do_fiemap(map);
  }
  if (ret == -1) {
    LOG_ERROR("Error issuing ioctl: %d\n", errno);
    status_ = tq::Status(-1);
    send_self(sm::failure, nullptr);
    return;
  }
  if (map->fm_mapped_extents == 0) {
    send_self(sm::done, nullptr);
    return;
  }
  send_self_after_external(sm::success, nullptr);
}

void GetChecksumRemoteRequest::process_extent_batch(sm::Event, void*) {
  const auto* map = reinterpret_cast<const fiemap*>(fiebuf_.data());
  // Bounds the loop by the room in the buffer, whatever count the kernel reports.
  const uint32_t n = std::min(map->fm_mapped_extents, extent_batch_);
  const uint64_t before = ex_off_;
  for (uint32_t i = 0; i < n && status_.is_ok(); ++i) {
    const fiemap_extent& ex = map->fm_extents[i];
    if (ex.fe_flags & FIEMAP_EXTENT_LAST) checksum_eof_ = true;
    md5_extent(ex);
  }
  // The kernel answers from where it was asked: a batch that moved nothing
  // forward would be asked for again for ever.
  if (status_.is_ok() && !checksum_eof_ && ex_off_ <= before) checksum_eof_ = true;
  // Sent even after an error: get_extent_batch checks the status and turns it into failure.
  send_self(sm::success, nullptr);
}

// Hashes the logical offset but looks up the checksum by physical position, so copies laid out
// differently on disk can still give the same digest. An extent at 8192 of length 12288 has 3
// pages, adds offsets 8192, 12288 and 16384, and moves ex_off_ to 20480.
void GetChecksumRemoteRequest::md5_extent(const fiemap_extent& ex) {
  uint64_t logical = ex.fe_logical, physical = ex.fe_physical;
  const uint64_t pages = ex.fe_length / page;
  for (uint64_t i = 0; i < pages; ++i) {
    const uint64_t off = logical;  // in the machine's byte order
    TQ_ASSERT(EVP_DigestUpdate(md_ctx_, &off, sizeof(off)) == 1);
    const char* csum = csum_iter_->checksum_page(physical);
    if (csum != nullptr && !csum_iter_->is_zero_page(csum))
      TQ_ASSERT(EVP_DigestUpdate(md_ctx_, csum, csum_iter_->csum_size()) == 1);
    ++num_extents_;
    logical += page;
    physical += page;
    // Returning here leaves ex_off_ where it was; that does no harm, as the error ends the
    // request.
    if (tq::Status s = csum_iter_->status(); !s.is_ok()) {
      status_ = s;
      return;
    }
    // Past the store's last checksum the pages have none: they add their
    // offsets only, and the extent goes on (stopping here would ask for
    // the same extent again).
  }
  ex_off_ = ex.fe_logical + ex.fe_length;
}

// The bytes 0x1f, 0x05, 0x00 give "1f50". The length therefore varies, from 16 to 32 characters
// for an MD5, and the text can't be split back into bytes.
std::string GetChecksumRemoteRequest::digest_text(const unsigned char* md, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (md[i] >= 0x10) s.push_back(digits[md[i] >> 4]);
    s.push_back(digits[md[i] & 0xF]);
  }
  return s;
}

void GetChecksumRemoteRequest::finalize(sm::Event, void*) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  TQ_ASSERT(EVP_DigestFinal_ex(md_ctx_, md, &len) == 1 && len == 16);
  checksum_result_ = digest_text(md, len);
  send_self(sm::done, nullptr);
}

void GetChecksumRemoteRequest::finish(sm::Event, void*) {
  if (status_ == tq::Status::stale) {
    init_reply_with_status();
  } else {
    // Any error, a cancel included, goes out with an empty text, even if a digest was already
    // computed.
    const std::string_view text = status_.is_ok() ? std::string_view(checksum_result_) : std::string_view();
    reply_msg_.make_request_size<net::get_vol_checksum_resp>(net::get_vol_checksum_resp::size(text.size()), status_,
                                                             text);
  }
  csum_iter_.reset();
  reply();
}

// Only marks the request. If it lands between two steps, process_extent_batch skips its loop,
// get_extent_batch posts failure and finish replies with canceled. The data is a state machine for
// a local cancel and a node with a sequence number for a remote one.
void GetChecksumRemoteRequest::cancel(sm::Event e, void* data) {
  if (!cancel_names(*req_msg_, e, data)) return;
  if (e == sm::cancel_local)
    LOG_INFO("%d cancel checksum request from %d id 0x%0lx", int(ds_.identity().val_), int(ds_.identity().val_),
             (unsigned long)static_cast<StateMachine*>(data)->id());
  else
    LOG_INFO("%d cancel checksum request from %d id 0x%0x", int(ds_.identity().val_), int(cancel_node(data).val_),
             cancel_seq(data));
  status_ = tq::Status::canceled;
}

}  // namespace repl::target
