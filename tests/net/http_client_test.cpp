// The download client (libcurl): its settings from the environment, the PEM
// scan of SSL_CERT_FILE, TLS with extra roots, proxies, redirects, ranges,
// cuts, aborts and the connect timeout, all against the loopback fake host.

#include "net/http_client.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <fstream>
#include <random>
#include <string_view>

#include "fakes/fake_file_host.h"
#include "platform/platform_texts.h"
#include "platform/system.h"
#include "support/test_support.h"

namespace quillon::net {
namespace {

using fakes::FakeFileHost;
using fakes::FileOptions;
using fakes::ScopedEnv;
using fakes::StalledListener;
using fakes::TestPki;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every variable this client reads, cleared for the life of a test.
struct CleanEnv {
  // Tests that need one of these variables declare a CleanEnv first and their own ScopedEnv after
  // it. The other way round, this would clear the value just set.
  ScopedEnv vars[9] = {{"SSL_CERT_FILE", std::nullopt}, {"HTTP_PROXY", std::nullopt},
                       {"http_proxy", std::nullopt},    {"HTTPS_PROXY", std::nullopt},
                       {"https_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                       {"all_proxy", std::nullopt},     {"NO_PROXY", std::nullopt},
                       {"no_proxy", std::nullopt}};
};

// Whether variable names are one whatever their letter case (Windows): there
// HTTP_PROXY and http_proxy are the same variable.
bool env_names_fold_case() {
  // Sets the upper-case name and looks for the lower-case one, so the system itself gives the
  // answer rather than a platform macro.
  ScopedEnv upper("QUILLON_CASE_PROBE", "1");
  return platform::env("quillon_case_probe").has_value();
}

// Whether a variable can hold bytes that are not UTF-8 (POSIX); Windows keeps
// UTF-16 text.
bool env_keeps_bytes() {
  ScopedEnv probe("QUILLON_BYTES_PROBE", "bad\xff");
  return platform::env("QUILLON_BYTES_PROBE") == "bad\xff";
}

// The system the user agent names: "Linux" or "Windows".
std::string system_name() {
  const std::string name(platform::platform_texts().system_name);
  EXPECT_TRUE(name == "Linux" || name == "Windows") << name;
  return name;
}

// The shared temporary folder, with small files written into it.
class TempDir : public quillon::test_support::TempDir {
 public:
  TempDir() : quillon::test_support::TempDir("quillon-http-") {}
  fs::path write(const std::string& name, const std::string& text) const {
    fs::path p = path() / name;
    // Binary mode keeps the line endings as given. The stream is a temporary, so the file is
    // flushed and closed by the end of this statement, before the path is handed out.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
};

// The DER of the one certificate in `pem`, decoded independently of the scan.
std::string der_of(const std::string& pem) {
  // The BIO reads straight from the memory of `pem` without copying it, so the string has to stay
  // alive until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return {};
  // With a null pointer i2d_X509 allocates the buffer itself and returns its length. The bytes are
  // copied into `out` before OPENSSL_free releases them.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// Keeps the first two lines of the base64 text: the markers stay, the DER
// inside is cut short and cannot be decoded.
std::string damaged(const std::string& pem) {
  // `first` is the end of the BEGIN line. The nested search then passes the end of the first
  // base64 line and stops at the end of the second, so three lines are kept in front of the new
  // END marker.
  std::size_t first = pem.find('\n');
  std::size_t third = pem.find('\n', pem.find('\n', first + 1) + 1);
  return pem.substr(0, third + 1) + "-----END CERTIFICATE-----\n";
}

// Expects bare newlines: a text that already had CRLF would come out with two carriage returns per
// line.
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Records what the callbacks were given. `responses` and `content_ranges` grow together, one entry
// per reported reply, so the same index belongs to the same reply and the size shows how many were
// reported.
struct Collected {
  std::vector<std::pair<long, std::optional<std::uint64_t>>> responses;
  std::vector<std::optional<std::string>> content_ranges;
  std::string body;
  std::size_t pieces = 0;
};

// The callbacks hold a reference to `c`, which must outlive the transfer. Both return true, so
// they never stop it; calling again with the same object adds to what is already there.
DownloadCallbacks collect_into(Collected& c) {
  DownloadCallbacks cb;
  cb.on_response = [&c](const ResponseHead& head) {
    c.responses.emplace_back(head.status, head.content_length);
    c.content_ranges.push_back(head.content_range);
    return true;
  };
  cb.on_data = [&c](std::string_view bytes) {
    c.body.append(bytes);
    ++c.pieces;
    return true;
  };
  return cb;
}

// Steps through the alphabet by 7: a, h, o, v, c and so on. As 7 and 26 share no factor, the text
// repeats only after 26 bytes, so a body that starts at a wrong offset shows up as a mismatch
// unless it is off by a multiple of 26.
std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Makes two unrelated test authorities once per suite rather than per test. The aliases below give
// this one class several suite names; GoogleTest runs the set-up and tear-down for each name, so
// the static pointers are filled anew for every suite.
class TestCertificates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    first_ = new TestPki(fakes::make_test_pki(dir_->path() / "first", "Quillon Test CA One"));
    second_ = new TestPki(fakes::make_test_pki(dir_->path() / "second", "Quillon Test CA Two"));
  }
  static void TearDownTestSuite() {
    delete first_;
    delete second_;
    // The folder goes last, as the files of both authorities were made inside it.
    delete dir_;
  }
  static TempDir* dir_;
  static TestPki* first_;
  static TestPki* second_;
};
TempDir* TestCertificates::dir_ = nullptr;
TestPki* TestCertificates::first_ = nullptr;
TestPki* TestCertificates::second_ = nullptr;

using PemScanTest = TestCertificates;

TEST_F(PemScanTest, KeepsEveryCompleteDecodableCertificateBlockInOrder) {
  const std::string a = first_->ca_pem;
  const std::string b = second_->ca_pem;
  const std::string der_a = der_of(a);
  const std::string der_b = der_of(b);
  ASSERT_FALSE(der_a.empty());
  // The two must differ, or the expected lists below could not show a wrong order.
  ASSERT_NE(der_a, der_b);
  // The expected lists hold DER in the order of the text. A block that cannot be decoded is
  // dropped without ending the scan: damaged(a) + b still yields b. In the case without line
  // breaks, cutting the final newline of `a` puts its END marker and the BEGIN marker of `b` on
  // one line.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"two certificates around a private key, with comments",
       "# test roots\nSubject: one\n" + a + "\n# the key below is not a certificate\n" + first_->key_pem +
           "Bag Attributes: none\n" + b + "trailing words\n",
       {der_a, der_b}},
      {"a damaged first block and a valid second", damaged(a) + b, {der_b}},
      {"an unfinished last block", a + "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIIY\n", {der_a}},
      // The block runs from a BEGIN to the next END, even across another
      // BEGIN; it cannot be decoded, and the scan goes on after that END.
      {"a BEGIN without its own END swallows the next block",
       "-----BEGIN CERTIFICATE-----\nMIIB\n" + b + a, {der_a}},
      {"a stray END marker before the first block", "-----END CERTIFICATE-----\n" + a, {der_a}},
      {"CRLF line endings", crlf(a) + crlf(b), {der_a, der_b}},
      {"markers without line breaks around them", a.substr(0, a.size() - 1) + b, {der_a, der_b}},
      {"no block at all", "just some text\n" + first_->key_pem, {}},
      {"empty text", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan_pem_certificates(c.text), c.expected);
  }
}

using DownloadSettingsTest = TestCertificates;

TEST_F(DownloadSettingsTest, FixedValues) {
  // Without this, an SSL_CERT_FILE in the developer's own environment could add roots and break
  // the check for none.
  CleanEnv env;
  DownloadSettings s = download_client_settings();
  EXPECT_EQ(s.user_agent, "QuillonDesktop/3.0.1 (" + system_name() + ")");
  EXPECT_EQ(s.connect_timeout, 20000ms);
  EXPECT_EQ(s.max_redirects, 10);
  EXPECT_TRUE(s.extra_roots_der().empty());
  // Shows that the factory really hands these settings to the client it builds.
  EXPECT_EQ(build_download_client()->settings().connect_timeout, 20000ms);
}

// A file that cannot be used leads to no extra roots and not to an error. The UTF-8 rule covers
// the whole file: one Latin-1 byte in a comment line discards a valid certificate below it.
TEST_F(DownloadSettingsTest, ExtraRootsComeOnlyFromAReadableUtf8CertFile) {
  TempDir tmp;
  const std::string a = first_->ca_pem;
  const std::string b = second_->ca_pem;
  struct Case {
    const char* name;
    std::optional<std::string> value;  // SSL_CERT_FILE
    std::vector<std::string> expected;
  } cases[] = {
      {"unset", std::nullopt, {}},
      {"two roots", tmp.write("two.pem", a + "# comment\n" + b).string(), {der_of(a), der_of(b)}},
      {"a damaged first block", tmp.write("damaged.pem", damaged(a) + b).string(), {der_of(b)}},
      {"a missing file", (tmp.path() / "missing.pem").string(), {}},
      {"a folder", tmp.path().string(), {}},
      {"a file that is not UTF-8", tmp.write("latin1.pem", "# caf\xe9 roots\n" + a).string(), {}},
      {"a file without any block", tmp.write("empty.pem", "nothing here\n").string(), {}},
      {"a name that is not UTF-8", (tmp.path() / "bad\xff.pem").string(), {}},
  };
  // The last case names a file that does exist under its non-UTF-8 name; a
  // system whose variables hold only text cannot name it.
  tmp.write("bad\xff.pem", a);
  const bool bytes = env_keeps_bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!bytes && std::string_view(c.name) == "a name that is not UTF-8") continue;
    // The order matters: all variables are cleared first, then the case's value is set. At the end
    // of the round they are undone in reverse.
    CleanEnv env;
    ScopedEnv cert_file("SSL_CERT_FILE", c.value);
    EXPECT_EQ(download_client_settings().extra_roots_der(), c.expected);
  }
}

