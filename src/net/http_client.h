#pragma once
// The program's HTTP clients.
//  - LoopbackClient: Beast over Asio, for the local inference server on
//    127.0.0.1 (plain HTTP, never a proxy). Asynchronous; every operation can
//    be cancelled through Asio's per-operation cancellation (so a body read
//    can be raced against a stop signal with awaitable operators).
//  - DownloadClient: libcurl, for downloads (TLS, proxies, extra roots,
//    ranges). Blocking: call it from the blocking pool, never from the
//    accept loop.
// No client has an overall request timeout; both follow at most 10 redirects
// and send "accept: */*" by default.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "core/version.h"

namespace quillon::net {

inline constexpr const char* kLoopbackUserAgent = "QuillonDesktop-Local/" QUILLON_VERSION;
// "QuillonDesktop/3.0.1 (Linux)": the version and the system the program runs
// on (platform::platform_texts).
std::string download_user_agent();

struct LoopbackSettings {
  std::string user_agent;                      // empty: none sent
  std::chrono::milliseconds connect_timeout{0};  // 0: the library default (none)
  int max_redirects = 10;
};

// The settings of the loopback client as the program builds it.
LoopbackSettings loopback_client_settings();

// The standard reason phrase of an HTTP status ("Service Unavailable" for
// 503), or "<unknown status code>" for a code without one.
std::string standard_reason_phrase(unsigned status);

struct HttpReply {
  unsigned status = 0;
  std::string reason;  // the standard reason phrase ("Service Unavailable")
  std::string body;
  // Set by probe() only: the head arrived, the body could not be read whole
  // (too long, cut, malformed); `body` is then empty.
  std::optional<std::string> body_error;
};

// A response whose body is read piece by piece. Not thread-safe: one read at
// a time. After a read error or a cancelled read the stream is finished and
// every later read returns the same error.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual unsigned status() const = 0;
  virtual std::string reason() const = 0;
  // The reply's Content-Type value; empty when it has none.
  virtual std::string content_type() const = 0;
  // The next piece of the body as it arrives (never empty); nullopt once the
  // body has ended, and again on every later call. An error is the
  // connection's description ("partial message" when the peer closed before
  // the announced end). Supports Asio per-operation cancellation, so
  // `co_await (stream->read_some() || stop.wait())` returns as soon as the
  // stop wins. On an io_context run by several threads, race it from a
  // coroutine on a strand: Asio's cancellation signals are not thread-safe.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> read_some() = 0;
};

// Reaches only http:// URLs whose host is a loopback IP address or
// "localhost"; other URLs fail before any connection is made. One connection
// per request; the connect timeout bounds the connection only, never the
// reading. Never uses a proxy. Callable from any thread of the io_context.
class LoopbackClient {
 public:
  explicit LoopbackClient(LoopbackSettings settings);

  // GET, whole body. Errors: connection refused, timeouts, malformed replies,
  // too many redirects (the text names the cause).
  boost::asio::awaitable<Result<HttpReply>> get(std::string url) const;

  // GET for a status check: as get(), but the body is read up to
  // `body_limit` bytes, and a reply whose body cannot be read whole still
  // comes back (with body_error) once its head has arrived.
  boost::asio::awaitable<Result<HttpReply>> probe(std::string url, std::size_t body_limit) const;

  // POST with a body; the reply's headers are read, the body is left to the
  // returned stream. Redirects are followed as for get(): 307 and 308 repeat
  // the POST with its body, 301, 302 and 303 go on with a GET without one.
  boost::asio::awaitable<Result<std::unique_ptr<BodyStream>>> post_stream(
      std::string url, std::string body, std::string content_type) const;

  const LoopbackSettings& settings() const { return settings_; }

 private:
  LoopbackSettings settings_;
};

// Proxy settings read from the environment when a download client is built.
struct ProxySettings {
  std::optional<std::string> http;   // HTTP_PROXY / http_proxy
  std::optional<std::string> https;  // HTTPS_PROXY / https_proxy
  std::optional<std::string> all;    // ALL_PROXY / all_proxy
  std::optional<std::string> no_proxy;  // NO_PROXY / no_proxy
};

// Reads the proxy variables; the upper-case name wins over the lower-case one.
ProxySettings proxy_settings_from_env();

// The DER bytes of every complete "-----BEGIN CERTIFICATE-----" ...
// "-----END CERTIFICATE-----" block of `pem_text` that decodes to an X.509
// certificate, in order. Other blocks, damaged blocks and text around them
// are skipped; an unfinished last block ends the scan.
std::vector<std::string> scan_pem_certificates(std::string_view pem_text);

// Extra trusted roots given as PEM text, decoded (scan_pem_certificates)
// when first asked for, once: a whole system bundle takes tens of
// milliseconds to decode, which a start that downloads nothing should not
// pay. Thread-safe.
class ExtraRoots {
 public:
  explicit ExtraRoots(std::string pem_text) : pem_(std::move(pem_text)) {}
  const std::vector<std::string>& der() const;

