// End to end: the real program in --serve-only mode, driven over loopback
// sockets with exact bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "e2e/http_test_client.h"
#include "platform/child_process.h"
#include "platform/system.h"

namespace quillon::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::build_request;
using testing::RawHttpClient;
using testing::RawResponse;

// Upper limit for the first line, for an exit and for the port to open. The waits end as soon as
// the event happens, so a large value costs time only on failure.
constexpr auto kStartDeadline = 30s;
// Text that must not appear in the served page, where the real token is expected instead.
constexpr const char* kPlaceholder = "__HJGHEZC_IHYZ_ZKBAA_WFBLKQVKNWY__";

// A file that cannot be opened yields an empty string, so callers that expect something to be
// absent need a separate check that the read worked. Reading to the end also suits /proc files,
// which report no size.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Two random numbers keep parallel test processes apart. The caller owns the folder and removes
// it.
fs::path make_temp_dir() {
  std::random_device rd;
  fs::path dir = fs::temp_directory_path() /
                 ("quillon-e2e-" + std::to_string(rd()) + "-" + std::to_string(rd()));
  fs::create_directories(dir);
  return dir;
}

// The program running in a temp folder of its own, LOCALAPPDATA pointing
// there, standard output and error captured in files. Killed on drop.
class ServedProgram {
 public:
  // Does not throw or assert on failure: if a capture file or the process cannot be created,
  // child_ stays empty and started() tells. The options only point at the two local handles, so
  // these must live until spawn has returned.
  ServedProgram(fs::path dir, std::vector<std::string> args) : dir_(std::move(dir)) {
    auto out = platform::FileHandle::create_truncate(dir_ / "stdout.txt");
    auto err = platform::FileHandle::create_truncate(dir_ / "stderr.txt");
    if (!out.has_value() || !err.has_value()) return;
    // The child inherits the environment; each test process sets its own.
    quillon::platform::set_env("LOCALAPPDATA", dir_.c_str());
    platform::SpawnOptions options;
    options.program = QUILLON_DESKTOP_BIN;
    options.args = std::move(args);
    options.stdout_to = &out.value();
    options.stderr_to = &err.value();
    options.null_stdin = true;
    auto child = platform::ChildProcess::spawn(options);
    if (child.has_value()) child_.emplace(std::move(child).value());
  }

  ~ServedProgram() { stop(); }

  bool started() const { return child_.has_value(); }
  const fs::path& dir() const { return dir_; }
  // 0 stands for no process, either because it never started or because stop() has run.
  std::uint32_t pid() const { return child_ ? child_->pid() : 0; }

  // The first line of standard output with its line feed; "" when the
  // program ended first or the deadline passed.
  std::string wait_for_line() {
    auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      // The file is read whole on each round, and only text with a line feed counts, so a
      // half-written line is never returned.
      std::string out = stdout_text();
      if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl + 1);
      if (!child_ || exited()) return {};
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  // An empty result covers three cases: no process, a failed wait, and a program still running at
  // the deadline.
  std::optional<platform::ExitStatus> wait_exit() {
    if (!child_) return std::nullopt;
    auto r = child_->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kStartDeadline));
    if (!r.has_value()) return std::nullopt;
    return r.value();
  }

  // Can be called more than once: the first call empties child_, so the destructor then has
  // nothing to do. The capture files stay and can still be read afterwards.
  void stop() {
    if (!child_) return;
    (void)child_->kill();
    (void)child_->wait_for(10s);
    child_.reset();
  }

  std::string stdout_text() const { return read_file(dir_ / "stdout.txt"); }
  std::string stderr_text() const { return read_file(dir_ / "stderr.txt"); }

 private:
  // Two layers: the outer result says whether asking worked, the inner one holds a status only
  // once the process has ended. A failed query counts as ended, so that wait_for_line() does not
  // poll until its deadline.
  bool exited() {
    auto r = child_->try_wait();
    return !r.has_value() || r.value().has_value();
  }

  fs::path dir_;
  // Empty after a failed start and after stop().
  std::optional<platform::ChildProcess> child_;
};

