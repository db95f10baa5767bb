/*
 * Downloads over HTTP with libcurl, on the calling thread, taking proxies and extra root
 * certificates from the environment. A TransferSet is used in the order add, run, outcome: add
 * configures a curl handle from the client's settings, run drives the handles together, and
 * outcome gives the stored result. Meanwhile curl passes header lines to on_header, which collects
 * them in a Transfer and reports the final response, and on_write lets body bytes through only
 * after that. A caller's callback that returns false yields an aborted outcome, not an error.
 * DownloadClient::get takes the same path with a set of one.
 */
#include "net/http_client.h"

// The download client: libcurl with OpenSSL, plus the reading of its
// settings from the environment.

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>

#include "core/text.h"
#include "platform/platform_texts.h"
#include "platform/file_io.h"
#include "platform/system.h"

namespace quillon::net {
namespace {

constexpr std::string_view kBeginMarker = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndMarker = "-----END CERTIFICATE-----";
// Typed long because curl_easy_setopt is variadic and reads this option as a long.
constexpr long kReceiveBufferBytes = 256 * 1024;

// curl_global_init is not thread-safe in every build; do it exactly once.
void ensure_curl_initialised() {
  // A function-local static is initialised by one thread while others wait, so simultaneous first
  // calls still initialise curl once.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)code;
}

// An environment variable's value; unset and empty both count as absent,
// as they do for curl itself.
std::optional<std::string> env_value(const char* name) {
  auto v = platform::env(name);
  if (v.has_value() && v->empty()) return std::nullopt;
  return v;
}

// The upper-case name wins. As empty counts as absent, an empty HTTP_PROXY falls through to
// http_proxy.
std::optional<std::string> env_pair(const char* upper, const char* lower_name) {
  if (auto v = env_value(upper)) return v;
  return env_value(lower_name);
}

// The whole file, or nullopt when it cannot be read (a folder included).
std::optional<std::string> read_whole_file(const std::string& name) {
  std::FILE* f = platform::open_file(platform::path_from_text(name), "rb");
  if (f == nullptr) return std::nullopt;
  std::string text;
  char buf[16 * 1024];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // fread returns 0 at the end of the file and on an error alike, so the flag tells them apart,
  // and it has to be read before fclose. Where the system lets a folder be opened, reading it
  // fails and is caught here.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return text;
}

// Every problem with the file as a whole yields no extra roots, silently.
// The file is read now; its certificates are decoded at the first use.
std::shared_ptr<const ExtraRoots> extra_roots_from_env() {
  const auto name = platform::env("SSL_CERT_FILE");
  if (!name.has_value() || !core::is_valid_utf8(*name)) return nullptr;
  auto text = read_whole_file(*name);
  if (!text || !core::is_valid_utf8(*text)) return nullptr;
  return std::make_shared<const ExtraRoots>(std::move(*text));
}

// The proxy for a URL: the scheme's own variable, else ALL_PROXY.
std::string proxy_for(const ProxySettings& proxies, std::string_view url) {
  std::string scheme = core::ascii_lower(url.substr(0, url.find(':')));
  const std::optional<std::string>* specific = nullptr;
  if (scheme == "http") specific = &proxies.http;
  if (scheme == "https") specific = &proxies.https;
  if (specific != nullptr && specific->has_value()) return **specific;
  if (proxies.all) return *proxies.all;
  // Empty means a direct connection: configure passes it on, and curl takes an empty proxy string
  // as "use none".
  return {};
}

// What curl's callbacks learn about one transfer. on_header fills it, on_write waits for
// final_seen, and finish turns final_status and aborted into the outcome.
struct Transfer {
  const DownloadCallbacks* callbacks = nullptr;
  bool follow_redirects = true;
  // The response whose headers are being read.
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> content_range;
  bool chunked = false;
  bool has_location = false;
  bool accepts_ranges = false;
  std::optional<std::string> etag;
  // Kept across redirects: the first one seen.
  std::optional<std::string> linked_etag;
  // The final response: its headers are complete and on_response was told.
  bool final_seen = false;
  // Stays 0 until the final header block is complete, so a transfer stopped earlier reports status
  // 0.
  long final_status = 0;
  // Set when on_response or on_data refuses to go on; it lets finish tell a wanted stop from a
  // real failure.
  bool aborted = false;

