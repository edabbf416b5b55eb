// The stack dump: the calling thread's symbolised backtrace, at most 64
// frames, written straight to standard error (descriptor 2) without the log
// prefix. It is the whole of the SIGUSR1 handler and is what the worker
// watchdog prints for a late worker.
//
// Safe inside a signal handler once primed: the first backtrace() call loads
// the unwinder (which allocates), so the runtime makes that call at load
// time and again in install_stack_dump_handler, never in the handler.
#pragma once

namespace tq {

// Loads the unwinder; idempotent.
void prime_stacktrace() noexcept;
// Async-signal-safe after priming.
void dump_stacktrace() noexcept;
// Primes, then installs dump_stacktrace as the SIGUSR1 handler; returns 0
// or the error number of sigaction(2). Called by the engine start-up.
int install_stack_dump_handler() noexcept;

}  // namespace tq
