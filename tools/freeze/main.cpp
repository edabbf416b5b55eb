// tq-freeze: the file-system freeze service's stand-in for one node.
// Listens on a unix stream socket (by default "/var/run/exec/exec.sock",
// inside the node's own mount namespace) and answers HTTP/1.1
// `POST /v1/exec/cmd/1` as the exec service does, without running anything.
// It checks the body byte for byte: {"Path":"fsfreeze","Args":["--f","P"]}
// (--u to thaw) with P an absolute path holding no '"' or '\'. Whatever
// headers the client sends are taken (Content-Length is required); an
// `Expect: 100-continue` is answered with 100 Continue before the body is
// read.
//
// Modes (--mode, or the first word of --mode-file read at each request, so
// a test can change it while the node runs):
//   ok             200 {"Error":"","Output":""}
//   refuse         500 {"Error":"fsfreeze: refused","Output":""}
//   close          the connection is closed without a reply
//   silent         no reply; the connection stays open until the client goes
//   refuse-freeze  a freeze is refused as above, a thaw answered ok
// A body that is not the command gets 400 with an Error text.
//
// Every request is logged as one JSON line in --log (time, mode, request
// line, headers, the raw body, the operation and path it named, the reply
// status or "none"). One thread per connection; the log is written under a
// lock. SIGTERM/SIGINT end it.
// Usage: tq-freeze [--socket PATH] [--log FILE] [--mode MODE] [--mode-file FILE] [--ready-fd FD]
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct options {
  std::string socket = "/var/run/exec/exec.sock";
  std::string log;
  std::string mode = "ok";
  std::string mode_file;
  int ready_fd = -1;
};

options opts;
std::mutex log_lock;

bool valid_mode(const std::string& m) {
  return m == "ok" || m == "refuse" || m == "close" || m == "silent" || m == "refuse-freeze";
}

std::string current_mode() {
  if (!opts.mode_file.empty()) {
    std::ifstream f(opts.mode_file);
    std::string m;
    if (f >> m && valid_mode(m)) return m;
  }
  return opts.mode;
}

std::string json_escape(std::string_view s) {
  std::string o;
  for (const char c : s) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char b[8];
          snprintf(b, sizeof(b), "\\u%04x", static_cast<unsigned char>(c));
          o += b;
        } else {
          o += c;
        }
    }
  }
  return o;
}

std::string now_text() {
  const auto now = std::chrono::system_clock::now();
  const time_t t = std::chrono::system_clock::to_time_t(now);
  const long us = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000);
  tm g{};
  gmtime_r(&t, &g);
  char b[64];
  snprintf(b, sizeof(b), "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", g.tm_year + 1900, g.tm_mon + 1, g.tm_mday,
           g.tm_hour, g.tm_min, g.tm_sec, us);
  return b;
}

// The command a body names: "freeze" or "thaw" with its path, or empty with
// the reason it is not the command.
struct command {
  std::string op;
  std::string path;
  std::string error;
};

command parse_body(std::string_view b) {
  constexpr std::string_view prefix = R"({"Path":"fsfreeze","Args":["--)";
  constexpr std::string_view sep = R"(",")";
  constexpr std::string_view suffix = R"("]})";
  command c;
  if (b.substr(0, prefix.size()) != prefix) {
    c.error = "not an fsfreeze command";
    return c;
  }
  b.remove_prefix(prefix.size());
  if (b.empty() || (b[0] != 'f' && b[0] != 'u')) {
    c.error = "unknown switch";
    return c;
  }
  const char sw = b[0];
  b.remove_prefix(1);
  if (b.substr(0, sep.size()) != sep) {
    c.error = "malformed arguments";
    return c;
  }
  b.remove_prefix(sep.size());
  if (b.size() < suffix.size() || b.substr(b.size() - suffix.size()) != suffix) {
    c.error = "malformed end";
    return c;
  }
  const std::string_view path = b.substr(0, b.size() - suffix.size());
  if (path.empty() || path[0] != '/') {
    c.error = "path not absolute";
    return c;
  }
  for (const char ch : path)
    if (ch == '"' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20) {
      c.error = "path holds a quote, a backslash or a control character";
      return c;
    }
  c.op = sw == 'f' ? "freeze" : "thaw";
  c.path = std::string(path);
  return c;
}

bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string reply_text(int status, const std::string& error) {
  const std::string body = R"({"Error":")" + json_escape(error) + R"(","Output":""})";
  const char* reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : "Internal Server Error";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

void log_request(const std::string& mode, const std::string& request_line, const std::vector<std::string>& headers,
                 const std::string& body, const command& c, const std::string& reply) {
  if (opts.log.empty()) return;
  std::ostringstream l;
  l << R"({"time":")" << now_text() << R"(","mode":")" << mode << R"(","request":")" << json_escape(request_line)
    << R"(","headers":[)";
  for (size_t i = 0; i < headers.size(); ++i) l << (i ? "," : "") << '"' << json_escape(headers[i]) << '"';
  l << R"(],"body":")" << json_escape(body) << R"(","op":")" << c.op << R"(","path":")" << json_escape(c.path)
    << R"(","error":")" << json_escape(c.error) << R"(","reply":")" << reply << "\"}\n";
  std::lock_guard g(log_lock);
  FILE* f = fopen(opts.log.c_str(), "a");
  if (!f) return;
  fputs(l.str().c_str(), f);
  fclose(f);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

