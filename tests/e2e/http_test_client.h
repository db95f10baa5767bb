#pragma once
// A raw-socket HTTP/1.1 client for tests: sends exactly the bytes it is
// given (duplicate headers, odd Host values, bytes no library would send)
// and reads replies with a deadline on every wait. Loopback only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace quillon::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct RawResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;      // chunked bodies decoded
  std::string wire_body; // the body bytes as received (chunk framing kept)

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (ascii_iequals(n, name)) return v;
    }
    return std::nullopt;
  }
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

// "METHOD target HTTP/1.1", then the header lines as given (each "Name:
// value" without line end), then Content-Length when `body` is not empty.
inline std::string build_request(std::string_view method, std::string_view target,
                                 const std::vector<std::string>& header_lines,
                                 std::string_view body = {}) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  for (const auto& line : header_lines) out.append(line).append("\r\n");
  if (!body.empty()) out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n");
  out.append(body);
  return out;
}

inline std::string host_line(std::uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port); }

class RawHttpClient {
 public:
  explicit RawHttpClient(std::uint16_t port,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20))
      : socket_(io_), timeout_(timeout) {
    bool done = false;
    boost::system::error_code result = asio::error::timed_out;
    socket_.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                          [&](boost::system::error_code ec) {
                            result = ec;
                            done = true;
                          });
    run_until(done);
    connected_ = done && !result;
  }

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    if (!connected_) return false;
    bool done = false;
    boost::system::error_code result = asio::error::timed_out;
    asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                      [&](boost::system::error_code ec, std::size_t) {
                        result = ec;
                        done = true;
                      });
    run_until(done);
    return done && !result;
  }

  // The status line and headers of the next reply, its body left unread
  // (for a streamed reply, read it with read_chunk). nullopt when the
  // connection ended, or the deadline passed, before the head was whole.
  std::optional<RawResponse> read_head() { return read_head(std::chrono::steady_clock::now() + timeout_); }

  // The data of the next chunk of a chunked body whose head read_head took:
  // "" for the last chunk, nullopt when the connection ended or the deadline
  // (counted from this call) passed first.
  std::optional<std::string> read_chunk() {
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    std::size_t line_end;
    while ((line_end = buffer_.find("\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    std::size_t size = std::stoul(buffer_.substr(0, line_end), nullptr, 16);
    std::size_t need = line_end + 2 + size + 2;
    while (buffer_.size() < need) {
      if (!fill(deadline)) return std::nullopt;
    }
    std::string data = buffer_.substr(line_end + 2, size);
    buffer_.erase(0, need);
    return data;
  }

  // Closes the connection at once, as a client that goes away.
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    connected_ = false;
  }

  // One reply (a 1xx interim reply counts as one). nullopt when the
  // connection ended, or the deadline passed, before the reply was whole.
  std::optional<RawResponse> read_response() {
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    auto head = read_head(deadline);
    if (!head.has_value()) return std::nullopt;
    RawResponse r = std::move(*head);
    if (r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
    auto te = r.header("transfer-encoding");
    if (te.has_value() && ascii_iequals(*te, "chunked")) {
      if (!read_chunked(r, deadline)) return std::nullopt;
      return r;
    }
    if (auto length = r.header("content-length")) {
      std::size_t n = std::stoul(*length);
      while (buffer_.size() < n) {
        if (!fill(deadline)) return std::nullopt;
      }
      r.body = buffer_.substr(0, n);
      r.wire_body = r.body;
      buffer_.erase(0, n);
      return r;
    }
    // No framing: the body runs to the end of the connection.
    while (fill(deadline)) {
    }
    if (!peer_closed_) return std::nullopt;
    r.body = std::move(buffer_);
    r.wire_body = r.body;
    buffer_.clear();
    return r;
  }

  // The reply after any 1xx interim replies.
  std::optional<RawResponse> read_final_response() {
    for (;;) {
      auto r = read_response();
      if (!r.has_value() || r->status / 100 != 1) return r;
    }
  }

  std::optional<RawResponse> request(std::string_view bytes) {
    if (!send(bytes)) return std::nullopt;
    return read_final_response();
  }

  // True when the peer closes the connection (any bytes before that are
  // dropped) within the deadline.
  bool wait_closed() {
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (fill(deadline)) buffer_.clear();
    return peer_closed_;
  }

  // Bytes received but not yet taken by a read.
  const std::string& pending() const { return buffer_; }

 private:
  std::optional<RawResponse> read_head(std::chrono::steady_clock::time_point deadline) {
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    RawResponse r;
    std::string_view head(buffer_.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    if (status_line.substr(0, 5) != "HTTP/" || status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(std::string(status_line.substr(9, 3)));
    r.reason = std::string(status_line.size() > 13 ? status_line.substr(13) : std::string_view());
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto end = head.find("\r\n", pos);
      if (end == std::string_view::npos) end = head.size();
      std::string_view line = head.substr(pos, end - pos);
      pos = end + 2;
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    buffer_.erase(0, head_end + 4);
    return r;
  }

  void run_until(bool& done, std::chrono::steady_clock::time_point deadline) {
    io_.restart();
    while (!done && std::chrono::steady_clock::now() < deadline) {
      io_.run_one_until(deadline);
    }
    if (!done) {
      // Out of time: cancel the operation and let its handler run.
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      io_.restart();
      while (!done) io_.run_one();
      done = false;
    }
  }
  void run_until(bool& done) { run_until(done, std::chrono::steady_clock::now() + timeout_); }

  // Reads more bytes into the buffer. False at the end of the connection, on
  // an error or when the deadline has passed.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (!connected_ || peer_closed_) return false;
    char chunk[16 * 1024];
    bool done = false;
    boost::system::error_code result;
    std::size_t got = 0;
    socket_.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
      result = ec;
      got = n;
      done = true;
    });
    run_until(done, deadline);
    if (!done) return false;
    if (result) {
      if (result == asio::error::eof || result == asio::error::connection_reset) peer_closed_ = true;
      return false;
    }
    buffer_.append(chunk, got);
    return true;
  }

  bool read_chunked(RawResponse& r, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      std::size_t line_end;
      while ((line_end = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill(deadline)) return false;
      }
      std::size_t size = std::stoul(buffer_.substr(0, line_end), nullptr, 16);
      std::size_t need = line_end + 2 + size + 2;
      while (buffer_.size() < need) {
        if (!fill(deadline)) return false;
      }
      r.wire_body += buffer_.substr(0, need);
      r.body += buffer_.substr(line_end + 2, size);
      buffer_.erase(0, need);
      if (size == 0) return true;  // no trailers are sent by the server under test
    }
  }

  asio::io_context io_;
  tcp::socket socket_;
  std::chrono::milliseconds timeout_;
  bool connected_ = false;
  bool peer_closed_ = false;
  std::string buffer_;
};

}  // namespace quillon::testing