  // Clears only what belongs to a single response. linked_etag has to survive, because it may
  // arrive with a redirect and be reported with the final response.
  void reset_response() {
    status = 0;
    content_length.reset();
    content_range.reset();
    chunked = false;
    has_location = false;
    accepts_ranges = false;
    etag.reset();
  }
};

// Returns a view into the caller's text, without a copy. CR and LF are cut only at the back, which
// still turns the "\r\n" that ends a header block into an empty view.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// curl reports every response's header lines, redirects and interim (1xx)
// replies included; only the final response is reported to the caller.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The data has no terminating zero, so its length comes from here. Returning n tells curl to go
  // on.
  std::size_t n = size * count;
  std::string_view line(data, n);
  std::string_view trimmed = trim_ascii(line);
  if (t->final_seen) return n;  // trailers
  if (trimmed.empty()) {
    // After an interim reply such as 103 the real response follows; its status line clears any
    // other fields gathered so far.
    if (t->status >= 100 && t->status < 200) {
      t->status = 0;
      return n;
    }
    // This has to match what curl itself will follow. A 302 with a Location is dropped here, while
    // a 304 without one is final, and so is any 3xx when following is off. A redirect beyond the
    // limit also counts as followed: on_response is not called and the transfer ends with curl's
    // error.
    bool followed = t->follow_redirects && t->has_location && t->status >= 300 && t->status < 400;
    if (followed) {
      t->reset_response();
      return n;
    }
    t->final_seen = true;
    t->final_status = t->status;
    // With chunked transfer encoding a Content-Length does not give the body's size, so it is
    // withheld.
    ResponseHead head{t->status,         t->chunked ? std::nullopt : t->content_length,
                      t->content_range,  t->accepts_ranges,
                      t->etag,           t->linked_etag};
    if (t->callbacks->on_response && !t->callbacks->on_response(head)) {
      t->aborted = true;
      return 0;  // makes curl fail the transfer with CURLE_WRITE_ERROR
    }
    return n;
  }
  if (core::ascii_lower(trimmed.substr(0, 5)) == "http/") {
    // A new status line: "HTTP/1.1 206 Partial Content" or "HTTP/2 200".
    t->reset_response();
    std::size_t sp = trimmed.find(' ');
    if (sp != std::string_view::npos) {
      // For "HTTP/2 200" the space is at 6 and the code is "200", read as 2, 20, 200. The trimmed
      // line cannot end in a space, so sp + 1 is inside it.
      std::string_view code = trimmed.substr(sp + 1, 3);
      long v = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
      }
      t->status = v;
    }
    return n;
  }
  std::size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = core::ascii_lower(trim_ascii(trimmed.substr(0, colon)));
  std::string_view value = trim_ascii(trimmed.substr(colon + 1));
  if (name == "content-length") {
    std::uint64_t v = 0;
    bool ok = !value.empty();
    for (char c : value) {
      // The bound is 1844674407370955160; times ten plus nine that still fits 64 bits. A larger
      // prefix is refused before it can wrap, and a refused value leaves content_length as it was.
      if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) t->content_length = v;
  } else if (name == "content-range") {
    t->content_range = std::string(value);
  } else if (name == "transfer-encoding") {
    // A search rather than a comparison, as the header may list several codings, such as "gzip,
    // chunked".
    if (core::ascii_lower(value).find("chunked") != std::string::npos) t->chunked = true;
  } else if (name == "location") {
    t->has_location = !value.empty();
  } else if (name == "accept-ranges") {
    t->accepts_ranges = core::ascii_lower(value).find("bytes") != std::string::npos;
  } else if (name == "etag") {
    t->etag = std::string(value);
  } else if (name == "x-linked-etag") {
    if (!t->linked_etag && !value.empty()) t->linked_etag = std::string(value);
  }
  return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (!t->final_seen) return n;  // the body of a redirect that curl follows
  if (t->callbacks->on_data && !t->callbacks->on_data(std::string_view(data, n))) {
    t->aborted = true;
    // curl then ends the transfer with an error code, which finish overrides because aborted is
    // set.
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Adds the extra roots to the store curl has already filled with the
// system's bundle, so both are trusted.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  const auto* roots = static_cast<const std::vector<std::string>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // Without a store the extra roots are left out and the connection goes on.
  if (store == nullptr) return CURLE_OK;
  for (const std::string& der : *roots) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 moves the pointer it is given, hence the separate p. An entry that cannot be
    // decoded is skipped, not treated as a failed connection.
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) continue;
    X509_STORE_add_cert(store, cert);  // a duplicate is harmless
    // The store holds its own reference, so this one has to be released.
    X509_free(cert);
  }
  // Errors left in the thread's queue could be mistaken for the outcome of a later OpenSSL call.
  ERR_clear_error();
  return CURLE_OK;
}

}  // namespace

