/*
 * Runs a small HTTP/1.1 file server on the loopback address, plain or over TLS with certificates
 * made on the spot, that can redirect, cut, hold, slow down or fail its replies. One thread
 * accepts connections and gives each its own thread, which reads a request, records it, finds its
 * route and sends the reply with blocking calls. Routes, recorded requests, hit counts and hold
 * state are shared with the test under mu_. Shutdown stops accepting first, then cuts sockets,
 * wakes held replies and joins the threads. Smaller helpers provide a listener with a full queue,
 * an unused port and a temporary environment variable.
 */
#include "fakes/fake_file_host.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/file_io.h"
#include "platform/system.h"

namespace quillon::fakes {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kHoldLimit = std::chrono::seconds(30);  // a forgotten release cannot hang a test
// Checked before each further read while the end of the head is missing, so a client that never
// finishes its head is cut off after about 1 MiB.
constexpr std::size_t kHeaderLimit = 1 << 20;
constexpr std::uint64_t kFilePieceBytes = 1 << 20;
// Used in place of the larger piece when a rate is set. It is also the burst that may go out
// before pacing starts.
constexpr std::uint64_t kRatePieceBytes = 64 * 1024;

[[noreturn]] void throw_error(const std::string& what, const error_code& ec) {
  throw std::runtime_error(what + ": " + ec.message());
}

// ERR_get_error takes the oldest entry from this thread's error queue, so call this right after
// the failing step, before other OpenSSL calls add to the queue.
[[noreturn]] void throw_openssl(const std::string& what) {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error(what + ": " + buf);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, and char may be signed, hence the
  // cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the argument, so the text behind it must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* reason(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Tests may set statuses outside this list; the phrase only completes the status line.
    default: return "Whatever";
  }
}

// ---- test certificates ----

