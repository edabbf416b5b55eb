// The probe test program: a process that holds the daemon's providers (from
// tq_trace) and the test-only conversion provider, for tests that drive a
// real session daemon.
//
//   probe_app idle      registers, prints "ready", stays until its input closes
//   probe_app emit      fires a fixed set of events and prints how often the
//                       argument expressions of enabled and of disabled events
//                       ran, as "enabled_evaluations=N disabled_evaluations=M"
//
// The library's constructor has waited for the session daemon's registration
// by the time main runs, so events enabled beforehand are live here.
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "trace/log_wb_tp.h"
#include "trace/testing/check_tp.h"
#include "trace/thread_tp.h"
#include "trace/tq_grpc_client_tp.h"
#include "trace/tq_grpc_server_tp.h"
#include "trace/tq_sm_tp.h"
#include "trace/tq_ts_tp.h"

namespace {

int g_evaluations = 0;

template <class T>
T counted(T v) {
  ++g_evaluations;
  return v;
}

void wait_for_close() {
  pollfd p{0, POLLIN, 0};
  char buf[64];
  // Bounded: a test that forgets to close our input does not leave us behind.
  while (poll(&p, 1, 60000) > 0 && read(0, buf, sizeof buf) > 0) {
  }
}

// Events whose records the tests check field by field. The session of the
// record test enables every provider here but tq_sm and thread.
void emit() {
  // A null string records "(null)".
  tracepoint(tq_grpc_server, BlockInitCheck, 11, 12, 13, nullptr);
  tracepoint(tq_grpc_client, signal_events_handler, 1, 7, nullptr);
  tracepoint(tq_grpc_client, signal_events_handler, 2, 7, "BLOCK_CLONE_COMPLETE");

  // A zero count records the length alone; a non-zero one its elements.
  uint32_t csums[3] = {0xdeadbeef, 7, 0};
  tracepoint(log_wb, pwrite_log, dm::dev_id{0}, net::node_id{0}, io::len32{4096}, io::off{8192}, nullptr, 0);
  tracepoint(log_wb, pwrite_data, dm::dev_id{0xabc}, net::node_id{3}, io::len32{8192}, io::off{4096}, csums, 2);
  tracepoint(tq_grpc_server, BlockInit, 5, 6, 7, 8, 0, nullptr);

  // The read_buf shape records the offset first, whatever the argument order.
  tracepoint(tq_ts, read_buf, size_t{1048576}, off_t{123456789});
  tracepoint(tq_ts, find_page, size_t{40}, off_t{-4096});

  // Value types record their member; a signed pool id field shows the bits.
  tracepoint(log_wb, fsync_data, dm::pool_id{0xfffffffeu}, net::node_id{9}, 3, io::len{-1}, io::len{1 << 20}, -7);
  tracepoint(tq_ts, update, net::node_id{4}, dm::dev_id{77}, io::off{1ull << 63}, 8, cdb::version{5}, 99);

  // Narrower fields keep the low-order bits; wider ones extend by sign.
  tracepoint(tq_trace_check, convert, 0x1122334455667788ull, io::len{0x180000001ll}, 0x1ff, io::len32{-5},
             dm::pool_id{0xffffffffu}, true);

  // Argument expressions run only for enabled events.
  tracepoint(tq_grpc_server, Ping, counted(uint64_t{1}), 2, 3);
  int enabled = g_evaluations;
  g_evaluations = 0;
  tracepoint(tq_sm, run_event_start, counted(uint64_t{1}), 2, 3, sm::Event{16}, 4);
  tracepoint(thread, sleep, counted(uint64_t{5}));
  printf("enabled_evaluations=%d disabled_evaluations=%d\n", enabled, g_evaluations);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "idle") == 0) {
    printf("ready\n");
    fflush(stdout);
    wait_for_close();
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "emit") == 0) {
    emit();
    return 0;
  }
  fprintf(stderr, "usage: %s idle|emit\n", argv[0]);
  return 2;
}
