#include "coordinator/write_quorum_request.h"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "coordinator/sm_registry.h"
#include "trace/tq_request_tp.h"

namespace {

using namespace write_sm;
constexpr uint32_t num_states = last_repl;
sm::Transition cells[(num_states + 1) * sm::num_events];
const char* names[num_states + 1];
uint16_t watch[num_states + 1] = {};
sm::TransitionTable quorum_table{sm::num_events, num_states, cells, names, watch, 5, 0,
                                 sm::type_id::WriteQuorumRequest};

bool build() {
  using Q = ReadReplRequest::WriteQuorumRequest;
  static std::vector<std::string> full;
  for (const char* n : {"invalid", "start", "end"}) full.push_back(std::string("WriteQuorumRequest::") + n);
  for (const char* n : repl_state_names) full.push_back(std::string("WriteQuorumRequest::") + n);
  for (uint32_t i = 0; i <= num_states; ++i) names[i] = full[i].c_str();
  // The replicated write's rows from send_requests on; it starts there.
  build_repl_rows(quorum_table, sm::action(&WriteReplRequest::finish));
  sm::build_cells(quorum_table, {{sm::start, sm::any_event, sm::invalid_state, nullptr}});
  sm::build_cells(quorum_table, {{sm::start, sm::create, write_sm::send_requests, sm::action(&Q::send_requests)}});
  // No barriers, lock or pages: a missed quorum ends it (the read piece
  // waits for the resync), and a stale version restarts it on the newer
  // instance straight into the send.
  using namespace sm;
  const ActionFunc remove = action(&Q::cache_remove);
  build_cells(quorum_table, {
      {write_sm::send_requests, quorum_failure, write_sm::remove_from_cache, remove},
      {write_sm::wait_flush, quorum_failure, write_sm::remove_from_cache, remove},
      {write_sm::restart, create, write_sm::send_requests, action(&Q::send_requests)},
      {write_sm::restart, need_resync, write_sm::remove_from_cache, remove},
  });
  return sm::register_table("WriteQuorumRequest", quorum_table);
}
const bool registered = build();

req::flags quorum_flags() {
  req::flags f;
  f.set(req::flag::flush).set(req::flag::fua).set(req::flag::repair);
  return f;
}

}  // namespace

sm::TransitionTable& ReadReplRequest::WriteQuorumRequest::table() {
  (void)registered;
  (void)repl::coordinator::table_names;
  return quorum_table;
}

ReadReplRequest::WriteQuorumRequest::WriteQuorumRequest(repl::coordinator::DataStore& ds,
                                                        gc::ptr<repl::coordinator::Device>& device,
                                                        const gc::ptr<ReplicationSetInstance>& rset,
                                                        io::off offset,
                                                        const iovec* data, const net::Timestamp& ts,
                                                        ReadReplRequest& parent)
    : WriteReplRequest(ds, device, io::range(offset, io::len(int64_t(page))), io::len(0), quorum_flags(),
                       req::no_kernel_id, nullptr, &parent, table()) {
  TQ_ASSERT(offset.to_ulong() <= std::numeric_limits<uint64_t>::max() - page);
  // The parent's instance, even one replaced since the parent bound it: the
  // block was read from its nodes, and the parent keeps it alive.
  share_rset(rset);
  set_timestamp(ts);
  tracepoint(tq_request, wr_repl_id_req, this);
  buf_ = std::make_unique<uint8_t[]>(page);
  const size_t n = std::min<size_t>(data->iov_len, page);
  std::memcpy(buf_.get(), data->iov_base, n);
  if (n < page) std::memset(buf_.get() + n, 0, page - n);
  iovec v{buf_.get(), page};
  set_data(io::data_desc(&v, 1), false);
}

void ReadReplRequest::WriteQuorumRequest::run() { send_start_event(sm::create, nullptr); }
