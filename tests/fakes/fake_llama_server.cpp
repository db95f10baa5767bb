// fake_llama_server: a stand-in for llama.cpp's llama-server in tests.
//
// Tests install it as <data>/engine/llama-server (a symbolic link or a copy)
// and start it through the engine, which runs it with the working folder
// <data>/engine. It takes the real server's command line:
//   --model P [--ple P --lazy-mode on] --host H --port N -c N -t N -ngl N
//   -fa on --cache-type-k T --cache-type-v T
// and behaves as the file fake_llama.json in its working folder says (read
// once at start; the "completion" member is read again for every request).
// Every member is optional:
//   "log_lines":      [text...]   printed to standard output at start
//                                 (default: three lines naming the fake)
//   "ignore_sigterm": bool        SIGTERM is ignored (also by its children)
//   "children":       N           starts N children that sleep 1000 s (the fake
//                                 itself, with --sleep-child) in its own
//                                 process group right after its log lines,
//                                 before an early exit and before it serves
//   "exit_early":     {"code": N, "when": "always" | "gpu", "lines": [text...]}
//                                 prints the lines to standard error and exits
//                                 with the code before it listens; "gpu":
//                                 only when the -ngl value is not 0
//   "bind_delay_ms":  N           waits before it listens (connections refused)
//   "health":         {"mode": "ok" | "never" | "empty" | "custom",
//                      "unavailable_ms": N, "status": N, "body": text}
//                     ok:     503 with the real "Loading model" body for
//                             unavailable_ms after start, then 200 {"status":"ok"}
//                     never:  always that 503
//                     empty:  200 with an empty body
//                     custom: the given status and body
//                     cut:    200 announcing 50 bytes of body, then the
//                             connection closes after 10
//   "completion":     {"status": N, "hold_ms": N, "cut": bool,
//                      "chunks": [{"text": text, "delay_ms": N}...]}
//                     (a chunk may give "hex" in place of "text": its bytes
//                     as hexadecimal, for bytes that are not UTF-8 alone)
//                     POST /completion answers `status` (200 by default) with
//                     a chunked text/event-stream; after hold_ms it writes each
//                     chunk (as one HTTP chunk) after its delay; "cut" closes
//                     the connection after the chunks without ending the body.
//                     A status other than 200 gets a small JSON error body.
//                     "error": text (or true for the real server's text)
//                     ends the body after the chunks with the in-stream
//                     error line a real server sends when a generation fails
//                     after its 200: data: {"error":{"code":500,"message":
//                     text,"type":"server_error"}}, and no stop event.
//                     A chunk with "repeat": N is its text N times over.
//                     A chunk with "stamp": true has every "@NOW_US@" in its
//                     text replaced, as it is written, by the steady clock's
//                     time in microseconds (CLOCK_MONOTONIC, shared by every
//                     process of the machine), for latency benchmarks.
//   "exit_lines":     [text...]   printed by GET /exit/<code> before the fake
//                                 exits with <code> (after answering 200)
//   "completions":    [completion...]
//                                 a script of replies: the n-th /completion
//                                 request since the start (from 0) is answered
//                                 as "completions"[n] says, in the form of
//                                 "completion"; requests past its end get
//                                 "completion"
//   "openai":         {"pieces": [text...], "delay_ms": N, "hold_ms": N}
//                     POST /v1/chat/completions and /v1/completions answer
//                     with these pieces (default "Hello", " from", " the",
//                     " fake"): with "stream": true in the body as OpenAI
//                     chunk events ("data: {...}"), each after delay_ms
//                     (after hold_ms first), then a last chunk with
//                     "finish_reason":"stop" and "data: [DONE]"; otherwise one
//                     JSON object holding the joined text. "@NOW_US@" in a
//                     piece is stamped as in "completion". GET /v1/models
//                     lists the --model file's name.
//
// It records, in its working folder:
//   fake_starts.jsonl   one line per start: {"args":[...],"pid":N}
//   fake_children.txt   the pid of each child it started, one per line
//   fake_request.json   the body of the last /completion request
//   fake_requests.jsonl the body of every /completion request, one per line
//   fake_openai.jsonl   one line per /v1 request as it ends: {"path",
//                       "authorization" (null when absent), "body",
//                       "outcome": "done" | "client_gone"}
//
// Started under the name rpc-server (a link or copy of that name), it stands
// in for llama.cpp's rpc-server instead: it takes `-H host -p port`, records
// {"args":[...],"pid":N} in fake_rpc_starts.jsonl of its working folder,
// prints its endpoint, then accepts connections on host:port and closes each
// at once. A port it cannot bind (one in use) makes it print the reason to
// standard error and exit with code 1, as the real one does. An "exit_early"
// member of fake_llama.json makes it print only its lines, to standard error,
// and exit with its code ("when" is not read).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/shared_library.h"
#include "platform/system.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kConfigFile = "fake_llama.json";
constexpr const char* kLoadingBody =
    R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})";

