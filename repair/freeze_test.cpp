// The freeze service's client: the body it sends, which paths it refuses,
// which answers it takes for success, and its calls against the service's
// stand-in (tq-freeze) in each of its modes, including one that never
// answers (the call's bound ends it).
#include "repair/freeze.h"
#include "repair/freeze_test_util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using repair::testing::service;

TEST(FreezeClient, BodyIsTheCommandByteForByte) {
  EXPECT_EQ(repair::freeze_body("/mnt/v1", true), R"({"Path":"fsfreeze","Args":["--f","/mnt/v1"]})");
  EXPECT_EQ(repair::freeze_body("/mnt/v1", false), R"({"Path":"fsfreeze","Args":["--u","/mnt/v1"]})");
}

TEST(FreezeClient, PathsTheServiceMayBeGiven) {
  struct row {
    std::string path;
    bool ok;
  };
  const std::vector<row> rows = {
      {"/mnt/v1", true},
      {"/mnt/with space/and-dash_1", true},
      {"", false},
      {"mnt/v1", false},
      {R"(/mnt/v1","--u","/other)", false},  // would add arguments to the command
      {R"(/mnt/v1"]} {"Path":"rm)", false},   // would replace the command
      {R"(/mnt/a\b)", false},
      {std::string("/mnt/a\nb"), false},
      {std::string("/mnt/a\x7f"), false},
  };
  for (const row& r : rows) EXPECT_EQ(repair::freeze_path_ok(r.path), r.ok) << r.path;
}

TEST(FreezeClient, ReplyMeansSuccessOnlyWith200AndEmptyError) {
  struct row {
    long status;
    std::string body;
    bool ok;
  };
  const std::vector<row> rows = {
      {200, R"({"Error":"","Output":""})", true},
      {200, R"( { "Output" : "frozen", "Error" : "" } )", true},
      {200, R"({"Error":"","Output":{"a":[1,2.5e3,true,null]}})", true},
      {500, R"({"Error":"","Output":""})", false},                 // a failure status
      {200, R"({"Error":"fsfreeze: busy","Output":""})", false},   // an error text
      {200, R"({"Output":"{\"Error\":\"\"","Error":"no"})", false},  // the marker inside another member
      {200, R"(junk {"Error":"" junk)", false},                      // the marker, but no JSON object
      {200, R"({"Output":""})", false},                              // no Error member
      {200, R"({"Error":null})", false},
      {200, "", false},
  };
  for (const row& r : rows) EXPECT_EQ(repair::freeze_reply_ok(r.status, r.body), r.ok) << r.status << " " << r.body;
}

TEST(FreezeClient, CallsAgainstTheServiceInEachMode) {
  service s;
  struct row {
    const char* mode;
    bool freeze;
    int result;
    const char* reply;  // what the service logged
  };
  const std::vector<row> rows = {
      {"ok", true, 0, "200"},           {"ok", false, 0, "200"},
      {"refuse", true, 1, "500"},       {"refuse", false, 1, "500"},
      {"refuse-freeze", true, 1, "500"}, {"refuse-freeze", false, 0, "200"},
      {"close", true, 1, "none"},       {"silent", true, 1, "none"},  // the call's bound ends it
  };
  for (const row& r : rows) {
    s.set_mode(r.mode);
    const size_t before = s.log_lines().size();
    EXPECT_EQ(freeze_mount("/mnt/v1", r.freeze), r.result) << r.mode << " " << r.freeze;
    const std::vector<std::string> lines = s.log_lines();
    ASSERT_EQ(lines.size(), before + 1) << r.mode;
    const std::string& l = lines.back();
    EXPECT_NE(l.find(std::string(R"("op":")") + (r.freeze ? "freeze" : "thaw") + R"(","path":"/mnt/v1")"),
              std::string::npos)
        << l;
    EXPECT_NE(l.find(std::string(R"("reply":")") + r.reply + "\""), std::string::npos) << l;
    EXPECT_NE(l.find(R"("request":"POST /v1/exec/cmd/1 HTTP/1.1")"), std::string::npos) << l;
  }
}

TEST(FreezeClient, RefusedPathSendsNothing) {
  service s;
  s.set_mode("ok");
  EXPECT_EQ(freeze_mount(R"(/mnt/v1","--u","/)", true), -22);
  EXPECT_EQ(freeze_mount("relative", false), -22);
  EXPECT_TRUE(s.log_lines().empty());
}

TEST(FreezeClient, NoServiceFails) {
  const repair::freeze_service saved = repair::freeze_service_settings();
  repair::set_freeze_service({"/tmp/tq-freeze-test-no-such-socket", std::chrono::milliseconds(500)});
  EXPECT_EQ(freeze_mount("/mnt/v1", true), 1);
  repair::set_freeze_service(saved);
}

}  // namespace
