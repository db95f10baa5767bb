// Chat stream benchmark: how long a piece takes from leaving the inference
// server to reaching the page as an event, and what the program adds per
// piece. Starts the program in --serve-only mode with a throw-away data
// folder and the fake inference server as its engine, loads a tiny model
// file, and streams a scripted answer of N pieces twice: through the
// program's /api/chat/stream, and straight from the fake's /completion for
// the baseline. The fake stamps every piece with the steady clock
// (CLOCK_MONOTONIC, the same in every process) as it writes it; the reader
// takes the clock when the event has arrived.
//
//   quillon_chat_bench --program P --fake F [--pieces 2000] [--delay-ms 1]
//
// --delay-ms 0 sends the pieces back to back (throughput); a positive delay
// paces them (latency of each piece on its own). Loopback only; every read
// has a deadline. Exit code 0 when both runs saw every piece.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "platform/child_process.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(60);

long long now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A blocking loopback connection whose every read gives up after the deadline.
class Connection {
 public:
  explicit Connection(unsigned short port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    socket_.set_option(tcp::no_delay(true));
    timeval tv{static_cast<time_t>(kDeadline.count()), 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // Reads the status line and headers; the status.
  int read_head() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
    const int status = std::atoi(buffer_.c_str() + 9);
    chunked_ = buffer_.substr(0, end).find("chunked") != std::string::npos;
    std::smatch m;
    const std::string head = buffer_.substr(0, end);
    static const std::regex length_re("[Cc]ontent-[Ll]ength: *([0-9]+)");
    length_ = std::regex_search(head, m, length_re) ? std::stoul(m[1]) : 0;
    buffer_.erase(0, end + 4);
    return status;
  }

  // The next piece of a chunked body; nullopt at its end.
  std::optional<std::string> read_chunk() {
    std::size_t line;
    while ((line = buffer_.find("\r\n")) == std::string::npos) fill();
    const std::size_t size = std::stoul(buffer_.substr(0, line), nullptr, 16);
    while (buffer_.size() < line + 2 + size + 2) fill();
    std::string data = buffer_.substr(line + 2, size);
    buffer_.erase(0, line + 2 + size + 2);
    if (size == 0) return std::nullopt;
    return data;
  }

  // A whole body of either framing.
  std::string read_body() {
    if (!chunked_) {
      while (buffer_.size() < length_) fill();
      std::string body = buffer_.substr(0, length_);
      buffer_.erase(0, length_);
      return body;
    }
    std::string body;
    while (auto chunk = read_chunk()) body += *chunk;
    return body;
  }

 private:
  void fill() {
    char data[64 * 1024];
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(data), ec);
    if (ec) throw std::runtime_error("read failed: " + ec.message());
    buffer_.append(data, n);
  }

  asio::io_context io_;
  tcp::socket socket_;
  std::string buffer_;
  bool chunked_ = false;
  std::size_t length_ = 0;
};

std::string request(const std::string& method, const std::string& target, unsigned short port,
                    const std::string& token, const std::string& body) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!token.empty()) out += "X-Quillon-Token: " + token + "\r\n";
  if (!body.empty()) {
    out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return out + "\r\n" + body;
}

// The newest stamp in a text that ends with "<stamp> " pieces, as the
// accumulated answer or one raw piece does; -1 when there is none.
long long last_stamp(const std::string& text, std::size_t end) {
  while (end > 0 && text[end - 1] == ' ') --end;
  std::size_t start = end;
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  if (start == end) return -1;
  return std::stoll(text.substr(start, end - start));
}

struct Run {
  std::vector<double> latency_us;  // one per piece
  double seconds = 0.0;            // first piece to last
};

// Reads an event-stream body: for every "data:" line whose value ends at
// `marker`, the stamp just before it is the newest piece of that event.
Run read_events(Connection& c, const std::string& marker, std::size_t pieces) {
  Run run;
  std::string pending;
  long long first_arrival = 0;
  long long last_arrival = 0;
  while (run.latency_us.size() < pieces) {
    auto chunk = c.read_chunk();
    if (!chunk) break;
    const long long arrived = now_us();
    pending += *chunk;
    std::size_t line_end;
    while ((line_end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, line_end);
      pending.erase(0, line_end + 1);
      if (line.rfind("data: ", 0) != 0) continue;
      const auto at = line.find(marker);
      if (at == std::string::npos) continue;
      const long long stamp = last_stamp(line, at);
      if (stamp < 0) continue;
      if (first_arrival == 0) first_arrival = arrived;
      last_arrival = arrived;
      run.latency_us.push_back(static_cast<double>(arrived - stamp));
    }
  }
  run.seconds = static_cast<double>(last_arrival - first_arrival) / 1e6;
  return run;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void print_run(const char* name, const Run& run, std::size_t pieces) {
  std::printf("%-9s pieces %zu/%zu  latency us: p50 %.0f  p99 %.0f  max %.0f  first-to-last %.3f s\n", name,
              run.latency_us.size(), pieces, percentile(run.latency_us, 0.5), percentile(run.latency_us, 0.99),
              percentile(run.latency_us, 1.0), run.seconds);
}

struct Options {
  std::string program;
  std::string fake;
  std::size_t pieces = 2000;
  int delay_ms = 1;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--program") {
      o.program = value;
    } else if (key == "--fake") {
      o.fake = value;
    } else if (key == "--pieces") {
      o.pieces = std::stoul(value);
    } else if (key == "--delay-ms") {
      o.delay_ms = std::stoi(value);
    } else {
      return std::nullopt;
    }
  }
  if (o.program.empty() || o.fake.empty() || o.pieces == 0) return std::nullopt;
  return o;
}

