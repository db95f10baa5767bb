#pragma once
// The real program in --serve-only mode for end-to-end tests: a data folder
// of its own under a fresh temporary folder (LOCALAPPDATA points there), the
// fake inference server installable as its engine/llama-server, its token
// read from the page, and requests over raw loopback sockets. Every wait has
// a deadline.

#include <gtest/gtest.h>

#include "support/test_support.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/http_test_client.h"
#include "platform/child_process.h"
#include "platform/system.h"

namespace quillon::testing {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::write_file;

// A file of `size` bytes that begins with `magic` and is sparse after it, so
// that a catalog-sized file of gigabytes takes no disk.
inline void write_sparse(const fs::path& path, std::uint64_t size, const std::string& magic = "GGUF") {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << magic.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(size, magic.size())));
  }
  fs::resize_file(path, size);
}

inline fs::path make_temp_dir(const std::string& prefix = "quillon-e2e-") {
  fs::path dir = test_support::unique_temp_path(prefix);
  fs::create_directories(dir);
  return dir;
}

using test_support::wait_until;

using test_support::process_alive;

// The program, killed (with its process group) when the object goes. The
// inference server it started is not part of that group; it gets SIGTERM when
// the program ends, but tests stop it through the API first all the same.
class ServedProgram {
 public:
  static constexpr auto kStartDeadline = std::chrono::seconds(30);

  // `env` is set for the program only (name, value).
  explicit ServedProgram(fs::path root, std::vector<std::pair<std::string, std::string>> env = {})
      : root_(std::move(root)) {
    auto out = platform::FileHandle::create_truncate(root_ / "stdout.txt");
    auto err = platform::FileHandle::create_truncate(root_ / "stderr.txt");
    if (!out.has_value() || !err.has_value()) return;
    // The child inherits the environment as it is at the spawn.
    quillon::platform::set_env("LOCALAPPDATA", platform::path_to_text(root_));
    for (const auto& [name, value] : env) quillon::platform::set_env(name.c_str(), value.c_str());
    platform::SpawnOptions options;
    options.program = QUILLON_DESKTOP_BIN;
    options.args = {"--serve-only", "--port", "0"};
    options.stdout_to = &out.value();
    options.stderr_to = &err.value();
    options.null_stdin = true;
    auto child = platform::ChildProcess::spawn(options);
    for (const auto& entry : env) quillon::platform::set_env(entry.first.c_str(), std::nullopt);
    if (child.has_value()) child_.emplace(std::move(child).value());
  }

  ~ServedProgram() {
    if (!child_) return;
    (void)child_->kill();
    (void)child_->wait_for(std::chrono::seconds(10));
  }

  ServedProgram(const ServedProgram&) = delete;
  ServedProgram& operator=(const ServedProgram&) = delete;

  // Waits for the serve-only line and reads the token from the page. False
  // (with the reason in `why`) when either does not come.
  bool start(std::string& why) {
    if (!child_) {
      why = "the program could not be started";
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string out = read_file(root_ / "stdout.txt");
      if (auto nl = out.find('\n'); nl != std::string::npos) {
        line = out.substr(0, nl);
        break;
      }
      auto ended = child_->try_wait();
      if (!ended.has_value() || ended->has_value()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (line.empty()) {
      why = "no serve-only line; stderr: " + read_file(root_ / "stderr.txt");
      return false;
    }
    port_ = nlohmann::json::parse(line).at("port").get<std::uint16_t>();
    RawHttpClient client(port_);
    auto page = client.request(build_request("GET", "/", {host_line(port_)}));
    std::smatch m;
    static const std::regex token_re("__QUILLON_TOKEN__ = \"([A-Za-z0-9]{32})\"");
    if (!page.has_value() || !std::regex_search(page->body, m, token_re)) {
      why = "no token in the page";
      return false;
    }
    token_ = m[1];
    return true;
  }

  // Ends the program at once with SIGKILL, as a crash would, and reaps it.
  void kill_now() {
    if (!child_) return;
    (void)child_->kill();
    (void)child_->wait_for(std::chrono::seconds(10));
  }

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  // <root>/QuillonDesktop
  fs::path data_dir() const { return root_ / "QuillonDesktop"; }
  fs::path engine_dir() const { return data_dir() / "engine"; }
  fs::path models_dir() const { return data_dir() / "models"; }
  fs::path workspace_dir() const { return data_dir() / "workspace"; }

  // The fake inference server as engine/llama-server (a link, or a copy
  // where links need privileges), with its behaviour file (see
  // tests/fakes/fake_llama_server.cpp).
  void install_fake(const std::string& behaviour = "{}") const {
    fs::create_directories(engine_dir());
    const fs::path server = engine_dir() / platform::server_program_name();
    std::error_code ec;
    fs::create_symlink(QUILLON_FAKE_LLAMA_SERVER, server, ec);
    if (ec) fs::copy_file(QUILLON_FAKE_LLAMA_SERVER, server);
    configure_fake(behaviour);
  }
  void configure_fake(const std::string& behaviour) const {
    write_file(engine_dir() / "fake_llama.json", behaviour);
  }

  // Every pid the fake ran as, one per start.
  std::vector<long> fake_pids() const {
    std::vector<long> out;
    std::istringstream in(read_file(engine_dir() / "fake_starts.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object() && record.contains("pid")) out.push_back(record["pid"].get<long>());
    }
    return out;
  }

  // Unloads the model, then makes sure that no inference server outlives
  // the test (serve-only mode leaves it running when the program is killed):
  // each one the fake's record names must end by itself, or is ended by its
  // id and reported.
  void end_inference_servers() const {
    if (port_ != 0) (void)post("/api/models/unload");
    for (long pid : fake_pids()) {
      const bool gone = wait_until([pid] { return !process_alive(pid); }, std::chrono::seconds(10));
      EXPECT_TRUE(gone) << "an inference server is still running: " << pid;
      if (!gone) platform::kill_process_tree(static_cast<std::uint32_t>(pid));
    }
  }

  std::vector<std::string> api_headers(bool json_body) const {
    std::vector<std::string> lines = {host_line(port_), "X-Quillon-Token: " + token_};
    if (json_body) lines.push_back("Content-Type: application/json");
    return lines;
  }
  std::string get_request(const std::string& path) const {
    return build_request("GET", path, api_headers(false));
  }
  std::string post_request(const std::string& path, const std::string& json = "{}") const {
    return build_request("POST", path, api_headers(true), json);
  }

  // One request on a connection of its own.
  std::optional<RawResponse> send(const std::string& bytes,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    RawHttpClient client(port_, timeout);
    return client.request(bytes);
  }
  std::optional<RawResponse> post(const std::string& path, const std::string& json = "{}") const {
    return send(post_request(path, json));
  }

  // The state document, parsed with its key order kept; a discarded value
  // when the request fails.
  nlohmann::ordered_json state() const {
    auto r = send(get_request("/api/state"));
    if (!r.has_value() || r->status != 200) return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    return nlohmann::ordered_json::parse(r->body, nullptr, false);
  }
  std::string state_text() const {
    auto r = send(get_request("/api/state"));
    return r.has_value() ? r->body : std::string();
  }

 private:
  fs::path root_;
  std::optional<platform::ChildProcess> child_;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace quillon::testing
