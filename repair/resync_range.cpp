#include "repair/resync_range.h"

#include "coordinator/data_store.h"
#include "coordinator/device.h"
#include "coordinator/rset.h"
#include "repair/resync_request.h"
#include "runtime/tq_assert.h"

namespace {

using sm::ActionFunc;
using sm::Transition;
using sm::TransitionTable;
using RG = ResyncRange;

enum : uint32_t { num_states = sm::end };
Transition cells[(num_states + 1) * sm::num_events];
const char* const names[num_states + 1] = {"ResyncRange::invalid", "ResyncRange::start", "ResyncRange::end"};
uint16_t watch[num_states + 1] = {};
TransitionTable the_table{sm::num_events, num_states, cells, names, watch, 0, 1200, sm::type_id::ResyncRange};

bool build() {
  using namespace sm;
  build_cells(the_table, {{start, create, end, action(&RG::finish)}});
  build_cells(the_table, {{end, any_event, end, &StateMachine::null_action, true}});
  return register_table("ResyncRange", the_table);
}
const bool registered = build();

gc::ptr<repl::coordinator::Device> device_of(ResyncRequest& req) {
  return gc::ptr<repl::coordinator::Device>(req.dev());
}

}  // namespace

const ResyncRange::NodeTimestampView& ResyncRange::ResyncView::find(net::node_id node) const {
  for (const auto& v : ts_)
    if (v.node() == node) return v;
  TQ_ASSERT(!"node has no view in the range");
  return ts_.front();
}

dm::node_subset ResyncRange::ResyncView::have_ts(size_t block, const net::Timestamp& ts,
                                                 const dm::node_list& nodes) const {
  dm::node_subset s;
  for (const auto& v : ts_)
    if (v.has_ts(block, ts)) {
      const int pos = nodes.find(v.node());
      if (pos >= 0) s.add(pos);
    }
  return s;
}

ResyncRange::ResyncRange(ResyncRequest& req) : ResyncRange(req, device_of(req)) {}

ResyncRange::ResyncRange(ResyncRequest& req, gc::ptr<repl::coordinator::Device>&& dev)
    : ReplRequest(the_table, req.ds(), dev, req::flags(), req::no_kernel_id, nullptr),
      resync_req_(req),
      rv_(std::make_shared<ResyncView>()) {
  (void)registered;
  set_rset(req.rset());
  auto& cursors = req.cursors();
  TQ_ASSERT(!cursors.empty());
  const auto& first = cursors.front().resync();
  TQ_ASSERT(!first.empty() && first.size() <= blocks_per_resync_range());
  num_blocks_ = uint16_t(first.size());
  offset_ = first.front().offset;
  for (auto& c : cursors) {
    TQ_ASSERT(c.resync().size() == num_blocks_);
    rv_->ts_.emplace_back(c.node(), std::move(c.resync()));
    c.resync().clear();
  }
  set_waiter(&req);
}

ResyncRange::~ResyncRange() { return_budgets(); }

void ResyncRange::return_budgets() {
  auto& b = *resync_req_.env().budgets;
  if (res_.reserved()) b.read_mem.release(res_);
  if (req_res_.reserved()) b.write_requests.release(req_res_);
  if (resync_mem_res_.reserved()) b.resync_mem.release(resync_mem_res_);
}

void ResyncRange::run() { send_start_event(sm::create, nullptr); }

void ResyncRange::finish(sm::Event, void*) {
  return_budgets();
  complete();
}