constexpr const char* kInStreamErrorMessage =
    "The model produced output that does not match the expected Content-only format";

std::mutex g_out_mutex;

void print_line(int fd, const std::string& text) {
  std::lock_guard g(g_out_mutex);
  std::FILE* out = fd == 2 ? stderr : stdout;
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

Json read_config() {
  std::ifstream in(kConfigFile, std::ios::binary);
  if (!in) return Json::object();
  std::stringstream text;
  text << in.rdbuf();
  Json value = Json::parse(text.str(), nullptr, false);
  return value.is_object() ? value : Json::object();
}

void append_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> lines_of(const Json& config, const char* key) {
  std::vector<std::string> out;
  auto it = config.find(key);
  if (it == config.end() || !it->is_array()) return out;
  for (const auto& line : *it) {
    if (line.is_string()) out.push_back(line.get<std::string>());
  }
  return out;
}

void sleep_ms(long long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

struct Fake {
  Json config;
  Clock::time_point started = Clock::now();
};

http::response<http::string_body> simple_reply(unsigned version, http::status status,
                                               std::string body, const char* type) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

http::response<http::string_body> health_reply(const Fake& fake, unsigned version) {
  const Json health = fake.config.value("health", Json::object());
  const std::string mode = health.value("mode", "ok");
  if (mode == "never") {
    return simple_reply(version, http::status::service_unavailable, kLoadingBody, "application/json");
  }
  if (mode == "empty") return simple_reply(version, http::status::ok, "", "application/json");
  if (mode == "custom") {
    return simple_reply(version, static_cast<http::status>(health.value("status", 200)),
                        health.value("body", ""), "application/json");
  }
  const auto unavailable = std::chrono::milliseconds(health.value("unavailable_ms", 0LL));
  if (Clock::now() - fake.started < unavailable) {
    return simple_reply(version, http::status::service_unavailable, kLoadingBody, "application/json");
  }
  return simple_reply(version, http::status::ok, R"({"status":"ok"})", "application/json");
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// The chunk's text with each "@NOW_US@" replaced by the steady clock now.
std::string stamped(std::string text) {
  static const std::string kMark = "@NOW_US@";
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      Clock::now().time_since_epoch());
  const std::string value = std::to_string(now.count());
  for (auto at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at + value.size())) {
    text.replace(at, kMark.size(), value);
  }
  return text;
}

// The head of a 200 chunked text/event-stream reply.
void write_event_stream_head(tcp::socket& socket, unsigned version, beast::error_code& ec) {
  http::response<http::empty_body> res{http::status::ok, version};
  res.set(http::field::content_type, "text/event-stream");
  res.chunked(true);
  http::response_serializer<http::empty_body> serializer{res};
  http::write_header(socket, serializer, ec);
}

// The reply for the next /completion request: its entry of the script
// "completions" while there is one, else "completion". Every request body is
// kept, one line each (the bodies are compact JSON).
Json next_completion(const std::string& body) {
  static std::mutex mutex;
  static std::size_t served = 0;
  std::lock_guard g(mutex);
  append_file("fake_requests.jsonl", body + "\n");
  const Json config = read_config();
  const Json script = config.value("completions", Json::array());
  const std::size_t n = served++;
  if (script.is_array() && n < script.size() && script[n].is_object()) return script[n];
  return config.value("completion", Json::object());
}

// Streams the scripted completion. False when the connection is to be closed.
bool serve_completion(tcp::socket& socket, const http::request<http::string_body>& req) {
  write_file("fake_request.json", req.body());
  const Json completion = next_completion(req.body());
  const unsigned status = completion.value("status", 200U);
  beast::error_code ec;
  if (status != 200) {
    auto res = simple_reply(req.version(), static_cast<http::status>(status),
                            R"({"error":{"message":"scripted failure"}})", "application/json");
    http::write(socket, res, ec);
    return !ec;
  }
  write_event_stream_head(socket, req.version(), ec);
  if (ec) return false;
  sleep_ms(completion.value("hold_ms", 0LL));
  for (const auto& chunk : completion.value("chunks", Json::array())) {
    sleep_ms(chunk.value("delay_ms", 0LL));
    std::string text = chunk.contains("hex") ? from_hex(chunk.value("hex", ""))
                                             : chunk.value("text", "");
    if (chunk.value("stamp", false)) text = stamped(std::move(text));
    if (const long long repeat = chunk.value("repeat", 1LL); repeat > 1) {
      std::string once = std::move(text);
      text.clear();
      text.reserve(once.size() * static_cast<std::size_t>(repeat));
      for (long long i = 0; i < repeat; ++i) text += once;
    }
    asio::write(socket, http::make_chunk(asio::buffer(text)), ec);
    if (ec) return false;
  }
  if (auto error = completion.find("error"); error != completion.end() && !error->is_null() &&
                                             !(error->is_boolean() && !error->get<bool>())) {
    const std::string message =
        error->is_string() ? error->get<std::string>() : std::string(kInStreamErrorMessage);
    const std::string line =
        "data: " +
        Json{{"error", {{"code", 500}, {"message", message}, {"type", "server_error"}}}}.dump() +
        "\n\n";
    asio::write(socket, http::make_chunk(asio::buffer(line)), ec);
    if (ec) return false;
  }
  if (completion.value("cut", false)) {
    socket.shutdown(tcp::socket::shutdown_both, ec);
    return false;
  }
  asio::write(socket, http::make_chunk_last(), ec);
  return !ec;
}

// ---- OpenAI-compatible routes (/v1/...) ----

std::vector<std::string> g_args;

std::string arg_after(const std::string& name) {
  for (std::size_t i = 0; i + 1 < g_args.size(); ++i) {
    if (g_args[i] == name) return g_args[i + 1];
  }
  return "";
}

void record_openai(const http::request<http::string_body>& req, const char* outcome) {
  static std::mutex mutex;
  std::lock_guard g(mutex);
  auto auth = req.find(http::field::authorization);
  Json line{{"path", std::string(req.target())},
            {"authorization", auth == req.end() ? Json(nullptr) : Json(std::string(auth->value()))},
            {"body", req.body()},
            {"outcome", outcome}};
  append_file("fake_openai.jsonl", line.dump() + "\n");
}

Json openai_choice(bool chat, bool stream, const std::string& text, bool last) {
  Json choice{{"index", 0}, {"finish_reason", last ? Json("stop") : Json(nullptr)}};
  if (!chat) {
    choice["text"] = text;
    choice["logprobs"] = nullptr;
  } else if (stream) {
    choice["delta"] = last ? Json::object() : Json{{"content", text}};
  } else {
    choice["message"] = {{"role", "assistant"}, {"content", text}};
  }
  return choice;
}

Json openai_object(bool chat, bool stream, Json choice) {
  return Json{{"id", chat ? "chatcmpl-fake" : "cmpl-fake"},
              {"object", chat ? (stream ? "chat.completion.chunk" : "chat.completion") : "text_completion"},
              {"created", 0},
              {"model", "fake"},
              {"choices", Json::array({std::move(choice)})}};
}

// False when the connection is to be closed.
bool serve_openai_completion(tcp::socket& socket, const http::request<http::string_body>& req) {
  const bool chat = req.target() == "/v1/chat/completions";
  const Json body = Json::parse(req.body(), nullptr, false);
  const bool stream = body.is_object() && body.value("stream", false);
  const Json options = read_config().value("openai", Json::object());
  std::vector<std::string> pieces = lines_of(options, "pieces");
  if (!options.contains("pieces")) pieces = {"Hello", " from", " the", " fake"};
  beast::error_code ec;
  if (!stream) {
    std::string text;
    for (const auto& piece : pieces) text += stamped(piece);
    Json reply = openai_object(chat, false, openai_choice(chat, false, text, true));
    reply["usage"] = {{"prompt_tokens", 1}, {"completion_tokens", pieces.size()}, {"total_tokens", pieces.size() + 1}};
    auto res = simple_reply(req.version(), http::status::ok, reply.dump(), "application/json; charset=utf-8");
    http::write(socket, res, ec);
    record_openai(req, ec ? "client_gone" : "done");
    return !ec;
  }
  write_event_stream_head(socket, req.version(), ec);
  sleep_ms(options.value("hold_ms", 0LL));
  const long long delay = options.value("delay_ms", 0LL);
  auto send = [&](const std::string& event) {
    if (ec) return;
    asio::write(socket, http::make_chunk(asio::buffer(event)), ec);
  };
  for (const auto& piece : pieces) {
    sleep_ms(delay);
    send("data: " + openai_object(chat, true, openai_choice(chat, true, stamped(piece), false)).dump() + "\n\n");
    if (ec) break;
  }
  send("data: " + openai_object(chat, true, openai_choice(chat, true, "", true)).dump() + "\n\n");
  send("data: [DONE]\n\n");
  if (!ec) asio::write(socket, http::make_chunk_last(), ec);
  record_openai(req, ec ? "client_gone" : "done");
  return !ec;
}

http::response<http::string_body> openai_models(unsigned version) {
  std::string model = arg_after("--model");
  if (auto slash = model.rfind('/'); slash != std::string::npos) model = model.substr(slash + 1);
  const Json list{{"object", "list"},
                  {"data", Json::array({Json{{"id", model}, {"object", "model"}, {"owned_by", "llamacpp"}}})}};
  return simple_reply(version, http::status::ok, list.dump(), "application/json; charset=utf-8");
}

// ---- end of the OpenAI-compatible routes ----

void serve_connection(tcp::socket socket, const Fake& fake) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    const std::string target(req.target());
    if (req.method() == http::verb::get && target == "/health") {
      if (fake.config.value("health", Json::object()).value("mode", "") == "cut") {
        // A 200 whose body ends before its announced length.
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n"
            "{\"status\":";
        asio::write(socket, asio::buffer(head), ec);
        socket.shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
      auto res = health_reply(fake, req.version());
      http::write(socket, res, ec);
    } else if (req.method() == http::verb::post && target == "/completion") {
      if (!serve_completion(socket, req)) return;
    } else if (req.method() == http::verb::post &&
               (target == "/v1/chat/completions" || target == "/v1/completions")) {
      if (!serve_openai_completion(socket, req)) return;
    } else if (req.method() == http::verb::get && target == "/v1/models") {
      auto res = openai_models(req.version());
      http::write(socket, res, ec);
    } else if (req.method() == http::verb::get && target.rfind("/exit/", 0) == 0) {
      const int code = std::atoi(target.c_str() + 6);
      auto res = simple_reply(req.version(), http::status::ok, "bye", "text/plain");
      res.keep_alive(false);
      http::write(socket, res, ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
      for (const auto& line : lines_of(fake.config, "exit_lines")) print_line(2, line);
      std::_Exit(code);
    } else {
      auto res = simple_reply(req.version(), http::status::not_found,
                              R"({"error":{"message":"File Not Found"}})", "application/json");
      http::write(socket, res, ec);
    }
    if (ec || !req.keep_alive()) return;
  }
}

std::string arg_value(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return "";
}

// The rpc-server stand-in (see the top of this file).
int run_rpc_server(const std::vector<std::string>& args) {
  append_file("fake_rpc_starts.jsonl",
              Json{{"args", args}, {"pid", static_cast<long long>(quillon::platform::current_process_id())}}.dump() + "\n");
  const std::string host = arg_value(args, "-H").empty() ? "127.0.0.1" : arg_value(args, "-H");
  const std::string port_text = arg_value(args, "-p").empty() ? "50052" : arg_value(args, "-p");
  const Json config = read_config();
  if (auto early = config.find("exit_early"); early != config.end() && early->is_object()) {
    for (const auto& line : lines_of(*early, "lines")) print_line(2, line);
    std::_Exit(early->value("code", 1));
  }
  print_line(1, "fake rpc-server: endpoint " + host + ":" + port_text);
  asio::io_context io;
  beast::error_code ec;
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::make_address(host, ec),
                               static_cast<unsigned short>(std::atoi(port_text.c_str())));
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    print_line(2, "fake rpc-server: failed to create server socket: " + ec.message());
    return 1;
  }
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (!ec) socket.close(ec);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // As UTF-8 (on Windows argv is in the ANSI code page), without the program.
  std::vector<std::string> args = quillon::platform::program_arguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  // Started under the name rpc-server (rpc-server.exe on Windows): the RPC worker.
  if (std::filesystem::path(argv[0]).stem() == "rpc-server") return run_rpc_server(args);
  if (!args.empty() && args[0] == "--sleep-child") {
    if (args.size() > 1 && args[1] == "--ignore-sigterm") std::signal(SIGTERM, SIG_IGN);
    std::this_thread::sleep_for(std::chrono::seconds(1000));
    return 0;
  }
  Fake fake;
  fake.config = read_config();
  g_args = args;

  append_file("fake_starts.jsonl",
              Json{{"args", args}, {"pid", static_cast<long long>(quillon::platform::current_process_id())}}.dump() + "\n");

  if (fake.config.value("ignore_sigterm", false)) std::signal(SIGTERM, SIG_IGN);

  const auto log_lines = fake.config.contains("log_lines")
                             ? lines_of(fake.config, "log_lines")
                             : std::vector<std::string>{"fake llama-server: build 0 (fake)",
                                                        "fake llama-server: model " +
                                                            arg_value(args, "--model"),
                                                        "fake llama-server: -ngl " +
                                                            arg_value(args, "-ngl")};
  for (const auto& line : log_lines) print_line(1, line);

  const int children = fake.config.value("children", 0);
  const auto self = quillon::platform::executable_path();
  for (int i = 0; self.has_value() && i < children; ++i) {
    // In this process's group (its job on Windows), outliving the fake.
    quillon::platform::SpawnOptions options;
    options.program = *self;
    options.args = {"--sleep-child"};
    if (fake.config.value("ignore_sigterm", false)) options.args.push_back("--ignore-sigterm");
    options.null_stdin = true;
    options.own_process_group = false;
    options.kill_on_drop = false;
    auto child = quillon::platform::ChildProcess::spawn(options);
    if (!child.has_value()) continue;
    append_file("fake_children.txt", std::to_string(child->pid()) + "\n");
    child->detach();
  }

  if (auto early = fake.config.find("exit_early"); early != fake.config.end() && early->is_object()) {
    const std::string when = early->value("when", "always");
    const std::string ngl = arg_value(args, "-ngl");
    if (when == "always" || (when == "gpu" && ngl != "0")) {
      for (const auto& line : lines_of(*early, "lines")) print_line(2, line);
      std::_Exit(early->value("code", 1));
    }
  }

  sleep_ms(fake.config.value("bind_delay_ms", 0LL));

  const std::string host = arg_value(args, "--host").empty() ? "127.0.0.1" : arg_value(args, "--host");
  const int port = std::atoi(arg_value(args, "--port").c_str());
  asio::io_context io;
  beast::error_code ec;
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::make_address(host, ec), static_cast<unsigned short>(port));
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    print_line(2, "fake llama-server: cannot listen: " + ec.message());
    return 1;
  }
  print_line(1, "main: server is listening on http://" + host + ":" + std::to_string(port));

  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::thread(serve_connection, std::move(socket), std::cref(fake)).detach();
  }
}