TEST(ProxySettingsTest, UpperCaseWinsAndEmptyCountsAsUnset) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> vars;
    // The braces below fill the fields in the order http, https, all, no_proxy, so reordering the
    // fields of ProxySettings would change what these cases mean.
    ProxySettings expected;
    bool both_cases = false;  // sets a name in upper and in lower case
  } cases[] = {
      {"nothing", {}, {}},
      {"lower case only",
       {{"http_proxy", "http://a:1"}, {"https_proxy", "http://b:2"}, {"all_proxy", "http://c:3"}, {"no_proxy", "x"}},
       {"http://a:1", "http://b:2", "http://c:3", "x"}},
      {"upper case wins",
       {{"HTTP_PROXY", "http://A:1"}, {"http_proxy", "http://a:1"}, {"NO_PROXY", "X"}, {"no_proxy", "x"}},
       {"http://A:1", std::nullopt, std::nullopt, "X"},
       true},
      {"an empty upper-case value gives way",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://b:2"}},
       {std::nullopt, "http://b:2", std::nullopt, std::nullopt},
       true},
      {"empty values", {{"ALL_PROXY", ""}, {"no_proxy", ""}}, {}},
  };
  // Where the two cases of a name are one variable, the cases of both say
  // nothing of which wins.
  const bool one_variable = env_names_fold_case();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.both_cases && one_variable) continue;
    CleanEnv env;
    // The guards sit behind pointers so that the growing vector moves pointers and not guards.
    // Declared after `env`, they are gone before it restores the outer values.
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (auto [name, value] : c.vars) set.push_back(std::make_unique<ScopedEnv>(name, value));
    ProxySettings p = proxy_settings_from_env();
    EXPECT_EQ(p.http, c.expected.http);
    EXPECT_EQ(p.https, c.expected.https);
    EXPECT_EQ(p.all, c.expected.all);
    EXPECT_EQ(p.no_proxy, c.expected.no_proxy);
  }
}