void serve(int fd) {
  std::string in;
  char buf[4096];
  size_t head_end = std::string::npos;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || in.size() > 65536) {
      close(fd);
      return;
    }
    in.append(buf, static_cast<size_t>(n));
  }
  std::vector<std::string> lines;
  {
    size_t start = 0;
    while (start < head_end) {
      size_t e = in.find("\r\n", start);
      if (e == std::string::npos || e > head_end) e = head_end;
      lines.push_back(in.substr(start, e - start));
      start = e + 2;
    }
  }
  const std::string request_line = lines.empty() ? std::string() : lines[0];
  std::vector<std::string> headers(lines.begin() + (lines.empty() ? 0 : 1), lines.end());
  long length = -1;
  bool expect_continue = false;
  for (const std::string& h : headers) {
    const size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(h.substr(0, colon));
    std::string value = h.substr(colon + 1);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (name == "content-length") length = strtol(value.c_str(), nullptr, 10);
    if (name == "expect" && lower(value) == "100-continue") expect_continue = true;
  }
  std::string body = in.substr(head_end + 4);
  const std::string mode = current_mode();
  command c;
  if (request_line != "POST /v1/exec/cmd/1 HTTP/1.1") {
    c.error = "not POST /v1/exec/cmd/1 HTTP/1.1";
  } else if (length < 0 || length > 65536) {
    c.error = "no usable Content-Length";
  } else {
    if (expect_continue && body.empty()) send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    while (body.size() < static_cast<size_t>(length)) {
      const ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      body.append(buf, static_cast<size_t>(n));
    }
    if (body.size() != static_cast<size_t>(length))
      c.error = "body shorter or longer than Content-Length";
    else
      c = parse_body(body);
  }
  std::string reply;
  if (!c.error.empty()) {
    reply = "400";
    log_request(mode, request_line, headers, body, c, reply);
    send_all(fd, reply_text(400, "bad request: " + c.error));
    close(fd);
    return;
  }
  if (mode == "close") {
    log_request(mode, request_line, headers, body, c, "none");
    close(fd);
    return;
  }
  if (mode == "silent") {
    log_request(mode, request_line, headers, body, c, "none");
    // Held until the client gives up.
    while (recv(fd, buf, sizeof(buf), 0) > 0 || errno == EINTR) {
    }
    close(fd);
    return;
  }
  const bool refuse = mode == "refuse" || (mode == "refuse-freeze" && c.op == "freeze");
  reply = refuse ? "500" : "200";
  log_request(mode, request_line, headers, body, c, reply);
  send_all(fd, refuse ? reply_text(500, "fsfreeze: refused") : reply_text(200, ""));
  close(fd);
}

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: tq-freeze [--socket PATH] [--log FILE] [--mode ok|refuse|close|silent|refuse-freeze]"
          " [--mode-file FILE] [--ready-fd FD]\n");
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage();
    const std::string v = argv[++i];
    if (a == "--socket") opts.socket = v;
    else if (a == "--log") opts.log = v;
    else if (a == "--mode") opts.mode = v;
    else if (a == "--mode-file") opts.mode_file = v;
    else if (a == "--ready-fd") opts.ready_fd = atoi(v.c_str());
    else usage();
  }
  if (!valid_mode(opts.mode)) usage();
  signal(SIGPIPE, SIG_IGN);
  const int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (lfd < 0 || opts.socket.size() >= sizeof(addr.sun_path)) {
    fprintf(stderr, "tq-freeze: cannot make the socket %s\n", opts.socket.c_str());
    return 1;
  }
  memcpy(addr.sun_path, opts.socket.c_str(), opts.socket.size() + 1);
  unlink(opts.socket.c_str());
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(lfd, 64) != 0) {
    fprintf(stderr, "tq-freeze: cannot listen on %s: %s\n", opts.socket.c_str(), strerror(errno));
    return 1;
  }
  printf("tq-freeze: listening on %s, mode %s\n", opts.socket.c_str(), opts.mode.c_str());
  fflush(stdout);
  if (opts.ready_fd >= 0) {
    if (write(opts.ready_fd, "ready\n", 6) != 6) {
    }
    close(opts.ready_fd);
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::thread([stop] {
    int sig = 0;
    sigwait(&stop, &sig);
    unlink(opts.socket.c_str());
    _exit(0);
  }).detach();
  for (;;) {
    const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "tq-freeze: accept: %s\n", strerror(errno));
      return 1;
    }
    std::thread(serve, fd).detach();
  }
}