// One program serves the whole suite, and its facts are found in a chain: the printed line gives
// the port, the page at that port gives the token. Tests share the process, so each must leave it
// running and serving.
class ServeOnly : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = make_temp_dir();
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The real number is
    // known only from the printed line.
    program_ = std::make_unique<ServedProgram>(dir_, std::vector<std::string>{"--serve-only", "--port", "0"});
    ASSERT_TRUE(program_->started());
    line_ = program_->wait_for_line();
    ASSERT_FALSE(line_.empty()) << program_->stderr_text();
    port_ = nlohmann::json::parse(line_).at("port").get<std::uint16_t>();
    RawHttpClient client(port_);
    auto page = client.request(build_request("GET", "/", {host()}));
    ASSERT_TRUE(page.has_value());
    std::smatch m;
    // Takes the token from the page's script, as a browser would get it. Exactly 32 letters or
    // digits are accepted, so any other form fails the suite here.
    static const std::regex token_re("__QUILLON_TOKEN__ = \"([A-Za-z0-9]{32})\"");
    ASSERT_TRUE(std::regex_search(page->body, m, token_re)) << page->body;
    token_ = m[1];
  }

  // The program goes first, so that it no longer writes into the folder while this is being
  // removed.
  static void TearDownTestSuite() {
    program_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A fatal failure in SetUpTestSuite ends only that function. Failing here keeps each test body
  // from running with port 0 or an empty token.
  void SetUp() override {
    if (!program_ || port_ == 0 || token_.empty()) GTEST_FAIL() << "the program did not start";
  }

  static std::string host() { return "Host: 127.0.0.1:" + std::to_string(port_); }
  static std::string token_line() { return "X-Quillon-Token: " + token_; }

  // Opens a new connection for each call. The token table below keeps a single client instead.
  static std::optional<RawResponse> send(const std::string& bytes) {
    RawHttpClient client(port_);
    return client.request(bytes);
  }

  static inline fs::path dir_;
  static inline std::unique_ptr<ServedProgram> program_;
  static inline std::string line_;
  static inline std::uint16_t port_ = 0;
  static inline std::string token_;
};

// A reply of the route's own handler: the JSON envelope or document, or the
// event stream; never a guard's, the router's or the body reader's reply.
bool reached_handler(const RawResponse& r) {
  // A missing header becomes "", which matches neither prefix. rfind with position 0 is a prefix
  // test, so a type followed by a charset passes too, while the text/plain refusals of the body
  // reader do not.
  auto type = r.header("content-type").value_or("");
  return type.rfind("application/json", 0) == 0 || type.rfind("text/event-stream", 0) == 0;
}

TEST_F(ServeOnly, PrintsOneCompactLineWithFourKeysAndTheBoundPort) {
  // ordered_json keeps the keys as they stand in the text. Plain json would sort them, and as the
  // expected order is alphabetical the check below could then never fail on order.
  auto parsed = nlohmann::ordered_json::parse(line_);
  std::vector<std::string> keys;
  for (const auto& item : parsed.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"data_dir", "ok", "port", "url"}));
  // Writing the parsed value out again gives the compact form, so extra spaces or trailing text in
  // the line would show as a difference.
  EXPECT_EQ(parsed.dump() + "\n", line_);  // compact, nothing else on the line
  EXPECT_EQ(program_->stdout_text(), line_);
  EXPECT_NE(port_, 0);
  EXPECT_EQ(parsed["ok"], true);
  EXPECT_EQ(parsed["url"], "http://127.0.0.1:" + std::to_string(port_) + "/");
  EXPECT_EQ(parsed["data_dir"], (dir_ / "QuillonDesktop").string());
  // Standard output may end up in logs, so the token must not be part of the line.
  EXPECT_EQ(line_.find(token_), std::string::npos);
  for (const char* sub : {"models", "workspace", "runs"}) {
    EXPECT_TRUE(fs::is_directory(dir_ / "QuillonDesktop" / sub)) << sub;
  }
}

// The window's toolkit and browser engine (and the libraries only they
// bring) belong to the window module alone.
constexpr const char* kWindowLibraries[] = {"libgtk-3",        "libgdk-3",       "libwebkit2gtk",
                                            "libjavascriptcoregtk", "libglib-2.0", "libgobject-2.0",
                                            "libgio-2.0",      "libflite",       "libquillon-window"};

// Every library named in `text` (one path or NEEDED entry a line) that
// belongs to the window.
std::vector<std::string> window_libraries_in(const std::string& text) {
  // Matches by substring, so "libgtk-3" also finds "libgtk-3.so.0". Whole lines are returned, so a
  // failing comparison prints the library's path or entry.
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    for (const char* name : kWindowLibraries) {
      if (line.find(name) != std::string::npos) found.push_back(line);
    }
  }
  return found;
}

