// The native-volume checksum request. See vud_checksum_request.h.
#include "vud/vud_checksum_request.h"

#include "messaging/response_bodies.h"
#include "messaging/wire.h"
#include "runtime/blocking_guard.h"
#include "runtime/dprintf.h"
#include "runtime/tq_assert.h"
#include "target/data_store.h"
#include "vud/tw.h"
#include "vud/vud_datastore.h"
#include "vud/vud_request_checks.h"

namespace sm::type_id {
// Outside the named list.
inline constexpr uint32_t VudGetChecksumRemoteRequest = 76;
}  // namespace sm::type_id

namespace repl::target::tqv {

namespace {

using K = VudGetChecksumRemoteRequest;

// One row for each state number and one column for each event. States count up to num_states
// inclusive, so the extra row gives state 0, the one named invalid, a place too.
sm::Transition k_cells[(K::num_states + 1) * sm::num_events];
// Indexed by state number: the order must follow the state enum in the header, or the names shown
// for the states are wrong.
const char* const k_names[K::num_states + 1] = {
    "VudGetChecksumRemoteRequest::invalid",    "VudGetChecksumRemoteRequest::start",
    "VudGetChecksumRemoteRequest::end",        "VudGetChecksumRemoteRequest::get_device",
    "VudGetChecksumRemoteRequest::get_tw_vol_checksum", "VudGetChecksumRemoteRequest::finalize"};
uint16_t k_watch[K::num_states + 1] = {};
sm::TransitionTable k_table{sm::num_events, K::num_states, k_cells, k_names, k_watch, 0, 0,
                            sm::type_id::VudGetChecksumRemoteRequest};

// Runs once, while the process's static objects are set up, through `registered` below. That
// variable must stay below the table and its arrays, since objects of one source file are
// initialised in the order they are written.
bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  std::vector<rule> rows = {
      {start, create, K::get_device_st, action(&K::get_device_step)},
      {K::get_device_st, success, K::get_tw_vol_checksum_st, action(&K::get_tw_vol_checksum)},
      {K::get_device_st, failure, end, action(&K::finish)},
      {K::get_tw_vol_checksum_st, success, K::finalize_st, action(&K::finalize)},
      {K::finalize_st, done, end, action(&K::finish)},
  };
  // The digest is not cut short: a cancel waits for it like the answer.
  for (uint32_t s = start; s <= K::num_states; ++s) {
    rows.push_back({s, cancel_local, s, null, true});
    rows.push_back({s, cancel_remote, s, null, true});
    rows.push_back({s, version_change, s, null, true});
  }
  for (Event e : {resync_failure, resync_retry, resync_success}) rows.push_back({end, e, end, null, true});
  for (const rule& r : rows) build_cells(k_table, {r});
  return register_table("VudGetChecksumRemoteRequest", k_table);
}
const bool registered = build();

}  // namespace

sm::TransitionTable& VudGetChecksumRemoteRequest::table() {
  (void)registered;
  return k_table;
}

// The length must match exactly, and a message without a body counts as length 0 and is refused.
// `out` may be null when just the verdict is wanted, and it is written only on ok.
tq::Status VudGetChecksumRemoteRequest::check_message(const rpc& msg, net::get_vol_checksum_req* out) {
  const size_t len = msg.has_body() ? msg.contig_size() : 0;
  if (len != sizeof(net::get_vol_checksum_req)) {
    LOG_ERROR("volume checksum from node %u refused: body of %zu bytes", unsigned(sender_of(msg).val_), len);
    return tq::Status::invalid_value;
  }
  if (out != nullptr) *out = wire::load<net::get_vol_checksum_req>(msg.data());
  return tq::Status::ok;
}