ProxySettings proxy_settings_from_env() {
  ProxySettings p;
  p.http = env_pair("HTTP_PROXY", "http_proxy");
  p.https = env_pair("HTTPS_PROXY", "https_proxy");
  p.all = env_pair("ALL_PROXY", "all_proxy");
  p.no_proxy = env_pair("NO_PROXY", "no_proxy");
  return p;
}

// Returns the DER form of each certificate that can be read, in file order. Text between blocks is
// ignored, a damaged block is skipped, and a block without an end marker stops the scan.
std::vector<std::string> scan_pem_certificates(std::string_view pem_text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t begin = pem_text.find(kBeginMarker, pos);
    if (begin == std::string_view::npos) break;
    std::size_t end = pem_text.find(kEndMarker, begin);
    if (end == std::string_view::npos) break;
    end += kEndMarker.size();
    std::string_view block = pem_text.substr(begin, end - begin);
    // Moved on before decoding, so that each continue below resumes after this block instead of
    // finding it again.
    pos = end;

    // The BIO reads the block in place, so pem_text has to outlive it.
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    if (bio == nullptr) continue;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) {
      ERR_clear_error();
      continue;
    }
    // Given a null pointer, i2d_X509 allocates the output itself, so it must go back through
    // OPENSSL_free.
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len > 0) out.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    X509_free(cert);
  }
  return out;
}

const std::vector<std::string>& ExtraRoots::der() const {
  // Threads that arrive during the first decoding wait for it. The PEM text is dropped afterwards,
  // as only the DER form is used from then on; should decoding throw, the text is still there and
  // the next call tries again.
  std::call_once(decoded_, [this] {
    der_ = scan_pem_certificates(pem_);
    pem_ = std::string();
  });
  return der_;
}

const std::vector<std::string>& DownloadSettings::extra_roots_der() const {
  // Static, so that the returned reference stays valid when there are no extra roots.
  static const std::vector<std::string> kNone;
  return extra_roots ? extra_roots->der() : kNone;
}

std::optional<std::uint64_t> content_range_start(std::string_view value) {
  value = trim_ascii(value);
  if (value.size() < 6 || core::ascii_lower(value.substr(0, 6)) != "bytes ") return std::nullopt;
  value.remove_prefix(6);
  value = trim_ascii(value);
  std::uint64_t start = 0;
  std::size_t i = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    if (start > (UINT64_MAX - 9) / 10) return std::nullopt;
    start = start * 10 + static_cast<std::uint64_t>(value[i] - '0');
  }
  if (i == 0 || i >= value.size() || value[i] != '-') return std::nullopt;
  return start;
}