TEST(DownloadClientTest, SendsItsUserAgentAndAcceptAndReportsTheReply) {
  CleanEnv env;
  FakeFileHost host;
  host.add_file("/model.gguf", patterned(5000));
  host.add_file("/gone", "no such model", FileOptions{.status = 404});
  auto client = build_download_client();

  Collected got;
  // The second field is the first byte wanted; nullopt asks for the whole file, and then no Range
  // header may be sent, as checked below.
  auto r = client->get({host.url("/model.gguf"), std::nullopt}, collect_into(got));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->aborted);
  ASSERT_EQ(got.responses.size(), 1u);
  // The length is the one the host announced, known before any of the body has arrived.
  EXPECT_EQ(got.responses[0], std::make_pair(200L, std::optional<std::uint64_t>(5000)));
  EXPECT_EQ(got.body, patterned(5000));
  auto seen = host.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/model.gguf");
  EXPECT_EQ(seen[0].header("user-agent"), "QuillonDesktop/3.0.1 (" + system_name() + ")");
  EXPECT_EQ(seen[0].header("accept"), "*/*");
  EXPECT_EQ(seen[0].header("range"), std::nullopt);

  // A refused status is a reply, not an error: the caller decides.
  Collected missing;
  auto r404 = client->get({host.url("/gone"), std::nullopt}, collect_into(missing));
  ASSERT_TRUE(r404.has_value()) << r404.error().message;
  EXPECT_EQ(r404->status, 404);
  ASSERT_EQ(missing.responses.size(), 1u);
  EXPECT_EQ(missing.responses[0].first, 404);
}

