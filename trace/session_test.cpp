// The providers seen from outside, through a private session daemon: the
// event list with levels that `lttng list -u` shows for a program linked as
// the daemon is, the CTF metadata of every event against the catalogue, and the
// records of a fixed set of emits (null strings, empty sequences, field
// order, conversions, unevaluated arguments of disabled events).
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "trace/testing/catalogue.h"
#include "trace/testing/catalogue_check.h"
#include "trace/testing/lttng_harness.h"

namespace {

using tq::trace::testing::catalogue;
using tq::trace::testing::catalogue_differences;
using tq::trace::testing::catalogue_providers;
using tq::trace::testing::CheckParts;
using tq::trace::testing::kLibraryDefaultLevel;
using tq::trace::testing::ObservedCatalogue;
using tq::trace::testing::parse_metadata;
using tq::trace::testing::Child;
using tq::trace::testing::full_name;
using tq::trace::testing::kNoLevel;
using tq::trace::testing::PrivateLttng;
using tq::trace::testing::RunResult;
using tq::trace::testing::self_dir;
using std::chrono::milliseconds;

// The events and levels that `lttng list -u` shows, lines such as
// "      provider:event (loglevel: TRACE_NAME (N)) (type: tracepoint)".
ObservedCatalogue parse_list(const std::string& text) {
  static const std::regex line(R"x(^\s+([A-Za-z0-9_]+:[A-Za-z0-9_]+) \(loglevel: \w+ \((\d+)\)\) \(type: tracepoint\)$)x");
  ObservedCatalogue listed;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) listed[m[1]].level = std::stoi(m[2]);
  }
  return listed;
}

// The table's fields of an event (a list shows none to compare).
std::string fields_of(const std::string& name) {
  for (const auto& e : catalogue()) {
    if (full_name(e) == name) return e.fields;
  }
  return {};
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

bool is_catalogue_provider(const std::string& provider) {
  for (const auto& p : catalogue_providers()) {
    if (p == provider) return true;
  }
  return false;
}

class TraceSession : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = PrivateLttng::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    lttng_ = std::make_unique<PrivateLttng>();
    if (!lttng_->error().empty()) GTEST_SKIP() << lttng_->error();
    std::string err = lttng_->start_sessiond();
    ASSERT_TRUE(err.empty()) << err;
    app_ = self_dir() + "/tq_trace_probe_app";
    ASSERT_EQ(access(app_.c_str(), X_OK), 0) << app_;
    catalogue_app_ = self_dir() + "/tq_trace_catalogue_app";
    ASSERT_EQ(access(catalogue_app_.c_str(), X_OK), 0) << catalogue_app_;
  }

  void lttng(std::vector<std::string> args) {
    args.insert(args.begin(), "lttng");
    RunResult r = lttng_->run(args);
    ASSERT_EQ(r.status, 0) << args[1] << ": " << r.out;
  }

  std::string out_dir() const { return lttng_->dir() + "/out"; }

  // Creates a session that records `events` (an lttng event list) to
  // out_dir() and starts it.
  void start_session(const std::string& events) {
    ASSERT_NO_FATAL_FAILURE(lttng({"create", "tq", "--output=" + out_dir()}));
    ASSERT_NO_FATAL_FAILURE(lttng({"enable-event", "-u", events}));
    ASSERT_NO_FATAL_FAILURE(lttng({"start"}));
  }

  // Stops the session and writes out its buffers.
  void end_session() {
    ASSERT_NO_FATAL_FAILURE(lttng({"stop"}));
    ASSERT_NO_FATAL_FAILURE(lttng({"destroy", "tq"}));
  }

  // The directory of the one trace under out_dir() (the one holding metadata).
  std::string trace_dir() const {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(out_dir(), ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->path().filename() == "metadata") return it->path().parent_path().string();
    }
    return {};
  }

  std::unique_ptr<PrivateLttng> lttng_;
  std::string app_;            // the probe test program
  std::string catalogue_app_;  // the daemon's providers
};

TEST_F(TraceSession, ListShowsExactlyTheCatalogueWithItsLevels) {
  Child app = lttng_->spawn({catalogue_app_, "idle"});
  ASSERT_GT(app.pid, 0);
  ASSERT_TRUE(app.wait_for("ready\n", milliseconds(10000))) << app.buffered;
  RunResult list = lttng_->run({"lttng", "list", "-u"});
  RunResult app_end = app.finish(milliseconds(10000));
  ASSERT_EQ(list.status, 0) << list.out;
  EXPECT_EQ(app_end.status, 0) << app_end.out;

  ObservedCatalogue listed = parse_list(list.out);
  for (const auto& [name, o] : listed) {
    // Only the tracing library's own providers besides the catalogue's.
    const std::string provider = name.substr(0, name.find(':'));
    EXPECT_TRUE(is_catalogue_provider(provider) || provider.rfind("lttng_ust_", 0) == 0) << name;
  }
  CheckParts parts;
  parts.signatures = false;
  parts.declarations = false;
  parts.no_level_as = kLibraryDefaultLevel;
  for (auto& [name, o] : listed) o.fields = fields_of(name);  // a list shows no fields
  EXPECT_EQ(joined(catalogue_differences(catalogue(), listed, parts)), "") << list.out;
}