std::optional<std::uint64_t> content_range_total(std::string_view value) {
  value = trim_ascii(value);
  if (value.size() < 6 || core::ascii_lower(value.substr(0, 6)) != "bytes ") return std::nullopt;
  const std::size_t slash = value.rfind('/');
  if (slash == std::string_view::npos || slash + 1 >= value.size()) return std::nullopt;
  std::uint64_t total = 0;
  for (char c : trim_ascii(value.substr(slash + 1))) {
    if (c < '0' || c > '9' || total > (UINT64_MAX - 9) / 10) return std::nullopt;
    total = total * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return total;
}

std::string download_user_agent() {
  // The version is joined by literal concatenation, so QUILLON_VERSION has to be a string literal.
  return "QuillonDesktop/" QUILLON_VERSION " (" + std::string(platform::platform_texts().system_name) + ")";
}

DownloadSettings download_client_settings() {
  DownloadSettings s;
  s.user_agent = download_user_agent();
  // Limits the connecting phase only, not the length of a download.
  s.connect_timeout = std::chrono::seconds(20);
  s.proxies = proxy_settings_from_env();
  s.extra_roots = extra_roots_from_env();
  // Zero would turn following off and hand 3xx responses to the caller.
  s.max_redirects = 10;
  return s;
}

DownloadClient::DownloadClient(DownloadSettings settings) : settings_(std::move(settings)) {
  ensure_curl_initialised();
}

// Blocks until the transfer ends. The function given to run always agrees to go on, so only the
// request's own callbacks can stop it early. The outcome is copied out before the set is
// destroyed.
Result<DownloadOutcome> DownloadClient::get(const DownloadRequest& request,
                                            const DownloadCallbacks& callbacks) const {
  TransferSet set(*this);
  const std::size_t index = set.add(request, callbacks);
  set.run([] { return true; });
  return set.outcome(index);
}

struct TransferSet::Impl {
  // One transfer: its handle and everything curl's callbacks point at, kept
  // at a stable address.
  struct Entry {
    DownloadRequest request;
    DownloadCallbacks callbacks;
    Transfer transfer;
    CURL* handle = nullptr;
    std::string range;
    curl_slist* headers = nullptr;
    // curl keeps this pointer and writes to it during the transfer, so it lives as long as the
    // handle.
    char error_buffer[CURL_ERROR_SIZE] = {};
    bool running = false;
    // Empty while the transfer is unfinished; running and outcome change together in end.
    std::optional<Result<DownloadOutcome>> outcome;

    ~Entry() {
      // The handle goes first, because curl may use the header list for as long as the handle
      // refers to it.
      if (handle != nullptr) curl_easy_cleanup(handle);
      curl_slist_free_all(headers);
    }
  };

  // Not owned: the client must outlive the set, since its settings and decoded roots are used by
  // reference.
  const DownloadClient* client = nullptr;
  CURLM* multi = nullptr;
  std::vector<std::unique_ptr<Entry>> entries;

  ~Impl() {
    // curl wants handles taken out of the multi handle first, then cleaned up, and the multi
    // handle released last.
    for (auto& e : entries) {
      if (e->running) curl_multi_remove_handle(multi, e->handle);
    }
    entries.clear();
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  void configure(Entry& e) const {
    const DownloadSettings& settings = client->settings();
    CURL* h = e.handle;
    e.transfer.callbacks = &e.callbacks;
    // Has to agree with CURLOPT_FOLLOWLOCATION below; otherwise on_header would hide a final 3xx
    // or report one that curl goes on to follow.
    e.transfer.follow_redirects = settings.max_redirects != 0;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, e.error_buffer);
    curl_easy_setopt(h, CURLOPT_URL, e.request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // several threads may transfer at once
    // Together with the next line this keeps both the first URL and redirect targets to HTTP and
    // HTTPS; a redirect to a file URL fails.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (!settings.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, settings.user_agent.c_str());
    if (settings.connect_timeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    }
    if (settings.max_redirects != 0) {
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(settings.max_redirects));
    }

    // The proxies are always given explicitly so that curl reads no variable
    // of its own (it would skip upper-case HTTP_PROXY and use NO_PROXY itself).
    std::string proxy = proxy_for(settings.proxies, e.request.url);
    // curl copies string options, so the local strings may end with this function.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    std::string no_proxy = settings.proxies.no_proxy.value_or("");
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
    // Otherwise the header block of a proxy's reply to CONNECT would reach on_header and its 200
    // would be taken for the final response.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Larger pieces than the 16 KiB default mean fewer callbacks and writes
    // for multi-gigabyte bodies; the buffer is per transfer.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    // Needs both values: curl gives up when the speed stays below the limit for the whole time.
    if (settings.low_speed_limit > 0 && settings.low_speed_time.count() > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, settings.low_speed_limit);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.low_speed_time.count()));
    }

    if (platform::tls_uses_system_store()) {
      curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
    if (const auto& roots = settings.extra_roots_der(); !roots.empty()) {
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
      // The cast only fits curl's void pointer; on_ssl_context reads the vector as const. The
      // first call for these settings decodes the certificates.
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<std::vector<std::string>*>(&roots));
    }

    // Start 100 with end 199 gives "100-199", and start 100 alone gives "100-", meaning to the
    // end. An end without a start is ignored.
    if (e.request.range_start) {
      e.range = std::to_string(*e.request.range_start) + "-";
      if (e.request.range_end) e.range += std::to_string(*e.request.range_end);
      curl_easy_setopt(h, CURLOPT_RANGE, e.range.c_str());
      if (e.request.if_range) {
        // If the validator no longer matches, a server answers with the whole body and status 200
        // instead of 206, so the caller has to look at the status before appending.
        e.headers = curl_slist_append(e.headers, ("If-Range: " + *e.request.if_range).c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, e.headers);
      }
    }

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &e.transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &e.transfer);
  }

  // The outcome of a transfer that curl has finished with `code`.
  Result<DownloadOutcome> finish(Entry& e, CURLcode code) {
    // Comes before the check of code, because a refused callback also makes curl report an error.
    if (e.transfer.aborted) return DownloadOutcome{e.transfer.final_status, true};
    if (code != CURLE_OK) {
      std::string message = curl_easy_strerror(code);
      // The buffer often says more than the general text, such as which host failed; it is left
      // out when empty or identical.
      std::string_view detail = trim_ascii(e.error_buffer);
      if (!detail.empty() && detail != message) message += ": " + std::string(detail);
      return fail(std::move(message));
    }
    if (!e.transfer.final_seen) {
      // A reply without a header block of its own cannot happen over HTTP/1.x
      // or HTTP/2, but report what curl saw rather than nothing.
      long status = 0;
      curl_easy_getinfo(e.handle, CURLINFO_RESPONSE_CODE, &status);
      e.transfer.final_status = status;
      ResponseHead head;
      head.status = status;
      if (e.callbacks.on_response && !e.callbacks.on_response(head)) {
        return DownloadOutcome{status, true};
      }
    }
    return DownloadOutcome{e.transfer.final_status, false};
  }

  // Taking the handle out of the multi handle also stops a transfer still under way. The handle
  // itself stays until the entry is destroyed.
  void end(Entry& e, Result<DownloadOutcome> outcome) {
    if (e.running) curl_multi_remove_handle(multi, e.handle);
    e.running = false;
    e.outcome = std::move(outcome);
  }
};