TEST(DownloadClientTest, RangeRequests) {
  CleanEnv env;
  const std::string content = patterned(1000);
  FakeFileHost host;
  host.add_file("/ranged", content);
  host.add_file("/ignores-range", content, FileOptions{.honour_range = false});
  host.add_file("/chunked", content, FileOptions{.framing = fakes::Framing::kChunked});
  auto client = build_download_client();
  // For the 1000-byte file, a start of 400 leaves 600 bytes, 400 to 999. A start of 1000 is just
  // past the end and gives 416 with an empty body. A host that ignores the range answers 200 with
  // everything, which the caller can tell only from the status and the absent Content-Range.
  // Chunked replies announce no length.
  struct Case {
    const char* path;
    std::optional<std::uint64_t> start;
    long status;
    std::optional<std::uint64_t> length;
    std::string body;
    std::optional<std::string> content_range;
  } cases[] = {
      {"/ranged", 400, 206, 600, content.substr(400), "bytes 400-999/1000"},
      {"/ranged", 0, 206, 1000, content, "bytes 0-999/1000"},
      {"/ranged", 999, 206, 1, content.substr(999), "bytes 999-999/1000"},
      {"/ranged", 1000, 416, 0, "", "bytes */1000"},
      {"/ignores-range", 400, 200, 1000, content, std::nullopt},
      {"/chunked", 100, 206, std::nullopt, content.substr(100), "bytes 100-999/1000"},
  };
  for (const Case& c : cases) {
    // The start is read without a check here and below, so each case has to set one.
    SCOPED_TRACE(std::string(c.path) + " from " + std::to_string(*c.start));
    // Only this path counts: under a parallel test run another process may
    // reach a reused loopback port (a health poll, say).
    auto of_this_path = [&] {
      std::vector<fakes::RecordedRequest> mine;
      for (const auto& seen : host.requests()) {
        if (seen.path() == c.path) mine.push_back(seen);
      }
      return mine;
    };
    // Several cases use the same path on one host, so the test looks for exactly one more request
    // than before.
    const std::size_t before = of_this_path().size();
    Collected got;
    auto r = client->get({host.url(c.path), c.start}, collect_into(got));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, c.status);
    ASSERT_EQ(got.responses.size(), 1u);
    EXPECT_EQ(got.responses[0].first, c.status);
    EXPECT_EQ(got.responses[0].second, c.length);
    EXPECT_EQ(got.content_ranges[0], c.content_range);
    EXPECT_EQ(got.body, c.body);
    auto mine = of_this_path();
    ASSERT_EQ(mine.size(), before + 1);
    // The range has no end when only a start is given, which asks for the rest of the file.
    EXPECT_EQ(mine.back().header("range"), "bytes=" + std::to_string(*c.start) + "-");
  }
}