TEST_F(TraceSession, MetadataOfEveryEventMatchesTheCatalogue) {
  std::string events;
  for (const auto& p : catalogue_providers()) events += (events.empty() ? "" : ",") + p + ":*";
  ASSERT_NO_FATAL_FAILURE(start_session(events));
  // The program's registration describes every enabled event to the session
  // daemon, fired or not.
  Child app = lttng_->spawn({catalogue_app_, "idle"});
  ASSERT_TRUE(app.wait_for("ready\n", milliseconds(10000))) << app.buffered;
  EXPECT_EQ(app.finish(milliseconds(10000)).status, 0);
  ASSERT_NO_FATAL_FAILURE(end_session());

  std::string dir = trace_dir();
  ASSERT_FALSE(dir.empty()) << "no trace under " << out_dir();
  RunResult meta = lttng_->run({"babeltrace2", "--output-format=ctf-metadata", dir});
  ASSERT_EQ(meta.status, 0) << meta.out;
  CheckParts parts;
  parts.signatures = false;
  parts.declarations = false;
  parts.no_level_as = kLibraryDefaultLevel;
  EXPECT_EQ(joined(catalogue_differences(catalogue(), parse_metadata(meta.out), parts)), "");
}

struct Record {
  std::string event;
  std::string payload;
};

// Records in the text form of babeltrace2:
// "[time] (+delta) host provider:event: { cpu_id = N }, { a = 1, b = 2 }"
std::vector<Record> parse_records(const std::string& text) {
  static const std::regex rec_re(R"x(^\[[^\]]*\] \([^)]*\) \S+ (\S+): \{ cpu_id = \d+ \}, \{ (.*) \}$)x");
  std::vector<Record> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (std::regex_match(l, m, rec_re)) out.push_back({m[1], m[2]});
  }
  return out;
}

// The conversions the catalogue fixes, read back from the records of the
// daemon's own providers (the catalogue program linked as the daemon is).
TEST_F(TraceSession, RecordChecks) {
  ASSERT_NO_FATAL_FAILURE(start_session(
      "tq_request:frd_reply,tq_request:resync_write_done,tq:*,tq_node:node_add,log_wb:pwrite_replay*,"
      "tq_device_store:*,tq_messenger:peer_connection"));
  RunResult app = lttng_->run({catalogue_app_, "emit"});
  ASSERT_EQ(app.status, 0) << app.out;
  ASSERT_NO_FATAL_FAILURE(end_session());
  std::string dir = trace_dir();
  ASSERT_FALSE(dir.empty()) << "no trace under " << out_dir();
  RunResult text = lttng_->run({"babeltrace2", dir});
  ASSERT_EQ(text.status, 0) << text.out;
  std::vector<Record> got = parse_records(text.out);
  const std::vector<Record> want = {
      {"tq_request:frd_reply", "gid = 2, unique_id = 7"},
      {"tq_request:resync_write_done",
       "sm = 0x1, identity = 2, gid = 3, offset = 4096, size = 4096, reason = 2"},
      {"tq:block_state_clone",
       R"x(op_id = 5, version = 9, dev_id = 42, mount_path = "/mnt", replication_type = 1, size = 1048576, mounted_on = 4294967294)x"},
      // From a clone: the volume's own version twice; three nodes, in slot
      // order; an empty list records its length alone.
      {"tq:block_state_rset",
       "global_version = 9, version = 9, dev_id = 42, _nodes_length = 3, nodes = [ [0] = 4, [1] = 1, [2] = 3 ], "
       "curr_nodes = 0x0, _new_rset_nodes_length = 0, new_rset_nodes = [ ], _remove_nodes_length = 0, "
       "remove_nodes = [ ], _pool_ids_length = 3, pool_ids = [ [0] = 11, [1] = 12, [2] = 13 ]"},
      // mounted_on: 64 bits here, 32 in block_create.
      {"tq:block_state_change",
       "global_version = 10, version = 9, op_id = 5, token = 6, update_type = 1, dev_id = 42, replication_type = 1, "
       "size = 1048576, mounted_on = 4294967294"},
      {"tq:block_create", "version = 9, dev_id = 42, replication_type = 1, size = 1048576, mounted_on = 4294967294"},
      {"tq_node:node_add", "version = 3, identity = 1, _nodes_length = 1, nodes = [ [0] = 4 ]"},
      {"tq:block_init",
       R"x(version = 3, identity = 0, _nodes_length = 3, nodes = [ [0] = 2, [1] = 4, [2] = 3 ], base_dir = "/base", context_id = 1)x"},
      {"log_wb:pwrite_replay",
       "gid = 0x2A, identity = 1, size = 8192, offset = 4096, _chksum_length = 2, chksum = [ [0] = 3735928559, [1] = 5 ]"},
      {"log_wb:pwrite_replay_discard", "gid = 0x2A, identity = 1, size = 4096, offset = 0, _chksum_length = 0, chksum = [ ]"},
      {"tq_device_store:btrfs_fs_info_start", "pool_id = 1, dev_id = 2, ioctl = 2214630431, device_num = 0"},
      {"tq_device_store:btrfs_fs_info_start", "pool_id = 1, dev_id = 2, ioctl = 3489698846, device_num = 3"},
      {"tq_device_store:extent_error", R"x(path = "/pool/file", start = 8192, length = -1)x"},
      {"tq_messenger:peer_connection", R"x(event = "", socket = 7, address = "tcp://127.0.0.1:9")x"},
  };
  ASSERT_EQ(got.size(), want.size()) << text.out;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].event, want[i].event);
    EXPECT_EQ(got[i].payload, want[i].payload);
  }
  // The packed payloads: frd_reply 12 bytes, fl_id_req 36 (integers only,
  // 8-bit aligned: the widths add up).
  for (const auto& [event, bytes] : std::vector<std::pair<std::string, int>>{{"tq_request:frd_reply", 12},
                                                                              {"tq_request:fl_id_req", 36}}) {
    int bits = 0;
    for (const std::string& f : split(fields_of(event))) {
      std::smatch m;
      static const std::regex int_re(R"x(^\w+:[us](\d+)x?$)x");
      ASSERT_TRUE(std::regex_match(f, m, int_re)) << f;
      bits += std::stoi(m[1]);
    }
    EXPECT_EQ(bits / 8, bytes) << event;
  }
}

