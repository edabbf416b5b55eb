// The providers seen from outside, through a private session daemon: the
// event list with levels that `lttng list -u` shows for the probe test
// program, the CTF metadata of every event against the catalogue, and the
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
#include "trace/testing/lttng_harness.h"

namespace {

using tq::trace::testing::catalogue;
using tq::trace::testing::catalogue_providers;
using tq::trace::testing::Child;
using tq::trace::testing::full_name;
using tq::trace::testing::kNoLevel;
using tq::trace::testing::PrivateLttng;
using tq::trace::testing::RunResult;
using tq::trace::testing::self_dir;
using std::chrono::milliseconds;

// The level `lttng list` shows for an event that declares none: the
// library's default, TRACE_DEBUG_LINE.
constexpr int kLibraryDefaultLevel = 13;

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
  std::string app_;
};

TEST_F(TraceSession, ListShowsExactlyTheCatalogueWithItsLevels) {
  Child app = lttng_->spawn({app_, "idle"});
  ASSERT_GT(app.pid, 0);
  ASSERT_TRUE(app.wait_for("ready\n", milliseconds(10000))) << app.buffered;
  RunResult list = lttng_->run({"lttng", "list", "-u"});
  RunResult app_end = app.finish(milliseconds(10000));
  ASSERT_EQ(list.status, 0) << list.out;
  EXPECT_EQ(app_end.status, 0) << app_end.out;

  // "      provider:event (loglevel: TRACE_NAME (N)) (type: tracepoint)"
  static const std::regex line(R"x(^\s+([A-Za-z0-9_]+):([A-Za-z0-9_]+) \(loglevel: \w+ \((\d+)\)\) \(type: tracepoint\)$)x");
  std::map<std::string, int> listed;
  bool saw_check = false;
  std::istringstream in(list.out);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    std::string provider = m[1];
    if (is_catalogue_provider(provider)) {
      listed[provider + ":" + m[2].str()] = std::stoi(m[3]);
    } else {
      // Only the tracing library's own providers and the test program's.
      EXPECT_TRUE(provider.rfind("lttng_ust_", 0) == 0 || provider == "tq_trace_check") << l;
      saw_check = saw_check || provider == "tq_trace_check";
    }
  }
  for (const auto& e : catalogue()) {
    std::string name = full_name(e);
    SCOPED_TRACE(name);
    ASSERT_EQ(listed.count(name), 1u) << list.out;
    EXPECT_EQ(listed[name], e.level == kNoLevel ? kLibraryDefaultLevel : e.level);
  }
  EXPECT_EQ(listed.size(), catalogue().size());
  // A provider whose probes come from a separate probe library is offered too.
  EXPECT_TRUE(saw_check) << list.out;
}

// One event of the TSDL metadata in the catalogue's notation.
struct MetaEvent {
  int level = kNoLevel;
  std::vector<std::string> fields;
};

// Reads the events of a CTF 1.8 metadata text as LTTng writes them: one
// declaration per line, field names prefixed by an underscore, a sequence
// as its length field followed by "elem[ __name_length ]".
std::map<std::string, MetaEvent> parse_metadata(const std::string& text) {
  static const std::regex name_re(R"x(^\s*name = "([^"]+)";)x");
  static const std::regex level_re(R"x(^\s*loglevel = (\d+);)x");
  static const std::regex int_re(
      R"x(^\s*integer \{ size = (\d+); align = (\d+); signed = (\d); encoding = \w+; base = (\d+); \} _(\w+)(\[ _(\w+) \])?;)x");
  static const std::regex str_re(R"x(^\s*string(?: \{[^}]*\})? _(\w+);)x");
  std::map<std::string, MetaEvent> events;
  MetaEvent* cur = nullptr;
  bool in_event = false;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (l.rfind("event {", 0) == 0) {
      in_event = true;
      cur = nullptr;
      continue;
    }
    if (!in_event) continue;
    if (cur == nullptr && std::regex_search(l, m, name_re)) {
      cur = &events[m[1]];
    } else if (cur != nullptr && std::regex_search(l, m, level_re)) {
      cur->level = std::stoi(m[1]);
    } else if (cur != nullptr && std::regex_search(l, m, int_re)) {
      std::string type = (m[3] == "1" ? "s" : "u") + m[1].str() + (m[4] == "16" ? "x" : "");
      if (m[2] != "8") type += "@align" + m[2].str();  // records must be packed
      std::string name = m[5];
      if (m[6].matched) {
        // The element of a sequence: fold it with its length field.
        std::string length_field = m[7];
        std::string len_type = "?";
        if (!cur->fields.empty() && cur->fields.back().rfind(length_field + ":", 0) == 0) {
          len_type = cur->fields.back().substr(cur->fields.back().find(':') + 1);
          cur->fields.pop_back();
        }
        cur->fields.push_back(name + ":seq<" + type + ">/" + len_type);
      } else {
        cur->fields.push_back(name + ":" + type);
      }
    } else if (cur != nullptr && std::regex_search(l, m, str_re)) {
      cur->fields.push_back(m[1].str() + ":string");
    } else if (l.rfind("};", 0) == 0) {
      in_event = false;
    }
  }
  return events;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

TEST_F(TraceSession, MetadataOfEveryEventMatchesTheCatalogue) {
  std::string events;
  for (const auto& p : catalogue_providers()) events += (events.empty() ? "" : ",") + p + ":*";
  ASSERT_NO_FATAL_FAILURE(start_session(events));
  // The program's registration describes every enabled event to the session
  // daemon, fired or not.
  Child app = lttng_->spawn({app_, "idle"});
  ASSERT_TRUE(app.wait_for("ready\n", milliseconds(10000))) << app.buffered;
  EXPECT_EQ(app.finish(milliseconds(10000)).status, 0);
  ASSERT_NO_FATAL_FAILURE(end_session());

  std::string dir = trace_dir();
  ASSERT_FALSE(dir.empty()) << "no trace under " << out_dir();
  RunResult meta = lttng_->run({"babeltrace2", "--output-format=ctf-metadata", dir});
  ASSERT_EQ(meta.status, 0) << meta.out;
  auto parsed = parse_metadata(meta.out);

  for (const auto& e : catalogue()) {
    std::string name = full_name(e);
    SCOPED_TRACE(name);
    ASSERT_EQ(parsed.count(name), 1u) << "no metadata";
    EXPECT_EQ(parsed[name].fields, split(e.fields));
    EXPECT_EQ(parsed[name].level, e.level == kNoLevel ? kLibraryDefaultLevel : e.level);
  }
  EXPECT_EQ(parsed.size(), catalogue().size());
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
