// One copy of each provider per process. The tracing library accepts a
// second registration of a provider name (a second copy of the probes in a
// loaded module) and would then keep two descriptions of the same events;
// the daemon treats that as a build fault and stops at load instead.
//
// Each provider header claims its name in the unit that creates its probes.
// The claim counter is exported from the program (see trace/CMakeLists.txt),
// so that a copy in a module loaded later counts on the same word. Runs in
// static constructors and destructors only.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace tq::trace::detail {

class provider_claim {
 public:
  provider_claim(const char* provider, int* claims) noexcept : claims_(claims) {
    if ((*claims_)++ != 0) {
      fprintf(stderr,
              "LTTng-UST: Error while registering tracepoint probe: provider \"%s\" is already "
              "registered in this process.\n",
              provider);
      abort();
    }
  }
  ~provider_claim() { --*claims_; }

  provider_claim(const provider_claim&) = delete;
  provider_claim& operator=(const provider_claim&) = delete;

 private:
  int* claims_;
};

}  // namespace tq::trace::detail

#define TQ_TRACE_CLAIM_PROVIDER(provider)                                               \
  extern "C" {                                                                          \
  extern int tq_trace_provider_claims_##provider;                                       \
  int tq_trace_provider_claims_##provider = 0;                                          \
  }                                                                                     \
  namespace {                                                                           \
  const tq::trace::detail::provider_claim tq_trace_claim_##provider(                    \
      #provider, &tq_trace_provider_claims_##provider);                                 \
  }