 private:
  mutable std::string pem_;  // dropped once decoded
  mutable std::once_flag decoded_;
  mutable std::vector<std::string> der_;
};

struct DownloadSettings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{0};
  ProxySettings proxies;
  std::shared_ptr<const ExtraRoots> extra_roots;  // trusted on top of the system's roots; none when null
  int max_redirects = 10;
  // A transfer slower than `low_speed_limit` bytes per second for
  // `low_speed_time` ends with curl's "Timeout was reached: Operation too
  // slow..." error, so a stalled peer (no byte for 30 s) cannot hold a
  // transfer forever. A limit of 0 turns the check off.
  long low_speed_limit = 1;
  std::chrono::seconds low_speed_time{30};

  // The extra roots' DER bytes, decoded on the first call; empty without any.
  const std::vector<std::string>& extra_roots_der() const;
};

// The download client's settings as the program builds them: its user agent,
// a 20-second connect timeout, the proxy variables and the extra roots of
// SSL_CERT_FILE (every failure there leaves the system roots alone), and the
// default low-speed limit.
DownloadSettings download_client_settings();

struct DownloadRequest {
  std::string url;
  std::optional<std::uint64_t> range_start;  // sends "Range: bytes=N-"
  std::optional<std::uint64_t> range_end{};  // with range_start: "Range: bytes=N-M", M included
  // Sent as "If-Range" with a range: a host whose file no longer carries
  // this validator answers 200 with the whole file.
  std::optional<std::string> if_range{};
};

// The head of the final response, after redirects.
struct ResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // absent when chunked or not announced
  std::optional<std::string> content_range;     // the Content-Range value, as sent
  bool accepts_ranges = false;                  // "Accept-Ranges: bytes"
  std::optional<std::string> etag;              // the final response's ETag, as sent
  // The first X-Linked-Etag of any response on the way, redirects included
  // (a model host names the file's digest there before it redirects).
  std::optional<std::string> linked_etag;
};

struct DownloadCallbacks {
  // Called once with the final response's head; returning false aborts the
  // transfer. A failure of get() after this call is a failure while reading
  // the body.
  std::function<bool(const ResponseHead& head)> on_response;
  // Called for each piece of the final response's body; returning false aborts.
  std::function<bool(std::string_view bytes)> on_data;
  // Asked at least every 100 ms while the transfer runs, bytes arriving or
  // not (a stalled peer included); false aborts the transfer.
  std::function<bool()> keep_going;
};

struct DownloadOutcome {
  long status = 0;
  bool aborted = false;  // a callback returned false
};

// The first byte position of a "bytes A-B/T" Content-Range value; nullopt
// for any other form ("bytes */T", another unit, damaged text).
std::optional<std::uint64_t> content_range_start(std::string_view value);
// The complete length T of "bytes A-B/T" or "bytes */T"; nullopt for "*"
// in its place or any other form.
std::optional<std::uint64_t> content_range_total(std::string_view value);

class DownloadClient {
 public:
  explicit DownloadClient(DownloadSettings settings);
  // Blocking GET on a fresh connection handle; callable from several threads
  // at once. An error carries curl's description ("Number of redirects hit
  // maximum amount: Maximum (10) redirects followed", "Timeout was reached:
  // Failed to connect to 127.0.0.1 port 80 after 20001 ms: Timeout was
  // reached"). A callback that returns false ends the transfer with
  // `aborted` set, not an error.
  Result<DownloadOutcome> get(const DownloadRequest& request, const DownloadCallbacks& callbacks) const;
  const DownloadSettings& settings() const { return settings_; }

 private:
  DownloadSettings settings_;
};

// Several GETs of one client at once, each on its own connection, driven by
// the calling thread through curl's multi interface. Every callback runs on
// the thread that calls run(). Not thread-safe.
class TransferSet {
 public:
  explicit TransferSet(const DownloadClient& client);
  ~TransferSet();
  TransferSet(const TransferSet&) = delete;
  TransferSet& operator=(const TransferSet&) = delete;

  // Queues a transfer and returns its index. Callable before run() and from
  // run()'s `between`, never from inside a transfer's callback.
  std::size_t add(DownloadRequest request, DownloadCallbacks callbacks);
  // Drives the transfers until every one has ended. `between` runs at least
  // every 100 ms, and after every step; it may add transfers, and returning
  // false aborts every transfer still running.
  void run(const std::function<bool()>& between);
  // The outcome of a transfer that has ended: as DownloadClient::get's.
  const Result<DownloadOutcome>& outcome(std::size_t index) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<LoopbackClient> build_loopback_client();
std::shared_ptr<DownloadClient> build_download_client();

}  // namespace quillon::net