// Ends every inference server the fake ran as, whatever way the run ends.
struct FakeReaper {
  fs::path starts;
  ~FakeReaper() {
    std::istringstream in(read_file(starts));
    for (std::string line; std::getline(in, line);) {
      const Json record = Json::parse(line, nullptr, false);
      if (record.is_object() && record.contains("pid")) {
        quillon::platform::kill_process_tree(record["pid"].get<std::uint32_t>(), std::chrono::seconds(5));
      }
    }
  }
};

int bench(const Options& o, const fs::path& root) {
  const fs::path data = root / "QuillonDesktop";
  FakeReaper reaper{data / "engine" / "fake_starts.jsonl"};
  fs::create_directories(data / "engine");
  fs::create_symlink(fs::absolute(o.fake), data / "engine" / "llama-server");
  write_file(data / "models" / "tiny.gguf", "GGUF" + std::string(4092, '\0'));
  Json chunks = Json::array();
  for (std::size_t i = 0; i < o.pieces; ++i) {
    chunks.push_back({{"text", "data: {\"content\":\"@NOW_US@ \",\"stop\":false}\n\n"},
                      {"stamp", true},
                      {"delay_ms", o.delay_ms}});
  }
  chunks.push_back({{"text", "data: {\"content\":\"\",\"stop\":true,\"timings\":{\"predicted_per_second\":1}}\n\n"}});
  write_file(data / "engine" / "fake_llama.json", Json{{"completion", {{"chunks", chunks}}}}.dump());

  auto out = quillon::platform::FileHandle::create_truncate(root / "stdout.txt");
  auto err = quillon::platform::FileHandle::create_truncate(root / "stderr.txt");
  if (!out.has_value() || !err.has_value()) return 1;
  ::setenv("LOCALAPPDATA", root.c_str(), 1);
  quillon::platform::SpawnOptions spawn;
  spawn.program = o.program;
  spawn.args = {"--serve-only", "--port", "0"};
  spawn.stdout_to = &out.value();
  spawn.stderr_to = &err.value();
  spawn.null_stdin = true;
  auto program = quillon::platform::ChildProcess::spawn(spawn);
  if (!program.has_value()) {
    std::cerr << "cannot start the program: " << program.error().message << "\n";
    return 1;
  }

  unsigned short port = 0;
  for (auto until = Clock::now() + kDeadline; port == 0 && Clock::now() < until;) {
    const std::string line = read_file(root / "stdout.txt");
    if (line.find('\n') != std::string::npos) {
      port = Json::parse(line.substr(0, line.find('\n'))).at("port").get<unsigned short>();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (port == 0) {
    std::cerr << "the program printed no line: " << read_file(root / "stderr.txt") << "\n";
    return 1;
  }
  std::string token;
  {
    Connection page(port);
    page.send(request("GET", "/", port, "", ""));
    page.read_head();
    std::smatch m;
    const std::string body = page.read_body();
    static const std::regex token_re("__QUILLON_TOKEN__ = \"([A-Za-z0-9]{32})\"");
    if (!std::regex_search(body, m, token_re)) return 1;
    token = m[1];
  }
  auto post = [&](const std::string& path, const std::string& body) {
    Connection c(port);
    c.send(request("POST", path, port, token, body));
    const int status = c.read_head();
    return std::make_pair(status, c.read_body());
  };

  int code = 0;
  {
    auto [status, body] = post("/api/models/load-local", R"({"filename":"tiny.gguf"})");
    if (status != 200) {
      std::cerr << "load failed: " << status << " " << body << "\n";
      code = 1;
    }
  }
  if (code == 0) {
    std::printf("pieces: %zu  delay between pieces: %d ms\n", o.pieces, o.delay_ms);
    // Baseline: the fake's own stream, read the same way.
    unsigned short fake_port = 0;
    {
      const std::string starts = read_file(data / "engine" / "fake_starts.jsonl");
      const Json args = Json::parse(starts.substr(0, starts.find('\n')))["args"];
      for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--port") fake_port = static_cast<unsigned short>(std::stoi(args[i + 1].get<std::string>()));
      }
    }
    Connection direct(fake_port);
    direct.send(request("POST", "/completion", fake_port, "", R"({"prompt":"Hi","stream":true})"));
    direct.read_head();
    const Run baseline = read_events(direct, "\",\"stop\"", o.pieces);

    Connection chat(port);
    chat.send(request("POST", "/api/chat/stream", port, token,
                      R"({"history":[{"role":"user","content":"Hi"}]})"));
    chat.read_head();
    const Run through = read_events(chat, "\",\"done\"", o.pieces);

    print_run("direct", baseline, o.pieces);
    print_run("program", through, o.pieces);
    const double added = percentile(through.latency_us, 0.5) - percentile(baseline.latency_us, 0.5);
    std::printf("added per piece (median latency difference): %.0f us\n", added);
    if (o.delay_ms == 0 && through.latency_us.size() > 1) {
      std::printf("added per piece (back to back, first-to-last difference / pieces): %.1f us\n",
                  (through.seconds - baseline.seconds) * 1e6 / static_cast<double>(o.pieces));
    }
    if (baseline.latency_us.size() != o.pieces || through.latency_us.size() != o.pieces) code = 1;
  }

  // Serve-only mode leaves the inference server running when it is killed:
  // stop it through the API first.
  (void)post("/api/models/unload", "{}");
  (void)program->kill();
  (void)program->wait_for(std::chrono::seconds(10));
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: quillon_chat_bench --program P --fake F [--pieces 2000] [--delay-ms 1]\n";
    return 2;
  }
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("quillon-chat-bench-" + std::to_string(rd()));
  fs::create_directories(root);
  int code = 1;
  try {
    code = bench(*options, root);
  } catch (const std::exception& e) {
    std::cerr << "benchmark failed: " << e.what() << "\n";
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return code;
}