TEST(DownloadClientTest, FollowsTenRedirectsAndRefusesTheEleventh) {
  CleanEnv env;
  FakeFileHost host;
  host.add_file("/final", "arrived");
  // A chain of ten hops costs ten redirect replies and one for the file itself, hence the eleven
  // requests counted below.
  std::string ten = host.add_redirect_chain("/ten", 10, "/final");
  std::string eleven = host.add_redirect_chain("/eleven", 11, "/final");
  auto client = build_download_client();

  Collected got;
  auto r = client->get({host.url(ten), std::nullopt}, collect_into(got));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(got.body, "arrived");
  // Only the final reply is reported, not the redirects on the way.
  ASSERT_EQ(got.responses.size(), 1u);
  EXPECT_EQ(got.responses[0], std::make_pair(200L, std::optional<std::uint64_t>(7)));
  // Counted before the second download, since the host's counter runs on.
  EXPECT_EQ(host.request_count(), 11u);

  Collected refused;
  auto r11 = client->get({host.url(eleven), std::nullopt}, collect_into(refused));
  ASSERT_FALSE(r11.has_value());
  // The wording comes from libcurl, and the 10 in it is the client's max_redirects.
  EXPECT_NE(r11.error().message.find("Maximum (10) redirects followed"), std::string::npos) << r11.error().message;
  // The redirect at which the client gave up is not reported as a reply either.
  EXPECT_TRUE(refused.responses.empty());
  EXPECT_TRUE(refused.body.empty());
}

TEST(DownloadClientTest, ACutConnectionFailsAfterTheReplyWasReported) {
  CleanEnv env;
  const std::string content = patterned(4000);
  FakeFileHost host;
  // The host closes after 1500 of 4000 bytes. With a Content-Length the body is too short; with
  // chunks the closing chunk never comes. Both have to count as failures and not as a short file.
  host.add_file("/length", content, FileOptions{.cut_after = 1500});
  host.add_file("/chunked", content, FileOptions{.framing = fakes::Framing::kChunked, .cut_after = 1500});
  auto client = build_download_client();
  for (const char* path : {"/length", "/chunked"}) {
    SCOPED_TRACE(path);
    Collected got;
    auto r = client->get({host.url(path), std::nullopt}, collect_into(got));
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().message.empty());
    ASSERT_EQ(got.responses.size(), 1u);
    EXPECT_EQ(got.responses[0].first, 200);
    // The bytes before the cut were already handed over, so a caller that sees the error still
    // holds a valid beginning of the file.
    EXPECT_EQ(got.body, content.substr(0, 1500));
  }
}

TEST(DownloadClientTest, ACallbackReturningFalseAbortsWithoutAnError) {
  CleanEnv env;
  FakeFileHost host;
  host.add_file("/big", patterned(256 * 1024));
  auto client = build_download_client();

  // Stop at the first piece: nothing more is delivered.
  std::size_t pieces = 0;
  DownloadCallbacks stop_at_data;
  stop_at_data.on_response = [](const ResponseHead&) { return true; };
  stop_at_data.on_data = [&](std::string_view) {
    ++pieces;
    return false;
  };
  auto r = client->get({host.url("/big"), std::nullopt}, stop_at_data);
  // A stop asked for by the caller comes back as a value with `aborted` set, which keeps it apart
  // from a broken connection, where the result holds an error.
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->aborted);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(pieces, 1u);

  // Refuse the reply itself: no body at all.
  bool any_data = false;
  DownloadCallbacks refuse;
  refuse.on_response = [](const ResponseHead&) { return false; };
  refuse.on_data = [&](std::string_view) {
    any_data = true;
    return true;
  };
  auto r2 = client->get({host.url("/big"), std::nullopt}, refuse);
  ASSERT_TRUE(r2.has_value()) << r2.error().message;
  EXPECT_TRUE(r2->aborted);
  // The status is filled in even though the callback turned the reply down.
  EXPECT_EQ(r2->status, 200);
  EXPECT_FALSE(any_data);
}

TEST(DownloadClientTest, ConnectionErrorsCarryCurlsText) {
  CleanEnv env;
  auto client = build_download_client();
  Collected got;
  auto refused = client->get({"http://127.0.0.1:" + std::to_string(fakes::unused_loopback_port()) + "/x",
                              std::nullopt},
                             collect_into(got));
  ASSERT_FALSE(refused.has_value());
  // This is libcurl's text for a refused connection, passed on in the error message.
  EXPECT_NE(refused.error().message.find("Couldn't connect to server"), std::string::npos)
      << refused.error().message;
  EXPECT_TRUE(got.responses.empty());

  // The timeout itself, with a short value in place of the 20 seconds.
  StalledListener stalled;
  // With the accept queue full, a new connection is never completed, so the connect timeout is
  // what ends the attempt.
  ASSERT_TRUE(stalled.ready()) << "could not fill the accept queue";
  DownloadSettings quick = download_client_settings();
  quick.connect_timeout = 300ms;
  // Built directly from changed settings, because build_download_client() takes none.
  DownloadClient impatient(quick);
  auto timed_out =
      impatient.get({"http://127.0.0.1:" + std::to_string(stalled.port()) + "/x", std::nullopt}, collect_into(got));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_NE(timed_out.error().message.find("Timeout was reached"), std::string::npos)
      << timed_out.error().message;
  // `got` is shared with the refused attempt above; it stays empty only if neither attempt
  // reported a reply.
  EXPECT_TRUE(got.responses.empty());
}

