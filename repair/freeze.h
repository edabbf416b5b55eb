// The client of the node's file-system freeze service: one HTTP/1.1 POST
// per call over the service's unix socket ("/var/run/exec/exec.sock"),
// asking it to run fsfreeze on a mount path, and the check of its answer.
//
// Called on the short-lived freeze and thaw threads of a quiesce (never on
// a worker: a call blocks up to the bound below). The settings are
// process-wide and read at each call; tests point them at their own
// service. A path that could change the command (not absolute, or holding
// a double quote, a backslash or a control character) is refused before
// anything is sent.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace repair {

// Where the service listens and how long one call may take in all
// (connect, send, the whole reply); a call past it has failed.
struct freeze_service {
  std::string socket_path = "/var/run/exec/exec.sock";
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};
freeze_service freeze_service_settings();
void set_freeze_service(const freeze_service& s);

// Whether the service may be given the path: absolute, and no '"', '\\'
// or control character (which the command's text would carry as they are).
bool freeze_path_ok(std::string_view mount_path);
// The body of one call, byte for byte.
std::string freeze_body(std::string_view mount_path, bool freeze);
// Whether a reply means the command ran: HTTP status 200 and a body that is
// one JSON object whose "Error" member is the empty string.
bool freeze_reply_ok(long http_status, std::string_view body);

}  // namespace repair

// One call of the service: fsfreeze --f (freeze) or --u (thaw) on the
// mount path. 0 when the service ran it; 1 when the call failed (refused,
// no or a malformed answer, the time bound passed); -1 when the HTTP client
// cannot be made; -22 for a path the service may not be given (nothing is
// sent).
int freeze_mount(const std::string& mountpoint, bool freeze);
