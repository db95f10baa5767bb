#pragma once
// A small HTTP/1.1 file host for tests of the HTTP clients and the downloads.
//  - Serves files from memory or from a folder, over plain HTTP or over TLS
//    with a certificate from make_test_pki.
//  - Honours "Range: bytes=N-" (and "bytes=N-M") with 206 and Content-Range;
//    416 for a start at or past the end. A file can instead ignore ranges
//    (200 with the whole file) or answer them from a fixed offset (a wrong
//    Content-Range), and can be sent with any status.
//  - Answers redirects, singly or as a chain of N hops.
//  - Can cut the connection after K body bytes, or hold a reply after H body
//    bytes until release_held() (never released, that is a stalled peer; a
//    held reply goes on by itself after 30 s), or answer with an error
//    status, on every request of a route or on chosen ones only.
//  - Sends an ETag and honours If-Range with it; a file can change (content
//    and ETag) after a number of requests; redirects can carry headers (a
//    model host's X-Linked-Etag).
//  - Can cap each connection's rate (a token bucket per connection).
//  - Bodies without a length: chunked, or ended by closing the connection.
//  - Records every request it saw (method, target, headers, body).
//  - Doubles as a forward-proxy stub: a request in absolute form
//    ("GET http://127.0.0.1:1234/file HTTP/1.1") is recorded as it came and
//    answered from the route of its path.
// Listens on 127.0.0.1 with a system-chosen port; one thread per connection.
// Portable (Asio sockets, OpenSSL for TLS): the same source serves the tests
// of every build. Failures to start throw std::runtime_error (test code only).
// Constructing one makes a write to a closed connection an error rather than
// a signal that ends the process, so a client that goes away cannot kill the
// test.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillon::fakes {

namespace fs = std::filesystem;

// A test certificate authority and a server certificate for 127.0.0.1 and
// localhost signed by it (EC P-256, valid from an hour ago for 30 days),
// written into `dir` as ca.pem, server.pem and server.key.
struct TestPki {
  fs::path ca_cert;
  fs::path server_cert;
  fs::path server_key;
  std::string ca_pem;
  std::string server_pem;
  std::string key_pem;  // the server's private key, "-----BEGIN PRIVATE KEY-----"
};
TestPki make_test_pki(const fs::path& dir, const std::string& ca_name = "Quillon Test CA");

struct RecordedRequest {
  std::string method;
  std::string target;  // as on the request line
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;

  // The first value of a header (name in any case); nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
  // The target's path: without scheme and authority (absolute form) and query.
  std::string path() const;
};

enum class Framing {
  kContentLength,   // "Content-Length"
  kChunked,         // "Transfer-Encoding: chunked"
  kCloseDelimited,  // no length; "Connection: close" and the body ends at EOF
};

struct FileOptions {
  unsigned status = 200;  // a status other than 200 is sent with the content as body, no ranges
  std::string content_type = "application/octet-stream";
  bool honour_range = true;  // false: Range is ignored and the whole file comes with 200
  Framing framing = Framing::kContentLength;
  std::optional<std::size_t> cut_after{};   // close the connection after this many body bytes
  std::optional<std::size_t> hold_after{};  // after this many body bytes wait for release_held()
  // Answers every range request with a 206 whose Content-Range and body start
  // at this offset (clamped to the last byte), whatever offset was asked.
  std::optional<std::uint64_t> range_start_override{};
  std::vector<std::pair<std::string, std::string>> extra_headers{};
  // Sent as "ETag"; an "If-Range" that differs from it gets the whole file
  // with 200.
  std::optional<std::string> etag{};
  // The requests of this route (counted from 1) that cut_after, hold_after
  // and fail_status apply to; empty: every request.
  std::vector<std::size_t> faulty_requests{};
  // Answers the faulty requests with this status and a short body.
  std::optional<unsigned> fail_status{};
  // Bytes per second on each connection; 0: as fast as it goes.
  std::uint64_t rate_bytes_per_second = 0;
  // After `change_after` requests of this route the file is `changed_content`
  // with the ETag `changed_etag` (when change_after > 0).
  std::size_t change_after = 0;
  std::string changed_content{};
  std::optional<std::string> changed_etag{};
};

class FakeFileHost {
 public:
  // Plain HTTP.
  FakeFileHost();
  // HTTPS with the server certificate of `pki`.
  explicit FakeFileHost(const TestPki& pki);
  // Stops accepting, cuts open connections and joins every thread.
  ~FakeFileHost();

  FakeFileHost(const FakeFileHost&) = delete;
  FakeFileHost& operator=(const FakeFileHost&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" + path (https for a TLS host).
  std::string url(std::string_view path) const;
  // "127.0.0.1:<port>".
  std::string authority() const;

  // Routes, replaceable at any time. `path` starts with "/" and has no query.
  void add_file(std::string path, std::string content, FileOptions options = {});
  // Files of `folder` are served at "/" + their relative path, read piece by
  // piece while they are sent (so multi-gigabyte files cost no memory);
  // explicit routes win.
  void serve_folder(fs::path folder, FileOptions options = {});
  // `location` is sent as it is (absolute or relative), with `headers`.
  void add_redirect(std::string path, std::string location, unsigned status = 302,
                    std::vector<std::pair<std::string, std::string>> headers = {});
  // `hops` redirects, each with an absolute Location, from `prefix` + "/0"
  // through `prefix` + "/<hops-1>" to `target_path` on this host. Returns the
  // path of the first hop (`target_path` itself when hops is 0).
  std::string add_redirect_chain(const std::string& prefix, int hops, const std::string& target_path);

  // Lets every held reply go on, now and later.
  void release_held();
  // True once `count` replies are being held; false after `deadline`. A
  // reply counts as held from the moment the bytes before its hold start to
  // go out: a client that has read them finds it held at once.
  bool wait_until_held(std::size_t count, std::chrono::milliseconds deadline);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // The requests whose path is `path`, in order.
  std::vector<RecordedRequest> requests_for(std::string_view path) const;

  struct Route;

 private:
  struct Connection;
  struct Listener;  // the listening socket and its runtime
  void start(bool tls, const TestPki* pki);
  void accept_next();
  void serve(std::shared_ptr<Connection> conn);
  std::shared_ptr<const Route> find_route(const std::string& path) const;

  void* ssl_ctx_ = nullptr;  // SSL_CTX*, kept out of this header
  bool tls_ = false;
  std::unique_ptr<Listener> listener_;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mu_;
  std::condition_variable held_cv_;
  bool stopping_ = false;
  bool released_ = false;
  std::size_t held_ = 0;
  std::map<std::string, std::shared_ptr<const Route>> routes_;
  std::map<std::string, std::size_t> hits_;  // requests seen per path
  std::optional<std::pair<fs::path, FileOptions>> folder_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
};

// A listener whose accept queue is full, so a new connection to it neither
// completes nor fails until the client gives up: the test bed for connect
// timeouts. ready() is false when the queue could not be filled.
class StalledListener {
 public:
  StalledListener();
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  std::uint16_t port() const { return port_; }
  bool ready() const { return ready_; }

 private:
  struct Sockets;  // the listener and the connections that fill its queue
  std::unique_ptr<Sockets> sockets_;
  std::uint16_t port_ = 0;
  bool ready_ = false;
};

// A port on 127.0.0.1 on which nothing listens (bound once, then released),
// for "connection refused".
std::uint16_t unused_loopback_port();

// Sets (or, with nullopt, unsets) an environment variable for the life of the
// object and restores the earlier state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace quillon::fakes
