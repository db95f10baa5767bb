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
constexpr long kReceiveBufferBytes = 256 * 1024;

// curl_global_init is not thread-safe in every build; do it exactly once.
void ensure_curl_initialised() {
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
  return {};
}

struct Transfer {
  const DownloadCallbacks* callbacks = nullptr;
  bool follow_redirects = true;
  // The response whose headers are being read.
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> content_range;
  bool chunked = false;
  bool has_location = false;
  // The final response: its headers are complete and on_response was told.
  bool final_seen = false;
  long final_status = 0;
  bool aborted = false;
};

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
  std::size_t n = size * count;
  std::string_view line(data, n);
  std::string_view trimmed = trim_ascii(line);
  if (t->final_seen) return n;  // trailers
  if (trimmed.empty()) {
    if (t->status >= 100 && t->status < 200) {
      t->status = 0;
      return n;
    }
    bool followed = t->follow_redirects && t->has_location && t->status >= 300 && t->status < 400;
    if (followed) {
      t->status = 0;
      t->content_length.reset();
      t->content_range.reset();
      t->chunked = false;
      t->has_location = false;
      return n;
    }
    t->final_seen = true;
    t->final_status = t->status;
    ResponseHead head{t->status, t->chunked ? std::nullopt : t->content_length, t->content_range};
    if (t->callbacks->on_response && !t->callbacks->on_response(head)) {
      t->aborted = true;
      return 0;  // makes curl fail the transfer with CURLE_WRITE_ERROR
    }
    return n;
  }
  if (core::ascii_lower(trimmed.substr(0, 5)) == "http/") {
    // A new status line: "HTTP/1.1 206 Partial Content" or "HTTP/2 200".
    t->status = 0;
    t->content_length.reset();
    t->content_range.reset();
    t->chunked = false;
    t->has_location = false;
    std::size_t sp = trimmed.find(' ');
    if (sp != std::string_view::npos) {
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
    if (core::ascii_lower(value).find("chunked") != std::string::npos) t->chunked = true;
  } else if (name == "location") {
    t->has_location = !value.empty();
  }
  return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (!t->final_seen) return n;  // the body of a redirect that curl follows
  if (t->callbacks->on_data && !t->callbacks->on_data(std::string_view(data, n))) {
    t->aborted = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Adds the extra roots to the store curl has already filled with the
// system's bundle, so both are trusted.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  const auto* roots = static_cast<const std::vector<std::string>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr) return CURLE_OK;
  for (const std::string& der : *roots) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) continue;
    X509_STORE_add_cert(store, cert);  // a duplicate is harmless
    X509_free(cert);
  }
  ERR_clear_error();
  return CURLE_OK;
}

struct EasyHandle {
  CURL* h = curl_easy_init();
  ~EasyHandle() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

}  // namespace

ProxySettings proxy_settings_from_env() {
  ProxySettings p;
  p.http = env_pair("HTTP_PROXY", "http_proxy");
  p.https = env_pair("HTTPS_PROXY", "https_proxy");
  p.all = env_pair("ALL_PROXY", "all_proxy");
  p.no_proxy = env_pair("NO_PROXY", "no_proxy");
  return p;
}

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
    pos = end;

    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    if (bio == nullptr) continue;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) {
      ERR_clear_error();
      continue;
    }
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len > 0) out.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    X509_free(cert);
  }
  return out;
}

const std::vector<std::string>& ExtraRoots::der() const {
  std::call_once(decoded_, [this] {
    der_ = scan_pem_certificates(pem_);
    pem_ = std::string();
  });
  return der_;
}

const std::vector<std::string>& DownloadSettings::extra_roots_der() const {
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

std::string download_user_agent() {
  return "QuillonDesktop/" QUILLON_VERSION " (" + std::string(platform::platform_texts().system_name) + ")";
}

DownloadSettings download_client_settings() {
  DownloadSettings s;
  s.user_agent = download_user_agent();
  s.connect_timeout = std::chrono::seconds(20);
  s.proxies = proxy_settings_from_env();
  s.extra_roots = extra_roots_from_env();
  s.max_redirects = 10;
  return s;
}

DownloadClient::DownloadClient(DownloadSettings settings) : settings_(std::move(settings)) {
  ensure_curl_initialised();
}

Result<DownloadOutcome> DownloadClient::get(const DownloadRequest& request,
                                            const DownloadCallbacks& callbacks) const {
  ensure_curl_initialised();
  EasyHandle easy;
  if (easy.h == nullptr) return fail("cannot create a transfer handle");
  CURL* h = easy.h;
  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.callbacks = &callbacks;
  transfer.follow_redirects = settings_.max_redirects != 0;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // several threads may transfer at once
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (!settings_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  if (settings_.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  }
  if (settings_.max_redirects != 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(settings_.max_redirects));
  }

  // The proxies are always given explicitly so that curl reads no variable
  // of its own (it would skip upper-case HTTP_PROXY and use NO_PROXY itself).
  std::string proxy = proxy_for(settings_.proxies, request.url);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  std::string no_proxy = settings_.proxies.no_proxy.value_or("");
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Larger pieces than the 16 KiB default mean fewer callbacks and writes
  // for multi-gigabyte bodies; the buffer is per transfer.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  if (settings_.low_speed_limit > 0 && settings_.low_speed_time.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, settings_.low_speed_limit);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.low_speed_time.count()));
  }

  if (platform::tls_uses_system_store()) curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  if (const auto& roots = settings_.extra_roots_der(); !roots.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<std::vector<std::string>*>(&roots));
  }

  std::string range;
  if (request.range_start) {
    range = std::to_string(*request.range_start) + "-";
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  CURLcode code = curl_easy_perform(h);
  if (transfer.aborted) return DownloadOutcome{transfer.final_status, true};
  if (code != CURLE_OK) {
    std::string message = curl_easy_strerror(code);
    std::string_view detail = trim_ascii(error_buffer);
    if (!detail.empty() && detail != message) message += ": " + std::string(detail);
    return fail(std::move(message));
  }
  if (!transfer.final_seen) {
    // A reply without a header block of its own cannot happen over HTTP/1.x
    // or HTTP/2, but report what curl saw rather than nothing.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.final_status = status;
    if (callbacks.on_response && !callbacks.on_response(ResponseHead{status, std::nullopt, std::nullopt})) {
      return DownloadOutcome{status, true};
    }
  }
  return DownloadOutcome{transfer.final_status, false};
}

std::shared_ptr<DownloadClient> build_download_client() {
  return std::make_shared<DownloadClient>(download_client_settings());
}

}  // namespace quillon::net