// The fields are copied out of `body`, which may be a local of the caller. The checksum type is
// kept as a plain number so that get_device_step can range-check a value the enum does not name.
VudGetChecksumRemoteRequest::VudGetChecksumRemoteRequest(DataStore& ds, rpc::uptr msg,
                                                         const net::get_vol_checksum_req& body)
    : RemoteRequest(table(), ds, std::move(msg)),
      dev_id_(body.dev_id_),
      clone_id_(body.clone_id_),
      checksum_type_(uint32_t(body.checksum_type_)),
      is_snap_(body.is_snap_) {}

// Destroying a std::thread that is still joinable terminates the process, so this states the rule
// before the member's own destructor would enforce it.
VudGetChecksumRemoteRequest::~VudGetChecksumRemoteRequest() {
  // Every path to the end joins the digest's thread first.
  TQ_ASSERT(!get_tw_checksum_thread_.joinable());
}

// Each refusal sends failure, which leads to finish with status_ as the answer. Without a refusal
// the step ends by asking for the barrier, and the digest starts on the success event that
// follows.
void VudGetChecksumRemoteRequest::get_device_step(sm::Event, void*) {
  if (checksum_type_ > uint32_t(net::repl_add_checksum_type::md5_data)) {
    status_ = tq::Status::not_supported;
    send_self(sm::failure, nullptr);
    return;
  }
  // A replica still being added is compared too, a snapshot only when held.
  const sm::Event e = get_device_and_event(dev_id_, any_version, false, !is_snap_);
  if (e != sm::success) {
    send_self(sm::failure, nullptr);
    return;
  }
  // A snapshot's handle comes from the datastore's table of open clones or is opened now; a
  // snapshot that is not held gives invalid_fh and is answered no_device.
  fh_ = is_snap_ ? vud_ds().open_internal_clone(dev_id_, clone_id_, true) : vud_dev().fh();
  if (fh_ == invalid_fh) {
    status_ = tq::Status::no_device;
    send_self(sm::failure, nullptr);
    return;
  }
  acquire_request_barrier();
}

void VudGetChecksumRemoteRequest::get_tw_vol_checksum(sm::Event, void*) {
  TQ_ASSERT(!get_tw_checksum_thread_.joinable());
  const bool data = checksum_type_ == uint32_t(net::repl_add_checksum_type::md5_data);
  // The thread uses this object through `this`, so the object must live until finalize has joined
  // it. Its event comes last because finalize may run as soon as it is sent.
  get_tw_checksum_thread_ = std::thread([this, data] {
    tw_vchecksum(fh_, data, tw_vchecksum_result_.data());
    send_event(sm::success, nullptr);
  });
}

void VudGetChecksumRemoteRequest::finalize(sm::Event, void*) {
  {
    tq::blocking_guard g;
    get_tw_checksum_thread_.join();
  }
  // Read after the join, which orders the thread's writes to the array before this read.
  checksum_result_ = digest_text(tw_vchecksum_result_.data(), tw_vchecksum_result_.size());
  send_self(sm::done, nullptr);
}

// The bytes 0x05 0xa0 give "5a0": the first has no high digit to write, the second keeps its low
// zero. Sixteen bytes therefore give 16 to 32 characters, and finish sizes the reply from the
// text.
std::string VudGetChecksumRemoteRequest::digest_text(const uint8_t* md, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (md[i] >= 0x10) s.push_back(digits[md[i] >> 4]);
    s.push_back(digits[md[i] & 0xF]);
  }
  return s;
}

// Reached from a refused get_device_step, where no thread was started, or after finalize has
// joined it. A failure is answered with its status and an empty text.
void VudGetChecksumRemoteRequest::finish(sm::Event, void*) {
  TQ_ASSERT(!get_tw_checksum_thread_.joinable());
  if (status_ == tq::Status::stale) {
    init_reply_with_status();
  } else {
    const std::string_view text = status_.is_ok() ? std::string_view(checksum_result_) : std::string_view();
    reply_msg_.make_request_size<net::get_vol_checksum_resp>(net::get_vol_checksum_resp::size(text.size()), status_,
                                                             text);
  }
  reply();
}

}  // namespace repl::target::tqv