// The unit may be in any letter case and be followed by more than one space. A start needs digits
// and a dash after them, so "bytes 12" gives none. A number too large for 64 bits gives none as
// well, rather than a wrapped offset.
TEST(DownloadClientTest, ContentRangeStart) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> start;
  } cases[] = {
      {"bytes 400-999/1000", 400},  {"bytes 0-0/*", 0},          {"Bytes  7-9/10", 7},
      {"bytes */1000", std::nullopt}, {"items 1-2/3", std::nullopt}, {"bytes 12", std::nullopt},
      {"bytes -5/10", std::nullopt},  {"", std::nullopt},
      {"bytes 99999999999999999999-1/2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(content_range_start(c.value), c.start);
  }
}

TEST(DownloadClientTest, ContentRangeTotal) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> total;
  } cases[] = {
      {"bytes 400-999/1000", 1000}, {"bytes */5368709120", 5368709120u}, {"bytes 0-0/*", std::nullopt},
      {"items */3", std::nullopt},  {"bytes */", std::nullopt},           {"bytes */12x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(content_range_total(c.value), c.total);
  }
}

// What a resume needs from the reply: the validators (the digest a model
// host names before its redirect included), range support, and If-Range and
// closed ranges on the request.
TEST(DownloadClientTest, ValidatorsRangesAndIfRange) {
  CleanEnv env;
  FakeFileHost host;
  host.add_file("/files/m", patterned(5000), FileOptions{.etag = "\"cdn-1\""});
  // The digest header is on the 302 alone; the file's own reply carries just the ETag.
  host.add_redirect("/m", host.url("/files/m"), 302, {{"X-Linked-Etag", "\"digest\""}});
  auto client = build_download_client();
  ResponseHead head;
  std::string body;
  DownloadCallbacks cb;
  cb.on_response = [&](const ResponseHead& h) {
    // Copied because the checks run after the call has returned.
    head = h;
    return true;
  };
  cb.on_data = [&](std::string_view bytes) {
    body.append(bytes);
    return true;
  };
  ASSERT_TRUE(client->get({host.url("/m"), std::nullopt}, cb).has_value());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.etag, "\"cdn-1\"");
  // The value was taken from the redirect and carried over to the final reply, as redirects are
  // not reported on their own.
  EXPECT_EQ(head.linked_etag, "\"digest\"");
  EXPECT_TRUE(head.accepts_ranges);

  // The callbacks append, so the body is emptied before each further request.
  body.clear();
  // Both ends of the range are inclusive: 1000 to 1999 is 1000 bytes.
  ASSERT_TRUE(client->get({host.url("/files/m"), 1000, 1999, "\"cdn-1\""}, cb).has_value());
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(body, patterned(5000).substr(1000, 1000));
  EXPECT_EQ(host.requests().back().header("range"), "bytes=1000-1999");
  EXPECT_EQ(host.requests().back().header("if-range"), "\"cdn-1\"");
  // Another version on the host: the whole file comes back.
  body.clear();
  // The validator does not match the host's, so If-Range makes the host ignore the range and send
  // all 5000 bytes with status 200. A resuming caller must not append these at offset 1000.
  ASSERT_TRUE(client->get({host.url("/files/m"), 1000, std::nullopt, "\"cdn-0\""}, cb).has_value());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(body, patterned(5000));
}

