#include "repair/resync_env.h"

#include "coordinator/flush_rset_request.h"

namespace repair {

namespace {

class set_flusher : public rset_flusher {
 public:
  LinkedRequest* start(repl::coordinator::DataStore& ds, const rset_instance_ref& rset, bool quiesce,
                       StateMachine& parent) override {
    auto* f = new FlushRSetRequest(ds, rset, quiesce, parent);
    f->run();
    return f;
  }
  tq::Status result(LinkedRequest& child) override { return child.status(); }
  // The flush holds the modify barrier until it is destroyed: the resync's
  // reference is the last to go once its messages are answered.
  void release(LinkedRequest& child) override { child.release(); }
};

}  // namespace

std::shared_ptr<rset_flusher> make_rset_flusher() { return std::make_shared<set_flusher>(); }

}  // namespace repair