TEST_F(ServeOnly, MapsNoLibraryOfTheWindowWhileItServes) {
  // A request through the whole serving path first, so that anything loaded
  // on demand would be mapped by now.
  auto state = send(build_request("GET", "/api/state", {host(), token_line()}));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->status, 200);
  const std::string maps = read_file("/proc/" + std::to_string(program_->pid()) + "/maps");
  // libc is mapped in any case, so finding it proves the file was read. Without this check an
  // unreadable file would give an empty text and the test would pass for nothing.
  ASSERT_NE(maps.find("libc.so"), std::string::npos) << "the program's maps could not be read";
  EXPECT_EQ(window_libraries_in(maps), std::vector<std::string>{});
}

// Looks at the libraries the binary file itself asks for, while the test above looks at what is
// mapped at run time. A library loaded later with dlopen shows up only there.
TEST(ProgramFile, NeedsNoLibraryOfTheWindow) {
  std::string needed;
  // Error output is joined to the normal output, so a missing tool or file explains itself in the
  // failure message. The quotes keep a path with spaces in one piece.
  const std::string command = std::string("readelf -d '") + QUILLON_DESKTOP_BIN + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) needed.append(buffer, n);
  // The output has been read to its end by now, so pclose only collects the exit status, and
  // anything but 0 means the listing cannot be relied on.
  ASSERT_EQ(::pclose(pipe), 0) << needed;
  // At least one entry must be present, or the empty result below would prove nothing.
  ASSERT_NE(needed.find("(NEEDED)"), std::string::npos) << needed;
  EXPECT_EQ(window_libraries_in(needed), std::vector<std::string>{});
}

TEST_F(ServeOnly, ThePageCarriesTheSameTokenAndTheAssetsNeedNone) {
  auto first = send(build_request("GET", "/", {host()}));
  // The page ignores the token header, so a wrong one is no reason to refuse. Equal bodies also
  // show that the token stays the same from one request to the next.
  auto second = send(build_request("GET", "/", {host(), "X-Quillon-Token: wrong"}));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(first->body, second->body);
  EXPECT_EQ(first->body.find(kPlaceholder), std::string::npos);
  EXPECT_NE(first->body.find("window.__QUILLON_TOKEN__ = \"" + token_ + "\";"), std::string::npos);

  struct Case {
    const char* path;
    const char* file;
    const char* type;
  };
  const Case cases[] = {{"/app.css", "app.css", "text/css; charset=utf-8"},
                        {"/app.js", "app.js", "application/javascript; charset=utf-8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = send(build_request("GET", c.path, {host()}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), c.type);
    // The assets are compared byte for byte with the files in the web folder, so they must be
    // served without any change.
    EXPECT_EQ(r->body, read_file(fs::path(QUILLON_WEB_DIR) / c.file));
  }
}

TEST_F(ServeOnly, TokenGuardTableOnOneKeptAliveConnection) {
  std::string upper = token_;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* what;
    const char* method;
    std::vector<std::string> lines;
    int status;  // 0: the handler's own reply
  };
  // The rows fix two rules. With two token lines the first one counts: right then wrong passes,
  // wrong then right gets 401. And the token is checked before the method: PUT without it gets
  // 401, with it 405.
  const std::vector<Case> cases = {
      {"missing", "GET", {}, 401},
      {"empty", "GET", {"X-Quillon-Token:"}, 401},
      {"other letter case", "GET", {"X-Quillon-Token: " + upper}, 401},
      {"trailing space", "GET", {"X-Quillon-Token: " + token_ + " "}, 401},
      {"non-ASCII byte", "GET", {"X-Quillon-Token: " + token_ + "\xe9"}, 401},
      {"right", "GET", {token_line()}, 0},
      {"name in lower case", "GET", {"x-quillon-token: " + token_}, 0},
      {"right then wrong", "GET", {token_line(), "x-quillon-token: wrong"}, 0},
      {"wrong then right", "GET", {"x-quillon-token: wrong", token_line()}, 401},
      {"PUT without token", "PUT", {}, 401},
      {"PUT with token", "PUT", {token_line()}, 405},
  };
  // Made once outside the loop, so a refusal must leave the connection fit for the next row.
  RawHttpClient client(port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines = {host()};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    auto r = client.request(build_request(c.method, "/api/state", lines));
    ASSERT_TRUE(r.has_value());
    // Status 0 accepts whatever the handler answers, as only getting there matters. A refusal must
    // carry neither body nor content type.
    if (c.status == 0) {
      EXPECT_TRUE(reached_handler(*r)) << r->status;
    } else {
      EXPECT_EQ(r->status, c.status);
      EXPECT_TRUE(r->body.empty());
      EXPECT_FALSE(r->has_header("content-type"));
    }
  }
}

