// The write-log datastore's handlers of the data path: writes (27, and 2
// and 3 converted), write-done batches (5), reads (4, 21, 29) and flushes
// (11), the snapshot messages (10, 22, 24), and the difference and
// checksum queries of a replica add (20, 28).
#include "fsstore/checksum_remote_request.h"
#include "fsstore/clone_remote_requests.h"
#include "fsstore/device_scan_request.h"
#include "fsstore/flush_remote_request.h"
#include "fsstore/fs_data_store.h"
#include "fsstore/read_remote_request.h"
#include "fsstore/write_done_request.h"
#include "fsstore/write_remote_request.h"
#include "messaging/convert_write.h"
#include "messaging/response_bodies.h"
#include "target/get_diff_extents_request.h"

namespace repl::target {

namespace {

// Turns an incoming message into a running request object, or into an error reply. Except for
// write_handler, which converts its message and passes it on, each handler runs a check on the
// message first. If the check fails, refuse answers the sender with a response_header holding that
// status, and no request object is made. If it succeeds, ownership of the message moves into a
// request allocated on the heap and run() starts it. The handler keeps no pointer to that request,
// so its lifetime is its own concern from then on.
void refuse(DataStore& ds, const rpc& request, tq::Status st) {
  rpc reply;
  reply.make_request<net::response_header>(net::response_header{st});
  ds.respond(reply, request);
}

}  // namespace

void DataStore::write_proxy_handler(rpc::uptr msg) {
  WriteRemoteRequest::layout l;
  if (tq::Status st = WriteRemoteRequest::check_message(*msg, &l); !st.is_ok()) {
    // The reply is built from *msg, so this must come before the message is moved away.
    refuse(*this, *msg, st);
    return;
  }
  (new WriteRemoteRequest(*this, std::move(msg), std::move(l)))->run();
}

void DataStore::write_handler(rpc::uptr msg) {
  rpc::uptr out;
  if (tq::Status st = net::convert_write(*msg, out); !st.is_ok()) {
    refuse(*this, *msg, st);
    return;
  }
  // Only the converted message goes on, and it passes the same check as a message that arrived as
  // 27. If that check fails, the reply is made against the converted message, not the original, so
  // the conversion has to carry over whatever a reply needs.
  write_proxy_handler(std::move(out));
}

void DataStore::write_done_handler(rpc::uptr msg) {
  // The batch is judged as a whole: one failed check gives one status for all of it, and no
  // request is started.
  if (tq::Status st = WriteDoneRequest::check_batch(*msg); !st.is_ok()) {
    refuse(*this, *msg, st);
    return;
  }
  (new WriteDoneRequest(*this, std::move(msg)))->run();
}

void DataStore::read_handler(rpc::uptr msg) {
  net::rdwr_req_body body;
  if (tq::Status st = ReadRemoteRequest::check_message(*msg, &body); !st.is_ok()) {
    refuse(*this, *msg, st);
    return;
  }
  (new ReadRemoteRequest(*this, std::move(msg), body))->run();
}

void DataStore::read_clone_handler(rpc::uptr msg) {
  net::rdwr_req_body body;
  dm::dev_id clone = 0;
  // The check fills both body and clone, and they are used only after it succeeds; the initial 0
  // never reaches a request.
  if (tq::Status st = ReadCloneRemoteRequest::check_message(*msg, &body, &clone); !st.is_ok()) {
    refuse(*this, *msg, st);
    return;
  }
  (new ReadCloneRemoteRequest(*this, std::move(msg), body, clone))->run();
}

void DataStore::read_write_proxy_handler(rpc::uptr msg) {
  net::rdwr_req_body body;
  if (tq::Status st = ReadWriteProxyRemoteRequest::check_message(*msg, &body); !st.is_ok()) {
    refuse(*this, *msg, st);
    return;
  }
  (new ReadWriteProxyRemoteRequest(*this, std::move(msg), body))->run();
}

void DataStore::flush_handler(rpc::uptr msg) {
  // This check hands back no parsed body, so the request gets only the message and must take its
  // fields from there.
  if (tq::Status st = FlushRemoteRequest::check_message(*msg); !st.is_ok()) {
    refuse(*this, *msg, st);
    return;
  }
  (new FlushRemoteRequest(*this, std::move(msg)))->run();
}

void DataStore::device_scan_handler(rpc::uptr msg) {
  if (tq::Status st = DeviceScanRemoteRequest::check_message(*msg); !st.is_ok()) {
    refuse(*this, *msg, st);
    return;
  }
  (new DeviceScanRemoteRequest(*this, std::move(msg)))->run();
}

void clone_handler(DataStore& ds, rpc::uptr msg) {
  net::clone_req body;
  if (tq::Status st = read_clone_body(*msg, body); !st.is_ok()) {
    refuse(ds, *msg, st);
    return;
  }
  (new CloneStorageRemoteRequest(ds, std::move(msg), body))->run();
}

void remove_clone_handler(DataStore& ds, rpc::uptr msg) {
  if (tq::Status st = CloneStorageRemoveRemoteRequest::check_message(*msg); !st.is_ok()) {
    refuse(ds, *msg, st);
    return;
  }
  (new CloneStorageRemoveRemoteRequest(ds, std::move(msg)))->run();
}

void clone_restore_handler(DataStore& ds, rpc::uptr msg) {
  net::clone_req body;
  // The same parser serves clone_handler, so a change to what it accepts affects both messages.
  if (tq::Status st = read_clone_body(*msg, body); !st.is_ok()) {
    refuse(ds, *msg, st);
    return;
  }
  (new CloneRestoreRemoteRequest(ds, std::move(msg), body))->run();
}

void get_diff_extents_handler(DataStore& ds, rpc::uptr msg) {
  // The zeros are only placeholders to construct the body; check_message gets its address, and the
  // request sees it only after success.
  net::get_diff_extents_req body(0, 0, 0, 0, io::off(0), 0);
  if (tq::Status st = GetDiffExtentsRequest::check_message(*msg, &body); !st.is_ok()) {
    refuse(ds, *msg, st);
    return;
  }
  (new GetDiffExtentsRequest(ds, std::move(msg), body))->run();
}

void get_vol_checksum_handler(DataStore& ds, rpc::uptr msg) {
  if (tq::Status st = GetChecksumRemoteRequest::check_message(*msg); !st.is_ok()) {
    refuse(ds, *msg, st);
    return;
  }
  (new GetChecksumRemoteRequest(ds, std::move(msg)))->run();
}

}  // namespace repl::target
