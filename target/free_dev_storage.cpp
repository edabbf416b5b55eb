#include "target/free_dev_storage.h"

#include <vector>

#include "runtime/sm_type_ids.h"
#include "runtime/tq_assert.h"
#include "target/data_store.h"

namespace repl::target {

namespace {

using F = FreeDevStorage;

sm::Transition cells[(F::num_states + 1) * sm::num_events];
const char* const names[F::num_states + 1] = {
    "FreeDevStorage::invalid",          "FreeDevStorage::start",         "FreeDevStorage::end",
    "FreeDevStorage::acquire_create_barrier", "FreeDevStorage::wait_requests", "FreeDevStorage::flush",
    "FreeDevStorage::wait_cache_empty", "FreeDevStorage::remove_storage"};
uint16_t watch[F::num_states + 1] = {};
sm::TransitionTable fds_table{sm::num_events, F::num_states, cells, names, watch, 0, 0, sm::type_id::FreeDevStorage};

bool build() {
  using namespace sm;
  const ActionFunc null = &StateMachine::null_action;
  // The two completions of the barrier wait come in either order: a flush
  // completion that comes first waits until the request completion moved
  // the machine on.
  std::vector<rule> rows = {
      {start, create, F::acquire_create_barrier_st, action(&F::acquire_create_barrier)},
      {F::acquire_create_barrier_st, create_barrier_acquired, F::acquire_create_barrier_st,
       action(&F::acquired_create_barrier), true},
      {F::acquire_create_barrier_st, success, F::wait_requests_st, action(&F::wait_requests)},
      {F::wait_requests_st, flush_complete, F::wait_requests_st, &StateMachine::defer_action, true},
      {F::wait_requests_st, success, F::flush_st, null},
      {F::flush_st, flush_complete, F::wait_cache_empty_st, action(&F::wait_cache_empty)},
      {F::wait_cache_empty_st, success, F::remove_storage_st, action(&F::remove_storage)},
      {F::remove_storage_st, success, end, action(&F::finish)},
  };
  for (uint32_t s = end; s <= F::num_states; ++s)
    for (Event e : {cancel_local, cancel_remote}) rows.push_back({s, e, s, null, true});
  for (Event e : {resync_failure, resync_retry, resync_success, version_change}) rows.push_back({end, e, end, null, true});
  for (const rule& r : rows) build_cells(fds_table, {r});
  return register_table("FreeDevStorage", fds_table);
}
const bool registered = build();

}  // namespace

sm::TransitionTable& FreeDevStorage::table() {
  (void)registered;
  return fds_table;
}

FreeDevStorage::FreeDevStorage(tq::intrusive_ptr<DeviceInterface> dev)
    : Request(table(), dev->ds()), dev_(std::move(dev)) {}

FreeDevStorage::~FreeDevStorage() {
  // finish leaves the create barrier; holding it here is a broken invariant.
  TQ_ASSERT(!create_barrier_);
}

net::node_id FreeDevStorage::identity() const { return ds_.identity(); }

void FreeDevStorage::acquire_create_barrier(sm::Event, void*) {
  create_barrier_ = dev_->create_barrier().enter_exclusive(*this, sm::create_barrier_acquired);
  if (create_barrier_) send_self(sm::success, nullptr);
}

void FreeDevStorage::acquired_create_barrier(sm::Event, void* data) {
  create_barrier_ = exclusive_barrier_per_thread::acquired_instance(static_cast<exclusive_barrier_per_thread*>(data));
  send_self(sm::success, nullptr);
}

void FreeDevStorage::wait_requests(sm::Event, void*) {
  // Closing: a request that read the device's state before this point but
  // enters only after it is refused, rather than left unwaited for on the
  // storage about to go.
  dev_->barrier.wait_closing(*this, EventSet{EventType::request, EventType::flush});
}

void FreeDevStorage::wait_cache_empty(sm::Event, void*) {
  // Takes a reference for the callback, which may run later on another
  // thread (or at once, here).
  add_ref();
  dev_->local_cache().add_cache_empty_cb([this](tq::Status) {
    send_event(sm::success, nullptr);
    StateMachine::release();
  });
}

void FreeDevStorage::remove_storage(sm::Event, void*) {
  dev_->release_storage();
  send_self(sm::success, nullptr);
}

void FreeDevStorage::finish(sm::Event, void*) {
  if (create_barrier_) dev_->create_barrier().leave(create_barrier_);
  release();
}

}  // namespace repl::target