TEST_F(ServeOnly, UnknownPathsAre404AndWrongMethods405) {
  struct Case {
    const char* method;
    const char* target;
    bool token;
    int status;
  };
  // The rows show the order of the checks: an unknown path is 404 with or without a token, a known
  // API path without a token is 401 even with the wrong method, and only then comes 405. A
  // trailing slash makes a path unknown, and the page itself gives 405 without asking for a token.
  const Case cases[] = {
      {"GET", "/api", false, 404},          {"GET", "/api", true, 404},
      {"GET", "/api/", true, 404},          {"GET", "/api/state/", true, 404},
      {"GET", "/api/unknown", false, 404},  {"GET", "/api/unknown", true, 404},
      {"GET", "/favicon.ico", false, 404},  {"POST", "/", false, 405},
      {"POST", "/app.css", true, 405},      {"GET", "/api/settings", true, 405},
      {"GET", "/api/chat/stop", false, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + (c.token ? " +token" : ""));
    std::vector<std::string> lines = {host()};
    if (c.token) lines.push_back(token_line());
    auto r = send(build_request(c.method, c.target, lines));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(r->body.empty());
  }
}

TEST_F(ServeOnly, HostMustNameThisServer) {
  const std::string port = std::to_string(port_);
  // Any port but the real one will do. 65535 has no successor, so 1 is used there, which keeps the
  // number valid and different.
  const std::string other_port = std::to_string(port_ == 65535 ? 1 : port_ + 1);
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  // The Host check comes before the others: a foreign name gets 403 even with the right token, and
  // on an unknown path 403 instead of 404. The port must match as well. The request without a Host
  // line is written out by hand.
  const std::vector<Case> cases = {
      {"foreign Host on the page", build_request("GET", "/", {"Host: evil.example:" + port}), 403},
      {"foreign Host on the API with the token",
       build_request("GET", "/api/state", {"Host: evil.example", token_line()}), 403},
      {"foreign Host on an unknown path", build_request("GET", "/nothing", {"Host: evil.example"}), 403},
      {"other port", build_request("GET", "/app.js", {"Host: 127.0.0.1:" + other_port}), 403},
      {"no Host at all", "GET / HTTP/1.1\r\n\r\n", 403},
      {"localhost and the port", build_request("GET", "/", {"Host: localhost:" + port}), 200},
      {"127.0.0.1 and the port", build_request("GET", "/app.css", {"Host: 127.0.0.1:" + port}), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = send(c.request);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    if (c.status == 403) {
      EXPECT_TRUE(r->body.empty());
    }
  }
}

TEST_F(ServeOnly, BodyRejectionTable) {
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string fit = "Failed to deserialize the JSON body into the target type: ";
  // Names a model file that is not there, so a body that is accepted ends in a JSON reply from the
  // handler and no model has to be loaded.
  const std::string local = R"({"filename":"absent.gguf"})";
  // 2 MiB is 2 * 1024 * 1024 = 2097152 bytes. The JSON text takes 26 of them, so 2097126 spaces
  // follow. JSON allows trailing spaces, so only the size decides, and one more space must give
  // 413.
  const std::string two_mib = local + std::string(2'097'152 - local.size(), ' ');
  // A `type` of nullopt sends no Content-Type line at all. An empty `contains` is found in any
  // text, so such rows check only how the reply starts.
  struct Case {
    const char* what;
    const char* path;
    std::optional<std::string> type;
    std::string body;
    int status;         // 0: the handler's own reply
    std::string start;  // what the refusal text begins with
    std::string contains;
  };
  const std::string json = "application/json";
  // 415 is a wrong content type, 413 too many bytes, 400 text that cannot be read as JSON, 422
  // JSON that does not fit the request. The array form sits on both sides: an empty array is 422,
  // but one with an element too many is 400.
  const std::vector<Case> cases = {
      {"no content type", "/api/models/load-local", std::nullopt, local, 415,
       "Expected request with `Content-Type: application/json`", ""},
      {"text/plain", "/api/models/load-local", "text/plain", local, 415,
       "Expected request with `Content-Type: application/json`", ""},
      {"vendor json type", "/api/models/load-local", "application/vnd.custom+json", local, 0, "", ""},
      {"json with charset", "/api/models/load-local", "Application/JSON; charset=utf-8", local, 0, "", ""},
      {"exactly 2 MiB", "/api/models/load-local", json, two_mib, 0, "", ""},
      {"one byte more", "/api/models/load-local", json, two_mib + " ", 413,
       "Failed to buffer the request body: length limit exceeded", ""},
      {"empty body", "/api/models/load-local", json, "", 400, parse, "line 1 column 0"},
      {"duplicate field", "/api/models/load", json, R"({"model_id":"a","model_id":"b"})", 422, fit,
       "model_id"},
      {"wrong kind in a turn", "/api/chat/stream", json, R"({"history":[{"role":1,"content":"x"}]})", 422, fit,
       "history[0].role: "},
      {"missing goal", "/api/agent/start", json, R"({"max_steps":3})", 422, fit, "goal"},
      {"array form", "/api/models/load-local", json, R"(["absent.gguf"])", 0, "", ""},
      {"empty array form", "/api/models/load-local", json, "[]", 422, fit, "struct LoadLocalReq with 1 element"},
      {"array form too long", "/api/models/load-local", json, R"(["a","b"])", 400, parse, ""},
      {"trailing text ignored", "/api/models/load-local", json, local + " and more", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines = {host(), token_line()};
    if (c.type.has_value()) lines.push_back("Content-Type: " + *c.type);
    std::string request = build_request("POST", c.path, lines, c.body);
    if (c.body.empty()) {
      // The request ends with the blank line's two bytes, so inserting before them adds one more
      // header line. An empty body is thereby announced as zero bytes long.
      request.insert(request.size() - 2, "Content-Length: 0\r\n");
    }
    auto r = send(request);
    ASSERT_TRUE(r.has_value());
    if (c.status == 0) {
      EXPECT_TRUE(reached_handler(*r)) << r->status << " " << r->body;
      // The handler's own reply may have any status and text, so the refusal checks below do not
      // apply to it.
      continue;
    }
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->body.rfind(c.start, 0), 0u) << r->body;
    EXPECT_NE(r->body.find(c.contains), std::string::npos) << r->body;
  }
}

TEST(ServeOnlyPortInUse, EndsWith101AndTheMessageAndPrintsNoLine) {
  boost::asio::io_context io;
  // Binds and listens on a port chosen by the system and holds it until the test ends, so the
  // program is certain to find it taken.
  testing::tcp::acceptor holder(io, testing::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  const auto port = holder.local_endpoint().port();

  fs::path dir = make_temp_dir();
  {
    // Lives in an inner block so that it is destroyed before its folder is removed.
    ServedProgram program(dir, {"--serve-only", "--port", std::to_string(port)});
    ASSERT_TRUE(program.started());
    auto status = program.wait_exit();
    ASSERT_TRUE(status.has_value()) << "still running after the deadline";
    // Code 101 counts only if the program ended by itself. A death by signal would be a different
    // failure.
    EXPECT_FALSE(status->signaled);
    EXPECT_EQ(status->code, 101);
    EXPECT_EQ(program.stdout_text(), "");
    EXPECT_EQ(program.stderr_text().rfind("Failed binding loopback HTTP port: ", 0), 0u)
        << program.stderr_text();
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

TEST(ServeOnlyOutputFails, EndsWith101AndAReportInsteadOfDyingBySignal) {
  // A pipe whose reader is gone before the program starts (opened through
  // /proc while the reader still exists, so that opening does not block),
  // and a device that refuses every write.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Opening the /proc entry gives a new write end of the same pipe. Once both original descriptors
  // are closed, it is the only end left, and a write to it fails with EPIPE, which by default also
  // raises SIGPIPE.
  auto closed_pipe = platform::FileHandle::create_truncate("/proc/self/fd/" + std::to_string(fds[1]));
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(closed_pipe.has_value()) << closed_pipe.error().message;
  // Writes to this device fail with ENOSPC, so here an error is returned without any signal
  // involved.
  auto full = platform::FileHandle::create_truncate("/dev/full");
  ASSERT_TRUE(full.has_value()) << full.error().message;

  struct Case {
    const char* what;
    const platform::FileHandle* out;
  };
  const Case cases[] = {{"pipe without a reader", &closed_pipe.value()}, {"full device", &full.value()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path dir = make_temp_dir();
    auto err = platform::FileHandle::create_truncate(dir / "stderr.txt");
    ASSERT_TRUE(err.has_value());
    // Set anew on each round, because the child inherits the environment of this process and each
    // case has its own folder.
    quillon::platform::set_env("LOCALAPPDATA", dir.c_str());
    platform::SpawnOptions options;
    options.program = QUILLON_DESKTOP_BIN;
    options.args = {"--serve-only", "--port", "0"};
    options.stdout_to = c.out;
    options.stderr_to = &err.value();
    options.null_stdin = true;
    auto child = platform::ChildProcess::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    auto status = child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kStartDeadline));
    ASSERT_TRUE(status.has_value());
    // The result has two layers: the check above covers a failed wait, this one a program still
    // running when the deadline passed.
    ASSERT_TRUE(status.value().has_value()) << "still serving although the line could not be written";
    EXPECT_FALSE(status.value()->signaled) << status.value()->text();
    EXPECT_EQ(status.value()->code, 101);
    // Only some report is required, as the wording may differ between the two kinds of failure.
    EXPECT_FALSE(read_file(dir / "stderr.txt").empty());
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
}


// The port a process listens on, from the kernel's socket table: the one
// TCP socket in the listening state among the process's own descriptors.
std::optional<std::uint16_t> listening_port(pid_t pid) {
  std::vector<std::string> inodes;
  std::error_code ec;
  // With an error code a process that has gone yields an empty walk instead of an exception, and
  // the result is then simply no port.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(entry.path(), link_ec).string();
    // A socket's link reads "socket:[12345]". Skipping the 8 leading characters and the closing
    // bracket leaves 14 - 9 = 5 characters, "12345", the inode number.
    if (!link_ec && target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
  }
  // This table lists the sockets of the whole network namespace, not just those of this process,
  // which is why the inodes collected above are needed to pick the right row.
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // State 0A is TCP_LISTEN. Accepted connections have the same local port but another state, and
    // are skipped.
    if (state != "0A" || std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
    // Addresses are in hexadecimal: for "0100007F:1F90" the part after the colon is 1F90, which is
    // port 8080.
    return static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
  }
  // Not an error by itself: the program may just not be listening yet, so the caller asks again.
  return std::nullopt;
}

// Started with standard streams closed, the program must not let the next
// descriptor it opens take their place (its line would go into the
// runtime's own event descriptor and fail): it serves, and its line is
// discarded.
TEST(ServeOnlyClosedStreams, ServesAndAnswersWithoutStandardOutput) {
  // Standard output is closed in every case, alone, with both other streams, or with standard
  // error only, so different low descriptor numbers are free when the program starts.
  const char* cases[] = {">&-", "<&- >&- 2>&-", ">&- 2>&-"};
  for (const char* redirections : cases) {
    SCOPED_TRACE(redirections);
    fs::path dir = make_temp_dir();
    quillon::platform::set_env("LOCALAPPDATA", dir.c_str());
    platform::SpawnOptions options;
    // A shell is used because it can close the streams before the program begins. The argument
    // after the script becomes $0, so the program's path needs no quoting inside the script text.
    options.program = "/bin/sh";
    // exec keeps the pid: the shell closes the streams, then becomes the program.
    options.args = {"-c", std::string("exec \"$0\" --serve-only --port 0 ") + redirections, QUILLON_DESKTOP_BIN};
    options.null_stdin = true;
    auto child = platform::ChildProcess::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    const auto pid = static_cast<pid_t>(child->pid());

    std::optional<std::uint16_t> port;
    const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    // The printed line cannot be read here, so the port comes from the kernel's table. Each round
    // first checks that the process is alive, so an early end fails at once with its status
    // instead of after the full deadline.
    while (!port && std::chrono::steady_clock::now() < deadline) {
      auto ended = child->try_wait();
      ASSERT_TRUE(ended.has_value());
      ASSERT_FALSE(ended->has_value()) << "ended: " << (*ended)->text();
      port = listening_port(pid);
      if (!port) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(port.has_value()) << "never listened";

    // The line has been written (or discarded) before serving starts, so a
    // request answered means the write did not end the program.
    RawHttpClient client(*port);
    auto page = client.request(build_request("GET", "/", {testing::host_line(*port)}));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("__QUILLON_TOKEN__"), std::string::npos);
    // Asked again after the reply, so a program that answered once and then ended is noticed as
    // well.
    auto still = child->try_wait();
    ASSERT_TRUE(still.has_value());
    EXPECT_FALSE(still->has_value()) << "ended: " << (*still)->text();
    EXPECT_TRUE(fs::is_directory(dir / "QuillonDesktop" / "models"));
    (void)child->kill();
    (void)child->wait_for(10s);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
}

}  // namespace
}  // namespace quillon::e2e
