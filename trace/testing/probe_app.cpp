#include <cstdio>
#include <cstring>
#include <unistd.h>
#include "trace/tq_sm_tp.h"
#include "trace/thread_tp.h"
#include "trace/tq_grpc_server_tp.h"
#include "trace/tq_grpc_client_tp.h"
int main(int argc, char** argv) {
  if (argc > 1 && !strcmp(argv[1], "idle")) { printf("ready\n"); fflush(stdout); char c; while (read(0, &c, 1) > 0) {} return 0; }
  tracepoint(tq_sm, run_event_start, 0xabcdef, 3, 1, static_cast<sm::Event>(16), 1);
  tracepoint(tq_grpc_server, BlockInitCheck, 1, 2, 3, nullptr);
  uint32_t ids[2] = {7, 8};
  tracepoint(tq_grpc_server, BlockInit, 1, 2, 3, 4, 0, ids);
  tracepoint(tq_grpc_server, BlockInit, 1, 2, 3, 4, 2, ids);
  tracepoint(tq_grpc_client, raise_alert, static_cast<AlertType>(3), 9);
  return 0;
}