TEST_F(TraceSession, RecordsFollowTheConventions) {
  // tq_sm and thread stay disabled: the program fires them with counted
  // arguments, which must not run.
  ASSERT_NO_FATAL_FAILURE(start_session("tq_grpc_server:*,tq_grpc_client:*,log_wb:*,tq_ts:*,tq_trace_check:*"));
  RunResult app = lttng_->run({app_, "emit"});
  ASSERT_EQ(app.status, 0) << app.out;
  ASSERT_NO_FATAL_FAILURE(end_session());
  EXPECT_NE(app.out.find("enabled_evaluations=1 disabled_evaluations=0"), std::string::npos) << app.out;

  std::string dir = trace_dir();
  ASSERT_FALSE(dir.empty()) << "no trace under " << out_dir();
  RunResult text = lttng_->run({"babeltrace2", dir});
  ASSERT_EQ(text.status, 0) << text.out;
  std::vector<Record> got = parse_records(text.out);

  // In emit order, one record per enabled emit and nothing else.
  const std::vector<Record> want = {
      // A null string records "(null)".
      {"tq_grpc_server:BlockInitCheck", R"x(request_tag = 11, version = 12, identity = 13, base_dir = "(null)")x"},
      {"tq_grpc_client:signal_events_handler", R"x(request_tag = 1, rpc_op = 7, rpc_op_str = "(null)")x"},
      {"tq_grpc_client:signal_events_handler", R"x(request_tag = 2, rpc_op = 7, rpc_op_str = "BLOCK_CLONE_COMPLETE")x"},
      // A zero count records the length field alone.
      {"log_wb:pwrite_log", "gid = 0x0, identity = 0, size = 4096, offset = 8192, _chksum_length = 0, chksum = [ ]"},
      {"log_wb:pwrite_data",
       "gid = 0xABC, identity = 3, size = 8192, offset = 4096, _chksum_length = 2, chksum = [ [0] = 3735928559, [1] = 7 ]"},
      {"tq_grpc_server:BlockInit",
       "request_tag = 5, version = 6, identity = 7, num_nodes = 8, _data_pool_ids_length = 0, data_pool_ids = [ ]"},
      // Offset before size, whatever the argument order.
      {"tq_ts:read_buf", "offset = 123456789, size = 1048576"},
      {"tq_ts:find_page", "offset = -4096, size = 40"},
      // Value types record their member in the field's type.
      {"log_wb:fsync_data",
       "pool_id = -2, identity = 9, syncs = 3, dirty_limit = -1, dirty_bytes = 1048576, fq_size = -7"},
      {"tq_ts:update", "identity = 4, dev = 77, offset = 9223372036854775808, count = 8, version = 5, time = 99"},
      // Low-order bits of wider sources; sign- and zero-extension of narrower.
      {"tq_trace_check:convert", "gid = 1432778632, size = -2147483647, low = 255, len32 = -5, pool = 4294967295, flag = 1"},
      {"tq_grpc_server:Ping", "request_tag = 1, node_id = 2, op_id = 3"},
  };
  ASSERT_EQ(got.size(), want.size()) << text.out;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].event, want[i].event);
    EXPECT_EQ(got[i].payload, want[i].payload);
  }
}

}  // namespace