TransferSet::TransferSet(const DownloadClient& client) : impl_(std::make_unique<Impl>()) {
  ensure_curl_initialised();
  impl_->client = &client;
  impl_->multi = curl_multi_init();
}

TransferSet::~TransferSet() = default;

// Returns an index even when the transfer cannot start: the failure is stored as its outcome and
// run passes over it. Indexes stay valid because entries are only appended.
std::size_t TransferSet::add(DownloadRequest request, DownloadCallbacks callbacks) {
  auto e = std::make_unique<Impl::Entry>();
  e->request = std::move(request);
  e->callbacks = std::move(callbacks);
  Impl::Entry& entry = *e;
  impl_->entries.push_back(std::move(e));
  const std::size_t index = impl_->entries.size() - 1;
  entry.handle = curl_easy_init();
  if (entry.handle == nullptr || impl_->multi == nullptr) {
    entry.outcome = fail("cannot create a transfer handle");
    return index;
  }
  impl_->configure(entry);
  if (curl_multi_add_handle(impl_->multi, entry.handle) != CURLM_OK) {
    entry.outcome = fail("cannot start a transfer");
    return index;
  }
  entry.running = true;
  return index;
}

// Returns once no transfer is running or between returns false. between is also called in the
// round in which the last transfer ends.
void TransferSet::run(const std::function<bool()>& between) {
  Impl& m = *impl_;
  auto running_count = [&] {
    std::size_t n = 0;
    for (auto& e : m.entries) n += e->running ? 1 : 0;
    return n;
  };
  // Counts the entries' own flags rather than curl's number, as keep_going can end a transfer too.
  while (running_count() > 0) {
    int still = 0;
    curl_multi_perform(m.multi, &still);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m.multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      for (auto& e : m.entries) {
        if (e->running && e->handle == msg->easy_handle) {
          // finish reads the result before end removes the handle, after which curl's message is
          // no longer valid.
          m.end(*e, m.finish(*e, msg->data.result));
          break;
        }
      }
    }
    // A transfer's own check, then the caller's: both run while bytes flow
    // and while the peers are silent.
    for (std::size_t i = 0; i < m.entries.size(); ++i) {
      Impl::Entry& e = *m.entries[i];
      if (e.running && e.callbacks.keep_going && !e.callbacks.keep_going()) {
        m.end(e, DownloadOutcome{e.transfer.final_status, true});
      }
    }
    // A refusal here ends all transfers still running, each as aborted; those already finished
    // keep their outcome.
    if (!between()) {
      for (auto& e : m.entries) {
        if (e->running) m.end(*e, DownloadOutcome{e->transfer.final_status, true});
      }
      break;
    }
    if (running_count() == 0) break;
    // Wakes on network activity or after 100 ms, so silent peers hold up the checks above by about
    // that long at most.
    curl_multi_poll(m.multi, nullptr, 0, 100, nullptr);
  }
}

// The reference is valid while the set lives. An index that add did not return throws
// std::out_of_range.
const Result<DownloadOutcome>& TransferSet::outcome(std::size_t index) const {
  static const Result<DownloadOutcome> kUnfinished = fail("the transfer has not ended");
  const auto& e = impl_->entries.at(index);
  return e->outcome.has_value() ? *e->outcome : kUnfinished;
}

std::shared_ptr<DownloadClient> build_download_client() {
  // Each call reads the environment and the certificate file anew; a client already built keeps
  // its settings.
  return std::make_shared<DownloadClient>(download_client_settings());
}

}  // namespace quillon::net