// keep_going is asked while no byte arrives, so a stalled transfer can be
// stopped long before the low-speed limit; several transfers share one
// thread.
TEST(DownloadClientTest, TransfersStopWhenAskedEvenWhileStalled) {
  CleanEnv env;
  FakeFileHost host;
  // The host sends 3000 bytes and then goes quiet with the connection still open, so this transfer
  // cannot finish by itself.
  host.add_file("/stalls", patterned(100000), FileOptions{.hold_after = 3000});
  host.add_file("/flows", patterned(70000));
  DownloadClient client(download_client_settings());
  TransferSet set(client);
  std::atomic<bool> stop{false};
  Collected stalled;
  Collected flowing;
  DownloadCallbacks stalls = collect_into(stalled);
  // Only the stalled transfer gets this callback, so the stop must leave the other one alone.
  stalls.keep_going = [&] { return !stop.load(); };
  const std::size_t a = set.add({host.url("/stalls"), std::nullopt}, stalls);
  const std::size_t b = set.add({host.url("/flows"), std::nullopt}, collect_into(flowing));
  // Called repeatedly while the transfers run. It raises `stop` once the stalled one has its 3000
  // bytes and the other is complete; returning true keeps the set as a whole going, so the stalled
  // transfer ends through its own keep_going.
  set.run([&] {
    if (stalled.body.size() == 3000 && flowing.body.size() == 70000) stop = true;
    return true;
  });
  // Comes after run(): released earlier, the host would send the rest and the transfer could end
  // without being stopped.
  host.release_held();
  ASSERT_TRUE(set.outcome(a).has_value());
  EXPECT_TRUE(set.outcome(a)->aborted);
  ASSERT_TRUE(set.outcome(b).has_value());
  EXPECT_FALSE(set.outcome(b)->aborted);
  EXPECT_EQ(flowing.body, patterned(70000));
}

// A peer that stops sending mid-body ends the transfer with curl's own
// low-speed error instead of holding it forever.
TEST(DownloadClientTest, AStalledBodyEndsAtTheLowSpeedLimit) {
  CleanEnv env;
  FakeFileHost host;
  host.add_file("/stalls", patterned(100000), FileOptions{.hold_after = 3000});
  DownloadSettings settings = download_client_settings();
  // One second in place of 30 keeps the test short; the speed limit stays as the settings have it.
  settings.low_speed_time = 1s;
  DownloadClient client(settings);
  Collected got;
  auto r = client.get({host.url("/stalls"), std::nullopt}, collect_into(got));
  host.release_held();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("Operation too slow"), std::string::npos) << r.error().message;
  ASSERT_EQ(got.responses.size(), 1u);
  // What came before the stall was delivered, although the transfer ends in an error.
  EXPECT_EQ(got.body, patterned(3000));
  // The transfer above ran with a shortened time, so the values that ordinary clients get are
  // checked separately.
  EXPECT_EQ(download_client_settings().low_speed_limit, 1);
  EXPECT_EQ(download_client_settings().low_speed_time, 30s);
}

using DownloadTlsTest = TestCertificates;

TEST_F(DownloadTlsTest, TrustsATestCaOnlyThroughSslCertFile) {
  // The host presents a certificate from the first authority, so just the case that names that CA
  // may connect.
  FakeFileHost host(*first_);
  host.add_file("/secure.bin", "over tls");
  struct Case {
    const char* name;
    std::optional<fs::path> cert_file;
    bool ok;
  } cases[] = {
      {"the host's CA", first_->ca_cert, true},
      {"no extra roots", std::nullopt, false},
      {"another CA", second_->ca_cert, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanEnv env;
    std::optional<std::string> value;
    if (c.cert_file) value = c.cert_file->string();
    ScopedEnv cert_file("SSL_CERT_FILE", value);
    auto client = build_download_client();  // SSL_CERT_FILE is read here
    Collected got;
    auto r = client->get({host.url("/secure.bin"), std::nullopt}, collect_into(got));
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(got.body, "over tls");
    } else {
      ASSERT_FALSE(r.has_value());
      // The message has to mention the certificate, so that a failure for some other reason does
      // not pass as a refused one.
      EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;
      // The handshake fails before any request is sent, so there is no reply to report.
      EXPECT_TRUE(got.responses.empty());
    }
  }
}