struct KeyDeleter { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertDeleter { void operator()(X509* c) const { X509_free(c); } };
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) throw_openssl("building a certificate extension");
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Signs `cert` by `issuer` (itself when null) with `issuer_key`.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Cert cert(X509_new());
  X509* x = cert.get();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits in eight DER bytes; a set bit would need a leading zero
  // byte to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // Validity begins an hour in the past, so a clock that runs slightly behind still accepts the
  // certificate. It ends 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // For a self-signed certificate the issuer is its own subject name, which therefore has to be
  // filled in before this line.
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  if (ca) {
    add_extension(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(x, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(x, &ctx, NID_ext_key_usage, "serverAuth");
    // Clients that connect by address check the IP entry here, not the common name. The DNS entry
    // covers URLs written with localhost.
    add_extension(x, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // "hash" is computed from the public key set above. It must come before the authority
  // identifier: a self-signed CA is its own issuer, and "keyid:always" then looks for the subject
  // identifier on this same certificate.
  add_extension(x, &ctx, NID_subject_key_identifier, "hash");
  add_extension(x, &ctx, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers every field and extension added before it.
  if (X509_sign(x, issuer_key, EVP_sha256()) == 0) throw_openssl("signing a test certificate");
  return cert;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data returns a pointer into the BIO's own buffer, so the text is copied out before
  // the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher and no passphrase the key is written unencrypted, so it can be loaded again
  // without a prompt.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

void write_file(const fs::path& path, const std::string& text) {
  // Binary mode keeps the bytes on disk equal to the PEM text in memory, with no line-end
  // conversion on Windows.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// ---- sockets ----

const tcp::endpoint kLoopbackAny(asio::ip::address_v4::loopback(), 0);

// A socket listening on 127.0.0.1 at a port the system picks. No address
// reuse: on some systems that would let another socket share the port.
tcp::acceptor listen_loopback(asio::io_context& io, int backlog) {
  tcp::acceptor acceptor(io);
  error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (ec) throw_error("socket", ec);
  acceptor.bind(kLoopbackAny, ec);
  if (ec) throw_error("bind 127.0.0.1:0", ec);
  acceptor.listen(backlog, ec);
  if (ec) throw_error("listen", ec);
  return acceptor;
}

// The server's certificate and key, read from their PEM texts.
void use_server_identity(SSL_CTX* ctx, const TestPki& pki) {
  BIO* cert_bio = BIO_new_mem_buf(pki.server_pem.data(), static_cast<int>(pki.server_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(pki.key_pem.data(), static_cast<int>(pki.key_pem.size()));
  X509* cert = cert_bio != nullptr ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = key_bio != nullptr ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context holds its own references to the certificate and key, so the local ones are
  // released on success and failure alike. The free functions accept null, which covers a step
  // that failed early. The error is thrown only after this cleanup.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!ok) throw_openssl("loading the test server certificate");
}

}  // namespace

TestPki make_test_pki(const fs::path& dir, const std::string& ca_name) {
  fs::create_directories(dir);
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) throw_openssl("generating test keys");
  Cert ca = make_cert(ca_key.get(), ca_name, nullptr, ca_key.get(), true);
  // The CA key signs the server certificate too. It is neither returned nor written out, so no
  // further certificate can be issued under this CA once the function ends.
  Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);

  TestPki pki;
  pki.ca_cert = dir / "ca.pem";
  pki.server_cert = dir / "server.pem";
  pki.server_key = dir / "server.key";
  pki.ca_pem = cert_pem(ca.get());
  pki.server_pem = cert_pem(server.get());
  pki.key_pem = key_pem(server_key.get());
  write_file(pki.ca_cert, pki.ca_pem);
  write_file(pki.server_cert, pki.server_pem);
  write_file(pki.server_key, pki.key_pem);
  return pki;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  std::string wanted = lower(name);
  // Only the wanted name is lowered here, because serve stores header names in lower case already.
  // With repeated headers the first one wins, and its value keeps its original case.
  for (const auto& [n, v] : headers) {
    if (n == wanted) return v;
  }
  return std::nullopt;
}

std::string RecordedRequest::path() const {
  std::string_view t = target;
  if (auto scheme = t.find("://"); scheme != std::string_view::npos && t.front() != '/') {
    t.remove_prefix(scheme + 3);
    auto slash = t.find('/');
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  return std::string(t.substr(0, t.find('?')));
}

// Handed out as a shared pointer to const, so a reply in progress keeps its route even if the test
// replaces that path meanwhile.
struct FakeFileHost::Route {
  bool redirect = false;
  std::string content;
  // A file of a served folder: read piece by piece when sent, never held
  // whole in memory. `content` is then unused and `file_size` the length.
  std::optional<fs::path> file;
  std::uint64_t file_size = 0;
  FileOptions options;
  std::string location;
  unsigned redirect_status = 302;
  std::vector<std::pair<std::string, std::string>> redirect_headers;
};

struct FakeFileHost::Listener {
  // Must be declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

// Belongs to the thread that serves it; only cut is also called from outside. The TLS object is
// freed in the destructor body, before the socket member closes the descriptor it uses.
struct FakeFileHost::Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  ~Connection() {
    if (ssl != nullptr) SSL_free(ssl);
  }

  tcp::socket socket;
  SSL* ssl = nullptr;
  std::string pending;  // bytes read but not yet used

  // Appends what arrives to `pending`; false at EOF or on an error.
  bool read_more() {
    char buf[16 * 1024];
    std::size_t got = 0;
    if (ssl != nullptr) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      got = static_cast<std::size_t>(n);
    } else {
      error_code ec;
      got = socket.read_some(asio::buffer(buf), ec);
      if (ec || got == 0) return false;
    }
    pending.append(buf, got);
    return true;
  }

  bool write_all(std::string_view data) {
    if (ssl == nullptr) {
      error_code ec;
      asio::write(socket, asio::buffer(data.data(), data.size()), ec);
      return !ec;
    }
    while (!data.empty()) {
      // SSL_write takes its length as an int, so larger data goes out in slices of at most 1 GiB.
      // The loop also carries on after a partial write.
      const int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void close_cleanly() {
    // Sends the TLS close_notify without waiting for the client's answer, so that the client can
    // tell a finished reply from a broken one.
    if (ssl != nullptr) SSL_shutdown(ssl);
    cut();
  }
  // An abrupt end: no TLS close_notify, no final chunk. Also called from
  // another thread to wake a blocked read or write.
  void cut() {
    error_code ignored;
    // Shuts the socket down but does not close it, so the descriptor stays valid for a thread
    // still blocked on it. An error only means the connection is already gone.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
};

FakeFileHost::FakeFileHost() { start(false, nullptr); }

FakeFileHost::FakeFileHost(const TestPki& pki) { start(true, &pki); }

void FakeFileHost::start(bool tls, const TestPki* pki) {
  // Without this, writing to a client that has hung up would end the whole test process on systems
  // that raise SIGPIPE.
  platform::ignore_broken_pipe_signal();
  tls_ = tls;
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) throw_openssl("SSL_CTX_new");
    try {
      use_server_identity(ctx, *pki);
    } catch (...) {
      // The destructor does not run when a constructor throws, so the context is released here.
      SSL_CTX_free(ctx);
      throw;
    }
    ssl_ctx_ = ctx;
  }
  listener_ = std::make_unique<Listener>();
  listener_->acceptor = listen_loopback(listener_->io, 64);
  port_ = listener_->acceptor.local_endpoint().port();
  // The first accept is queued before the thread starts, because io.run returns at once when it
  // has no work. The TLS context and port are also set by then, so the serving threads can read
  // them without a lock.
  accept_next();
  accept_thread_ = std::thread([this] { listener_->io.run(); });
}

void FakeFileHost::accept_next() {
  listener_->acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
    // Returning without queuing another accept leaves the io_context without work, which ends the
    // accept thread.
    if (ec) return;  // the listener was closed
    error_code ignored;
    // Headers and small pieces go out at once instead of waiting to be merged with later data, so
    // that holds and pacing show up at the client on time.
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(std::move(socket));
    // The lock covers both the stopping check and the new thread's entry in the list. The
    // connection also stays listed until the destructor, so its socket is shut down when serving
    // ends but closed only then.
    std::lock_guard g(mu_);
    if (stopping_) return;
    connections_.push_back(conn);
    threads_.emplace_back([this, conn] { serve(conn); });
    accept_next();
  });
}

FakeFileHost::~FakeFileHost() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  // The listener is closed on its own thread, which then has nothing left to run.
  asio::post(listener_->io, [this] {
    error_code ignored;
    listener_->acceptor.close(ignored);
  });
  // Once this thread has ended, nothing can add connections or threads, so the steps below see the
  // complete lists.
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard g(mu_);
    for (auto& c : connections_) c->cut();
  }
  held_cv_.notify_all();
  // Joined without holding mu_: a serving thread may need that mutex to record a request or leave
  // a hold, and joining under it would deadlock.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  connections_.clear();
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string FakeFileHost::authority() const { return "127.0.0.1:" + std::to_string(port_); }

// The path is appended as it is, so it has to begin with a slash.
std::string FakeFileHost::url(std::string_view path) const {
  return std::string(tls_ ? "https://" : "http://") + authority() + std::string(path);
}

void FakeFileHost::add_file(std::string path, std::string content, FileOptions options) {
  auto r = std::make_shared<Route>();
  r->content = std::move(content);
  r->options = std::move(options);
  std::lock_guard g(mu_);
  // Adding a path again replaces its route but not its hit count, so request numbers for faults
  // and content changes carry on from earlier requests.
  routes_[std::move(path)] = std::move(r);
}

// The folder is asked only when no added route matches, and a second call replaces the first
// folder.
void FakeFileHost::serve_folder(fs::path folder, FileOptions options) {
  std::lock_guard g(mu_);
  folder_ = std::make_pair(std::move(folder), std::move(options));
}

void FakeFileHost::add_redirect(std::string path, std::string location, unsigned status,
                                std::vector<std::pair<std::string, std::string>> headers) {
  auto r = std::make_shared<Route>();
  r->redirect = true;
  r->location = std::move(location);
  r->redirect_status = status;
  r->redirect_headers = std::move(headers);
  std::lock_guard g(mu_);
  routes_[std::move(path)] = std::move(r);
}

std::string FakeFileHost::add_redirect_chain(const std::string& prefix, int hops, const std::string& target_path) {
  if (hops <= 0) return target_path;
  // With prefix "/r" and 3 hops, "/r/0" leads to "/r/1", that to "/r/2", and that to the target.
  // Locations are full URLs of this host. Zero or fewer hops add no route and return the target
  // itself.
  for (int i = 0; i < hops; ++i) {
    std::string next = i + 1 < hops ? prefix + "/" + std::to_string(i + 1) : target_path;
    add_redirect(prefix + "/" + std::to_string(i), url(next));
  }
  return prefix + "/0";
}

void FakeFileHost::release_held() {
  {
    std::lock_guard g(mu_);
    // Never reset: once released, later replies with a hold pass straight through it.
    released_ = true;
  }
  held_cv_.notify_all();
}

bool FakeFileHost::wait_until_held(std::size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock g(mu_);
  // Counts replies held at this moment, not in total, and returns false if the deadline passes
  // first. The same condition variable also wakes the held replies, so notifications must go to
  // all waiters.
  return held_cv_.wait_for(g, deadline, [&] { return held_ >= count; });
}

std::vector<RecordedRequest> FakeFileHost::requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

std::size_t FakeFileHost::request_count() const {
  std::lock_guard g(mu_);
  return requests_.size();
}

std::vector<RecordedRequest> FakeFileHost::requests_for(std::string_view path) const {
  std::vector<RecordedRequest> out;
  // The loop runs over a copy of the log, so moving entries out leaves the recorded requests
  // intact. Paths are compared without their query.
  for (RecordedRequest& r : requests()) {
    if (r.path() == path) out.push_back(std::move(r));
  }
  return out;
}

std::shared_ptr<const FakeFileHost::Route> FakeFileHost::find_route(const std::string& path) const {
  std::optional<std::pair<fs::path, FileOptions>> folder;
  {
    std::lock_guard g(mu_);
    if (auto it = routes_.find(path); it != routes_.end()) return it->second;
    folder = folder_;
  }
  // Refuses the bare "/" and any path that contains two dots in a row, even inside a file name.
  if (!folder || path.size() < 2 || path.find("..") != std::string::npos) return nullptr;
  // The leading slash is dropped because joining an absolute path would replace the folder. The
  // path is not percent-decoded, so "%20" is looked up literally.
  fs::path file = folder->first / path.substr(1);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return nullptr;
  // The size is read afresh for each request, outside the lock, so a file replaced between two
  // requests is served at its new length.
  std::uint64_t size = fs::file_size(file, ec);
  if (ec) return nullptr;
  auto r = std::make_shared<Route>();
  r->file = file;
  r->file_size = size;
  r->options = folder->second;
  return r;
}

void FakeFileHost::serve(std::shared_ptr<Connection> conn) {
  if (tls_) {
    conn->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    // OpenSSL takes a socket as an int on every system (Windows included).
    SSL_set_fd(conn->ssl, static_cast<int>(conn->socket.native_handle()));
    // The handshake runs on the connection's own thread, so a slow client does not hold up
    // accepting. A client that rejects the certificate ends here and leaves no recorded request.
    if (SSL_accept(conn->ssl) != 1) {
      ERR_clear_error();
      conn->cut();
      return;
    }
  }
  for (;;) {
    // The request head.
    std::size_t head_end;
    while ((head_end = conn->pending.find("\r\n\r\n")) == std::string::npos) {
      if (conn->pending.size() > kHeaderLimit || !conn->read_more()) {
        conn->cut();
        return;
      }
    }
    std::string head = conn->pending.substr(0, head_end);
    // The 4 removes the blank line as well. Whatever remains is the start of the body or of the
    // next request, and is used before anything more is read.
    conn->pending.erase(0, head_end + 4);

    RecordedRequest req;
    std::string_view rest = head;
    std::string_view request_line = rest.substr(0, rest.find("\r\n"));
    // Skips the line and its CRLF. The last line of the head has no CRLF left, so the count is
    // limited to what remains.
    rest.remove_prefix(std::min(rest.size(), request_line.size() + 2));
    std::size_t sp1 = request_line.find(' ');
    std::size_t sp2 = request_line.rfind(' ');
    // The target lies between the first and last space: in "GET /a HTTP/1.1" these are at 3 and 6,
    // which gives "/a". With a single space both positions are equal and the request is refused.
    if (sp1 == std::string_view::npos || sp2 <= sp1) {
      conn->write_all("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      conn->close_cleanly();
      return;
    }
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    bool http10 = request_line.substr(sp2 + 1) == "HTTP/1.0";
    while (!rest.empty()) {
      std::string_view line = rest.substr(0, rest.find("\r\n"));
      rest.remove_prefix(std::min(rest.size(), line.size() + 2));
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      req.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    // The body has to be taken out of the pending bytes in full, or its remains would be read as
    // the next request head.
    if (auto length = req.header("content-length")) {
      std::size_t n = std::strtoull(length->c_str(), nullptr, 10);
      while (conn->pending.size() < n) {
        if (!conn->read_more()) {
          conn->cut();
          return;
        }
      }
      req.body = conn->pending.substr(0, n);
      conn->pending.erase(0, n);
    }
    bool keep_alive = !http10 && lower(req.header("connection").value_or("")) != "close";
    std::string path = req.path();
    bool head_only = req.method == "HEAD";
    std::string range = req.header("range").value_or("");
    std::size_t hit = 0;  // this request's number on its path, from 1
    {
      // Recorded before any reply goes out, so a client that has its answer will find its request
      // in the log. Counting under the same lock gives simultaneous requests on one path different
      // numbers.
      std::lock_guard g(mu_);
      requests_.push_back(req);
      hit = ++hits_[path];
    }

    auto route = find_route(path);
    std::string keep = keep_alive ? "" : "Connection: close\r\n";
    if (!route) {
      std::string body = "not found";
      conn->write_all("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n" + keep + "\r\n" + (head_only ? "" : body));
    } else if (route->redirect) {
      std::string extra;
      for (const auto& [n, v] : route->redirect_headers) extra += n + ": " + v + "\r\n";
      conn->write_all("HTTP/1.1 " + std::to_string(route->redirect_status) + " " + reason(route->redirect_status) +
                      "\r\nLocation: " + route->location + "\r\n" + extra + "Content-Length: 0\r\n" + keep +
                      "\r\n");
    } else {
      const FileOptions& o = route->options;
      // An empty list makes every request faulty. A list of just 1 spoils the first request and
      // lets a retry succeed. Failure status, cut and hold all depend on this flag.
      const bool faulty = o.faulty_requests.empty() ||
                          std::find(o.faulty_requests.begin(), o.faulty_requests.end(), hit) != o.faulty_requests.end();
      // With change_after at 2, requests 1 and 2 get the original and request 3 the changed one.
      // Zero turns the change off.
      const bool changed = o.change_after > 0 && hit > o.change_after;
      const std::string& content = changed ? o.changed_content : route->content;
      const std::optional<std::string>& etag = changed ? o.changed_etag : o.etag;
      const std::uint64_t total = route->file ? route->file_size : content.size();
      unsigned status = o.status;
      if (faulty && o.fail_status) status = *o.fail_status;
      const std::string failure_body = "failure";
      // The body is the span [first, first + length) of the content.
      std::uint64_t first = 0;
      // A route's own status, even an error such as 404, comes with the route's content. Only a
      // status put in by fail_status switches to the short failure text.
      std::uint64_t length = status == 200 || status == o.status ? total : failure_body.size();
      std::string extra;
      if (etag) extra += "ETag: " + *etag + "\r\n";
      // An If-Range that does not match the current ETag asks for the whole file.
      const auto if_range = req.header("if-range");
      const bool range_applies = !if_range || (etag && *if_range == *etag);
      if (status == 200 && o.honour_range && range_applies && lower(range).rfind("bytes=", 0) == 0) {
        std::string bounds = range.substr(6);
        std::size_t dash = bounds.find('-');
        std::uint64_t asked = std::strtoull(bounds.substr(0, dash).c_str(), nullptr, 10);
        // For 150 bytes, "bytes=100-199" gives a start of 100 and an end limited to 149, so 50
        // bytes go out as "bytes 100-149/150". An open end, "bytes=100-", gives the same span.
        // Both bounds are inclusive, hence the + 1 in the length.
        std::uint64_t last = total == 0 ? 0 : total - 1;
        if (dash != std::string::npos && dash + 1 < bounds.size()) {
          last = std::min<std::uint64_t>(last, std::strtoull(bounds.substr(dash + 1).c_str(), nullptr, 10));
        }
        // Answers from another offset than the one requested, to see whether the client checks
        // Content-Range. The limit keeps the start inside the content; empty content still ends in
        // a 416.
        if (o.range_start_override) asked = std::min<std::uint64_t>(*o.range_start_override, last);
        if (asked >= total) {
          status = 416;
          length = 0;
          extra += "Content-Range: bytes */" + std::to_string(total) + "\r\n";
        } else {
          status = 206;
          first = asked;
          length = last - asked + 1;
          extra += "Content-Range: bytes " + std::to_string(asked) + "-" + std::to_string(last) + "/" +
                   std::to_string(total) + "\r\n";
        }
      }
      if (head_only) length = 0;
      std::string headers = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" +
                            "Content-Type: " + o.content_type + "\r\n" + extra;
      if (o.honour_range && (status == 200 || status == 206)) headers += "Accept-Ranges: bytes\r\n";
      for (const auto& [n, v] : o.extra_headers) headers += n + ": " + v + "\r\n";
      bool close_after = !keep_alive;
      switch (o.framing) {
        case Framing::kContentLength:
          headers += "Content-Length: " + std::to_string(length) + "\r\n";
          break;
        case Framing::kChunked:
          headers += "Transfer-Encoding: chunked\r\n";
          break;
        case Framing::kCloseDelimited:
          // The end of such a body is marked only by the connection closing, so it can't be kept
          // for another request.
          close_after = true;
          break;
      }
      if (close_after) headers += "Connection: close\r\n";
      headers += "\r\n";
      if (!conn->write_all(headers)) {
        conn->cut();
        return;
      }

      bool chunked = o.framing == Framing::kChunked;
      auto emit = [&](std::string_view part) {
        // A chunk of size zero would end a chunked body early, so empty parts are not sent. Sizes
        // are written in hex: 65536 bytes are announced as "10000".
        if (part.empty()) return true;
        if (!chunked) return conn->write_all(part);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        return conn->write_all(size) && conn->write_all(part) && conn->write_all("\r\n");
      };
      // The connection's rate cap: a token bucket holding at most one
      // piece's worth of bytes.
      const std::uint64_t piece_bytes = o.rate_bytes_per_second > 0 ? kRatePieceBytes : kFilePieceBytes;
      const auto paced_from = std::chrono::steady_clock::now();
      std::uint64_t paced_bytes = 0;
      auto pace = [&](std::uint64_t n) {
        if (o.rate_bytes_per_second == 0) return;
        paced_bytes += n;
        // Works out when the bytes so far may have been sent, leaving one piece free. At 65536
        // bytes per second the first 64 KiB piece goes at once, the second after 1 second and the
        // third after 2, all measured from the start of the body.
        const auto due = paced_from + std::chrono::microseconds(
                                          (paced_bytes > piece_bytes ? paced_bytes - piece_bytes : 0) * 1000000 /
                                          o.rate_bytes_per_second);
        std::this_thread::sleep_until(due);
      };
      const std::string_view body_text =
          status == 200 || status == 206 || status == o.status ? std::string_view(content) : failure_body;
      // Sends the body bytes [from, to), a folder's file in pieces read as
      // they go.
      auto emit_span = [&](std::uint64_t from, std::uint64_t to) {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(nullptr, &std::fclose);
        if (route->file) {
          in.reset(platform::open_file(*route->file, "rb"));
          // The file is opened again for each span, so the part after a hold seeks to its own
          // place: the range start plus the offset within the body.
          if (!in || platform::seek_file(in.get(), static_cast<std::int64_t>(first + from), SEEK_SET) != 0) {
            return false;
          }
        }
        std::string piece;
        while (from < to) {
          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, piece_bytes));
          pace(n);
          // Comparing data pointers tells whether the failure text is being sent. A folder route
          // that fails by fail_status must send that text and not bytes of its file.
          if (route->file && body_text.data() != failure_body.data()) {
            piece.resize(n);
            if (std::fread(piece.data(), 1, piece.size(), in.get()) != piece.size()) return false;
            if (!emit(piece)) return false;
          } else if (!emit(body_text.substr(static_cast<std::size_t>(first + from), n))) {
            return false;
          }
          from += n;
        }
        return true;
      };
      const bool cuts = faulty && o.cut_after.has_value();
      std::uint64_t limit = cuts ? std::min<std::uint64_t>(*o.cut_after, length) : length;
      // With 100 bytes and a cut after 10, the headers have already announced 100 when the
      // connection ends. A cut at or beyond the length changes nothing.
      bool cut = cuts && *o.cut_after < length;
      bool sent = true;
      // The hold must lie strictly before the limit, so one placed at the cut or at the end of the
      // body is skipped.
      if (faulty && o.hold_after && *o.hold_after < limit) {
        // Counted as held before the bytes ahead of the hold go out, so a
        // client that has read them always finds the reply held.
        {
          std::lock_guard g(mu_);
          ++held_;
        }
        held_cv_.notify_all();
        sent = emit_span(0, *o.hold_after);
        {
          std::unique_lock g(mu_);
          // Ends on release, on shutdown or after the time limit. After a timeout the rest of the
          // body is sent as if released; on shutdown the reply is cut.
          if (sent) held_cv_.wait_for(g, kHoldLimit, [&] { return released_ || stopping_; });
          --held_;
          if (stopping_) sent = false;
        }
        if (sent) sent = emit_span(*o.hold_after, limit);
      } else {
        sent = emit_span(0, limit);
      }
      if (!sent || cut) {
        conn->cut();
        return;
      }
      if (chunked && !conn->write_all("0\r\n\r\n")) {
        conn->cut();
        return;
      }
      if (close_after) {
        conn->close_cleanly();
        return;
      }
      // Goes straight to the next request, since closing was already settled above, including for
      // close-delimited bodies. The check below serves the 404 and redirect replies.
      continue;
    }
    if (!keep_alive) {
      conn->close_cleanly();
      return;
    }
  }
}

struct StalledListener::Sockets {
  asio::io_context io;
  tcp::acceptor listener{io};
  std::vector<std::unique_ptr<tcp::socket>> fillers;
};

StalledListener::StalledListener() : sockets_(std::make_unique<Sockets>()) {
  // A backlog of 0 leaves room for one queued connection; once it is taken,
  // the system drops further handshakes and the clients keep retrying.
  sockets_->listener = listen_loopback(sockets_->io, 0);
  port_ = sockets_->listener.local_endpoint().port();
  const tcp::endpoint target(asio::ip::address_v4::loopback(), port_);
  // Opens connections until one is still pending after 300 ms. If all 16 settle, ready_ stays as
  // it was, so a test has to look at it before relying on the stall.
  for (int i = 0; i < 16 && !ready_; ++i) {
    auto filler = std::make_unique<tcp::socket>(sockets_->io);
    // Shared with the handler: an earlier connection may settle during a later wait.
    auto settled = std::make_shared<bool>(false);
    filler->async_connect(target, [settled](const error_code&) { *settled = true; });
    // Once run_for has used up its work the context counts as stopped, and the next run would
    // return at once without this.
    sockets_->io.restart();
    sockets_->io.run_for(std::chrono::milliseconds(300));
    // Kept open for the life of the listener, because closing a filler could free its place in the
    // queue.
    sockets_->fillers.push_back(std::move(filler));
    if (!*settled) ready_ = true;  // still pending: the queue is full
  }
}

StalledListener::~StalledListener() {
  for (auto& filler : sockets_->fillers) {
    error_code ignored;
    filler->close(ignored);
  }
}

std::uint16_t unused_loopback_port() {
  asio::io_context io;
  tcp::acceptor acceptor = listen_loopback(io, 1);
  // The acceptor closes on return, so connections to this port are refused as long as no other
  // program takes it.
  return acceptor.local_endpoint().port();
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value must be read before it is overwritten. The environment belongs to the whole
  // process, so guards on the same name have to end in reverse order to restore it properly.
  old_ = platform::env(name_.c_str());
  platform::set_env(name_.c_str(), value);
}

ScopedEnv::~ScopedEnv() { platform::set_env(name_.c_str(), old_); }

}  // namespace quillon::fakes
