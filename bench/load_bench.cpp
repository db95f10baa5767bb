// Load benchmark for the loopback server: many keep-alive connections share
// a fixed number of GET requests; prints requests per second, latency
// percentiles and the error count. Talks only to 127.0.0.1, stops by itself
// (every request counted, and a watchdog ends a run that stalls).
//
//   quillon_load_bench --port P [--path /api/state] [--connections 200]
//                      [--requests 10000] [--accept 200,501] [--threads N]
//                      [--deadline-seconds 120]
//
// For a path under /api the token is read from the page at "/" first.
// Exit code: 0 when every request got an accepted status, 1 otherwise.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// With this token an awaited call hands back its error code in a tuple instead of throwing. An
// exception would end a connection's coroutine before it raised `done`, and the run would then
// last until the watchdog.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

namespace {

// Defaults stand for every option left out, except that port 0 means no port was given, which
// parse_options refuses.
struct Options {
  unsigned short port = 0;
  std::string path = "/api/state";
  int connections = 200;
  int requests = 10000;
  std::set<int> accept = {200};
  // hardware_concurrency may return 0 when the count is unknown, so the lower bound keeps one
  // thread: 8 gives 4, while 1 and 0 both give 1.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 2);
  int deadline_seconds = 120;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    std::string value = argv[i + 1];
    if (key == "--port") {
      o.port = static_cast<unsigned short>(std::stoi(value));
    } else if (key == "--path") {
      o.path = value;
    } else if (key == "--connections") {
      o.connections = std::stoi(value);
    } else if (key == "--requests") {
      o.requests = std::stoi(value);
    } else if (key == "--threads") {
      o.threads = static_cast<unsigned>(std::stoi(value));
    } else if (key == "--deadline-seconds") {
      o.deadline_seconds = std::stoi(value);
    } else if (key == "--accept") {
      // The given list replaces the default rather than adding to it: "501" alone makes a 200 an
      // error, "200,501" accepts both.
      o.accept.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');) o.accept.insert(std::stoi(item));
    } else {
      return std::nullopt;
    }
  }
  // At least one connection and one thread are needed for the run to make progress; main relies on
  // these bounds without checking them again.
  if (o.port == 0 || o.connections < 1 || o.requests < 1 || o.threads < 1) return std::nullopt;
  return o;
}