TEST_F(DownloadTlsTest, RedirectsAndRangesWorkOverTls) {
  CleanEnv env;
  ScopedEnv cert_file("SSL_CERT_FILE", first_->ca_cert.string());
  FakeFileHost host(*first_);
  host.add_file("/file", patterned(3000));
  std::string start = host.add_redirect_chain("/hop", 3, "/file");
  auto client = build_download_client();
  Collected got;
  // The start must survive three redirects: the last request still carries the range, and 2000 of
  // the 3000 bytes arrive.
  auto r = client->get({host.url(start), 1000}, collect_into(got));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(got.body, patterned(3000).substr(1000));
  EXPECT_EQ(host.requests().back().header("range"), "bytes=1000-");
}

// Both hosts serve the same path with different bodies, so the body shows which of them answered.
TEST(DownloadProxyTest, ProxyVariablesReadWhenTheClientIsBuilt) {
  FakeFileHost origin;
  origin.add_file("/file", "from origin");
  FakeFileHost proxy;
  proxy.add_file("/file", "from proxy");
  const std::string proxy_url = "http://" + proxy.authority();
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> vars;  // set before the client is built
    bool via_proxy;
    bool both_cases = false;  // sets a name in upper and in lower case
  } cases[] = {
      {"HTTP_PROXY", {{"HTTP_PROXY", proxy_url}}, true},
      {"http_proxy", {{"http_proxy", proxy_url}}, true},
      {"ALL_PROXY", {{"ALL_PROXY", proxy_url}}, true},
      {"HTTP_PROXY wins over a broken http_proxy",
       {{"HTTP_PROXY", proxy_url}, {"http_proxy", "http://127.0.0.1:1"}},
       true,
       true},
      {"HTTPS_PROXY is not for http URLs", {{"HTTPS_PROXY", proxy_url}}, false},
      {"NO_PROXY names the host", {{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"no_proxy names the host", {{"ALL_PROXY", proxy_url}, {"no_proxy", "localhost,127.0.0.1"}}, false},
      {"NO_PROXY names another host", {{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "example.invalid"}}, true},
      {"nothing set", {}, false},
  };
  const bool one_variable = env_names_fold_case();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.both_cases && one_variable) continue;
    // Both hosts are shared by all cases, so each case compares with the counts from before it.
    std::size_t proxy_before = proxy.request_count();
    std::size_t origin_before = origin.request_count();
    // Declared outside the block so that the client outlives the variables it was built from.
    std::shared_ptr<DownloadClient> client;
    {
      CleanEnv env;
      std::vector<std::unique_ptr<ScopedEnv>> set;
      for (const auto& [name, value] : c.vars) set.push_back(std::make_unique<ScopedEnv>(name, value));
      client = build_download_client();
    }
    // Variables set after the client was built change nothing: curl must
    // not read them itself.
    CleanEnv env;
    // Set to contradict the case. If the proxy was chosen at build time, this names an address
    // that does not work; if not, it names the working proxy. A client that read the variable late
    // would fail in the first case and return "from proxy" in the second.
    ScopedEnv late("http_proxy", c.via_proxy ? std::string("http://127.0.0.1:1") : proxy_url);
    Collected got;
    auto r = client->get({origin.url("/file"), std::nullopt}, collect_into(got));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(got.body, c.via_proxy ? "from proxy" : "from origin");
    if (c.via_proxy) {
      // An assertion and not an expectation, because back() below needs a recorded request.
      ASSERT_EQ(proxy.request_count(), proxy_before + 1);
      EXPECT_EQ(origin.request_count(), origin_before);
      // A forward proxy gets the absolute form of the URL.
      EXPECT_EQ(proxy.requests().back().target, origin.url("/file"));
    } else {
      EXPECT_EQ(proxy.request_count(), proxy_before);
      ASSERT_EQ(origin.request_count(), origin_before + 1);
      // Sent directly, the request names just the path.
      EXPECT_EQ(origin.requests().back().target, "/file");
    }
  }
}

TEST(DownloadClientTest, ServesSeveralThreadsAtOnce) {
  CleanEnv env;
  FakeFileHost host;
  host.add_file("/a", patterned(100000));
  auto client = build_download_client();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Each thread has its own record, so the client and the host are all the transfers share.
      Collected got;
      auto r = client->get({host.url("/a"), std::nullopt}, collect_into(got));
      // The threads only count successes; the comparison is made once on the main thread.
      if (r.has_value() && got.body == patterned(100000)) ++good;
    });
  }
  // Joined before the count is read and before the client and the host, which the threads use by
  // reference, are destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);
}

}  // namespace
}  // namespace quillon::net
