// The running engine of the process: ds_context holds the one repl::Context
// that a successful BlockInit started, for the life of the process.
//
// block_init (block.cpp) makes the context and hands it over as a
// context_ptr, whose deleter stops the engine and lets a later BlockInit
// start again; the BlockInit handler installs it once. Any RPC thread may
// read the slot while BlockInit publishes it. A second install is a broken
// invariant.
#pragma once

#include <atomic>
#include <memory>

namespace repl {
class Context;
}  // namespace repl

// Destroys a context (its stop sequence) and releases the process's claim
// on the engine.
struct context_deleter {
  void operator()(repl::Context* ctx) const noexcept;
};
using context_ptr = std::unique_ptr<repl::Context, context_deleter>;

// Holds the running engine: empty until a BlockInit succeeds, then set once
// for the life of the process (block_init refuses a second engine with
// busy).
class context_slot {
 public:
  repl::Context* get() const noexcept { return ptr_.load(std::memory_order_acquire); }
  // Publishes a started engine; only the BlockInit handler, with what a
  // successful block_init returned. The engine is never freed.
  void install(context_ptr ctx) noexcept;

 private:
  std::atomic<repl::Context*> ptr_{nullptr};
};
extern context_slot ds_context;