tcp::endpoint loopback(unsigned short port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

std::string host_line(unsigned short port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// The token from the page, read with one blocking request.
std::optional<std::string> fetch_token(unsigned short port) {
  try {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(loopback(port));
    // "Connection: close" asks the server to close after the answer, and that close is what ends
    // the read below, which looks at no length.
    std::string request = "GET / HTTP/1.1\r\n" + host_line(port) + "Connection: close\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string reply;
    boost::system::error_code ec;
    // Without a completion condition this reads until an error, and end of file is the normal one.
    // Taking it in `ec` keeps it from being thrown, and `reply` holds whatever arrived.
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    std::smatch m;
    static const std::regex token_re("__QUILLON_TOKEN__ = \"([A-Za-z0-9]{32})\"");
    if (std::regex_search(reply, m, token_re)) return m[1].str();
  } catch (const std::exception& e) {
    std::cerr << "fetching the page failed: " << e.what() << "\n";
  }
  return std::nullopt;
}

// State common to all connections, owned by main and outliving them. `options` and `request` are
// set before the first coroutine runs and only read afterwards; the counters are atomic, and the
// two vectors are changed under `mutex`.
struct Shared {
  const Options* options = nullptr;
  std::string request;
  // Drops below zero at the end of a run, as each connection subtracts once more to learn that
  // nothing is left.
  std::atomic<int> remaining{0};
  std::atomic<int> errors{0};
  std::atomic<int> done{0};
  std::mutex mutex;
  std::vector<double> latencies_ms;
  std::vector<std::string> first_errors;

  // Counts every error but keeps the text of the first five only, so a server that refuses
  // everything does not fill memory or the report.
  void error(const std::string& what) {
    ++errors;
    std::lock_guard g(mutex);
    if (first_errors.size() < 5) first_errors.push_back(what);
  }
};

// One keep-alive connection taking requests from the shared count until none
// is left. A broken connection is counted as an error and opened again.
asio::awaitable<void> connection(Shared& shared) {
  auto executor = co_await asio::this_coro::executor;
  // Latencies stay local until the connection ends, so the threads do not contend for the lock on
  // every request.
  std::vector<double> mine;
  // Empty means a connection must be opened before the next request; each failure path resets it.
  std::optional<tcp::socket> socket;
  std::string buffer;
  // fetch_sub returns the value before the subtraction: with 1 left, two connections see 1 and 0,
  // and only the first sends. A request that then fails is not handed back, so the run ends even
  // against a server that never answers properly.
  while (shared.remaining.fetch_sub(1) > 0) {
    if (!socket) {
      socket.emplace(executor);
      auto [ec] = co_await socket->async_connect(loopback(shared.options->port), nothrow);
      if (ec) {
        shared.error("connect: " + ec.message());
        socket.reset();
        continue;
      }
      // Turns off Nagle's algorithm, so a small request is not held back to be merged with later
      // data.
      socket->set_option(tcp::no_delay(true));
      // Bytes left from a broken connection would otherwise be taken for the start of the next
      // answer.
      buffer.clear();
    }
    // The clock starts after any connect, so the latency covers sending the request and reading
    // the whole answer only.
    auto start = Clock::now();
    auto [wec, wn] = co_await asio::async_write(*socket, asio::buffer(shared.request), nothrow);
    (void)wn;
    if (wec) {
      shared.error("write: " + wec.message());
      socket.reset();
      continue;
    }
    // `header_end` counts the bytes up to and including the blank line. The read may fetch more
    // than that, so part or all of the body can already be in `buffer`.
    auto [rec, header_end] =
        co_await asio::async_read_until(*socket, asio::dynamic_buffer(buffer), "\r\n\r\n", nothrow);
    if (rec) {
      shared.error("read: " + rec.message());
      socket.reset();
      continue;
    }
    // In "HTTP/1.1 200 OK" the first 9 characters are the version and a space; atoi reads 200 and
    // stops at the next space.
    int status = buffer.size() > 12 ? std::atoi(buffer.c_str() + 9) : 0;
    std::size_t length = 0;
    {
      // Header names ignore case, so a lower-case copy is searched. The leading line break ties
      // the match to the start of a line, and 17 is the length of the searched text: 2 for the
      // break, 14 for the name, 1 for the colon. Without the header the body counts as empty.
      std::string head = buffer.substr(0, header_end);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto at = head.find("\r\ncontent-length:");
      if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }
    std::size_t total = header_end + length;
    // With a 120-byte header and a 500-byte body the total is 620; if 400 bytes are already here,
    // exactly 220 more are read. Asking for more would wait on a connection the server keeps open.
    if (buffer.size() < total) {
      auto [bec, bn] = co_await asio::async_read(*socket, asio::dynamic_buffer(buffer),
                                                 asio::transfer_exactly(total - buffer.size()), nothrow);
      (void)bn;
      if (bec) {
        shared.error("body: " + bec.message());
        socket.reset();
        continue;
      }
    }
    buffer.erase(0, total);
    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // An unaccepted status counts as an error, yet its latency is kept and the connection goes on,
    // since the answer was read in full.
    if (!shared.options->accept.count(status)) shared.error("status " + std::to_string(status));
  }
  // `done` is raised after the merge, so once it equals the number of connections all their
  // latencies are in the shared list.
  std::lock_guard g(shared.mutex);
  shared.latencies_ms.insert(shared.latencies_ms.end(), mine.begin(), mine.end());
  ++shared.done;
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << "usage: quillon_load_bench --port P [--path /api/state] [--connections 200] "
                 "[--requests 10000] [--accept 200,501] [--threads N] [--deadline-seconds 120]\n";
    return 2;
  }
  Shared shared;
  shared.options = &*options;
  shared.remaining = options->requests;
  shared.request = "GET " + options->path + " HTTP/1.1\r\n" + host_line(options->port);
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  if (options->path.rfind("/api/", 0) == 0) {
    auto token = fetch_token(options->port);
    if (!token) {
      std::cerr << "no token found in the page at /\n";
      return 1;
    }
    shared.request += "X-Quillon-Token: " + *token + "\r\n";
  }
  // The blank line ends the headers, so it has to come after the optional token line.
  shared.request += "\r\n";

  asio::io_context io(static_cast<int>(options->threads));
  for (int i = 0; i < options->connections; ++i) asio::co_spawn(io, connection(shared), asio::detached);

  // The watchdog ends a run that stalls; whatever did not finish counts as failed.
  bool timed_out = false;
  asio::steady_timer watchdog(io, std::chrono::seconds(options->deadline_seconds));
  // Cancelling the timer also runs this handler, but with an error code, so a run that finished in
  // time is not marked as timed out.
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (!ec) {
      timed_out = true;
      io.stop();
    }
  });
  asio::steady_timer poll(io);
  // A pending watchdog would keep io.run() busy until the deadline. This check looks every 5 ms
  // whether all connections are done, then cancels it and does not re-arm itself, which leaves the
  // context without work and lets every run() return.
  std::function<void()> check = [&] {
    if (shared.done.load() == options->connections) {
      watchdog.cancel();
      return;
    }
    poll.expires_after(std::chrono::milliseconds(5));
    poll.async_wait([&](boost::system::error_code) { check(); });
  };
  check();

  auto start = Clock::now();
  std::vector<std::thread> threads;
  // Counting starts at 1 because the main thread runs the context too.
  for (unsigned i = 1; i < options->threads; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> latencies;
  {
    std::lock_guard g(shared.mutex);
    latencies = shared.latencies_ms;
  }
  std::sort(latencies.begin(), latencies.end());
  int completed = static_cast<int>(latencies.size());
  int errors = shared.errors.load() + (timed_out ? options->requests - completed : 0);

  std::printf("path: %s\n", options->path.c_str());
  std::printf("connections: %d  requests: %d  completed: %d  threads: %u\n", options->connections,
              options->requests, completed, options->threads);
  std::printf("seconds: %.3f  requests/s: %.0f\n", seconds, completed / seconds);
  std::printf("latency ms: p50 %.3f  p99 %.3f  max %.3f\n", percentile(latencies, 0.50),
              percentile(latencies, 0.99), latencies.empty() ? 0.0 : latencies.back());
  std::printf("errors: %d%s\n", errors, timed_out ? " (run stopped by the deadline)" : "");
  for (const auto& e : shared.first_errors) std::printf("  first errors: %s\n", e.c_str());
  return errors == 0 ? 0 : 1;
}
