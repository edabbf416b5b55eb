#include "runtime/kaio.h"

namespace io {

namespace {
// Placeholder until the worker pool exists in this tree.
class no_pool final : public kaio::pool_hooks {
 public:
  void work_added(size_t) override {}
  void work_consumed() override {}
  void work_done() override {}
  void wake_up_workers(size_t) override {}
};
}  // namespace

kaio::pool_hooks& kaio_default_hooks() {
  static no_pool p;
  return p;
}

}  // namespace io
