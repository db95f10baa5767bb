// Model downloads against the loopback fake file host: presence, the
// auxiliary file first, Range resume, restarts, a wrong Content-Range,
// cancel, validation, cuts and stalls, redirects and TLS.

#include "downloader/downloader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "fakes/fake_file_host.h"
#include "support/test_support.h"
#include "platform/system.h"

namespace quillon::downloader {
namespace {

using fakes::FakeFileHost;
using fakes::FileOptions;
using fakes::ScopedEnv;
using test_support::wait_until;
using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;

// `size` bytes that begin with "GGUF" and differ from file to file by `seed`.
std::string model_bytes(std::size_t size, char seed = 'a') {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 23);
  s.replace(0, 4, "GGUF");
  return s;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::uint64_t size_of(const fs::path& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

net::DownloadSettings plain_settings() {
  net::DownloadSettings s;
  s.user_agent = net::download_user_agent();
  s.connect_timeout = 20s;
  return s;
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : work_(asio::make_work_guard(io_)) {
    std::random_device rd;
    dir_ = fs::temp_directory_path() /
           ("quillon-download-" + std::to_string(quillon::platform::current_process_id()) + "-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_ / "models");
    downloader_ = make_downloader(plain_settings());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~DownloadTest() override {
    host_.release_held();
    work_.reset();
    for (auto& t : threads_) t.join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::shared_ptr<Downloader> make_downloader(net::DownloadSettings settings) {
    return std::make_shared<Downloader>(models(), std::make_shared<net::DownloadClient>(std::move(settings)));
  }

  fs::path models() const { return dir_ / "models"; }

  // A single-file model served by `host` at "/<filename>".
  static catalog::CatalogModel single(const FakeFileHost& host, const std::string& filename, std::uint64_t size,
                                      const std::string& id = "small") {
    catalog::CatalogModel m;
    m.id = id;
    m.filename = filename;
    m.download_url = host.url("/" + filename);
    m.size_bytes = size;
    return m;
  }
  catalog::CatalogModel single(const std::string& filename, std::uint64_t size, const std::string& id = "small") {
    return single(host_, filename, size, id);
  }

  std::future<void> start(catalog::CatalogModel model, std::shared_ptr<Downloader> d = nullptr) {
    return asio::co_spawn(io_, run_model_download(d ? d : downloader_, std::move(model)), asio::use_future);
  }

  // Runs a download to its end (within the deadline) and returns the status.
  DownloadStatus run(catalog::CatalogModel model, std::shared_ptr<Downloader> d = nullptr) {
    auto done = start(std::move(model), d);
    EXPECT_EQ(done.wait_for(kDeadline), std::future_status::ready) << "the download did not end";
    return status(d);
  }

  DownloadStatus status(std::shared_ptr<Downloader> d = nullptr) {
    auto got = asio::co_spawn(io_, (d ? d : downloader_)->status.get(), asio::use_future);
    EXPECT_EQ(got.wait_for(kDeadline), std::future_status::ready);
    return got.get();
  }

  fs::path dir_;
  FakeFileHost host_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<Downloader> downloader_;
};

TEST_F(DownloadTest, FilesAlreadyPresentMakeNoRequest) {
  catalog::CatalogModel m = single("model.gguf", 5000, "big");
  m.auxiliary_filename = "aux.gguf";
  m.auxiliary_url = host_.url("/aux.gguf");
  m.auxiliary_size_bytes = 3000;
  // 99 % of the catalog size is enough to count as present.
  write_file(models() / "model.gguf", model_bytes(4950));
  write_file(models() / "aux.gguf", model_bytes(3000));
  EXPECT_EQ(run(m), (DownloadStatus{false, "big", "Ready: model.gguf", 0, 8000, std::nullopt}));
  EXPECT_EQ(host_.request_count(), 0u);
}

TEST_F(DownloadTest, AuxiliaryFileFirstThenTheModelCountingOnFromTheAuxiliarySize) {
  const std::string aux = model_bytes(20000, 'b');
  const std::string model = model_bytes(60000, 'c');
  host_.add_file("/aux.gguf", aux);
  host_.add_file("/model.gguf", model, FileOptions{.hold_after = 1000});
  catalog::CatalogModel m = single("model.gguf", model.size(), "big");
  m.auxiliary_filename = "aux.gguf";
  m.auxiliary_url = host_.url("/aux.gguf");
  m.auxiliary_size_bytes = aux.size();
  // A damaged destination is downloaded again and replaced.
  write_file(models() / "model.gguf", "not a model");
  // A cancel given while nothing runs does not touch the next download.
  cancel_download(*downloader_);

  auto done = start(m);
  ASSERT_TRUE(host_.wait_until_held(1, kDeadline));
  ASSERT_TRUE(wait_until([&] { return status().stage_label == "Downloading model.gguf"; }));
  DownloadStatus during = status();
  EXPECT_TRUE(during.active);
  EXPECT_GE(during.bytes_done, aux.size());
  EXPECT_LE(during.bytes_done, aux.size() + 1000);
  EXPECT_EQ(during.bytes_total, aux.size() + model.size());
  EXPECT_EQ(read_file(models() / "aux.gguf"), aux);  // already in place
  host_.release_held();
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);

  EXPECT_EQ(status(), (DownloadStatus{false, "big", "Ready: model.gguf", aux.size() + model.size(),
                                      aux.size() + model.size(), std::nullopt}));
  auto seen = host_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path(), "/aux.gguf");
  EXPECT_EQ(seen[1].path(), "/model.gguf");
  EXPECT_EQ(seen[1].header("range"), std::nullopt);
  EXPECT_EQ(read_file(models() / "model.gguf"), model);
  EXPECT_FALSE(fs::exists(models() / "model.gguf.part"));
  EXPECT_FALSE(fs::exists(models() / "aux.gguf.part"));
}

// A partial file shorter than the expected size is resumed with a Range
// request; the reply decides whether its bytes are appended or start anew.
// The kept bytes are trusted as they are.
TEST_F(DownloadTest, ResumeFromThePartialFile) {
  const std::string content = model_bytes(50000);
  const std::string kept_head = "GGUF" + std::string(11996, 'k');  // not the content's bytes
  struct Case {
    const char* name;
    std::string part;
    FileOptions options;
    std::optional<std::string> range;  // the header sent
    std::string result;
  } cases[] = {
      {"206 appends", kept_head, {}, "bytes=12000-", kept_head + content.substr(12000)},
      {"a 200 restarts", kept_head, {.honour_range = false}, "bytes=12000-", content},
      {"a 206 from byte 0 restarts", kept_head, {.range_start_override = 0}, "bytes=12000-", content},
      {"an empty partial file", "", {}, std::nullopt, content},
      {"a partial file as long as expected", std::string(50000, 'x'), {}, std::nullopt, content},
      {"a partial file longer than expected", std::string(50100, 'x'), {}, std::nullopt, content},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path part = models() / "resume.gguf.part";
    write_file(part, c.part);
    host_.add_file("/resume.gguf", content, c.options);
    auto before = host_.request_count();
    DownloadStatus end = run(single("resume.gguf", content.size()));
    EXPECT_EQ(end.error, std::nullopt);
    EXPECT_EQ(end.stage_label, "Ready: resume.gguf");
    EXPECT_EQ(end.bytes_done, c.result.size());
    EXPECT_EQ(read_file(models() / "resume.gguf"), c.result);
    EXPECT_FALSE(fs::exists(part));
    auto seen = host_.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().header("range"), c.range);
    fs::remove(models() / "resume.gguf");
  }
}

// When the transfer stage begins the count stands at the kept bytes for an
// append and falls back to the base for a restart.
TEST_F(DownloadTest, TheTransferStageStartsCountingAtTheKeptBytes) {
  const std::string content = model_bytes(50000);
  struct Case {
    const char* name;
    FileOptions options;
    std::uint64_t first_count;
  } cases[] = {
      {"206 appends", {.hold_after = 100}, 12000},
      {"a 200 restarts", {.honour_range = false, .hold_after = 100}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileHost host;  // holds stay armed until this host is released
    auto d = make_downloader(plain_settings());
    write_file(models() / "count.gguf.part", content.substr(0, 12000));
    host.add_file("/count.gguf", content, c.options);
    auto done = start(single(host, "count.gguf", content.size()), d);
    ASSERT_TRUE(host.wait_until_held(1, kDeadline));
    ASSERT_TRUE(wait_until([&] { return status(d).stage_label == "Downloading count.gguf"; }));
    DownloadStatus during = status(d);
    EXPECT_GE(during.bytes_done, c.first_count);
    EXPECT_LE(during.bytes_done, c.first_count + 100);
    host.release_held();
    ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(status(d).bytes_done, content.size());
    EXPECT_EQ(read_file(models() / "count.gguf"), content);
    fs::remove(models() / "count.gguf");
  }
}

TEST_F(DownloadTest, ARangeThatDoesNotStartAtThePartialFileChangesNothingOnDisk) {
  const std::string content = model_bytes(50000);
  host_.add_file("/model.gguf", content, FileOptions{.range_start_override = 500});
  const fs::path part = models() / "model.gguf.part";
  const std::string kept = content.substr(0, 12000);
  write_file(part, kept);
  DownloadStatus end = run(single("model.gguf", content.size()));
  EXPECT_FALSE(end.active);
  EXPECT_EQ(end.error,
            "HTTP 206 Partial Content downloading Downloading model.gguf: range does not start at 12000");
  // The transfer stage never began.
  EXPECT_EQ(end.stage_label, "Preparing download...");
  EXPECT_EQ(read_file(part), kept);
  EXPECT_FALSE(fs::exists(models() / "model.gguf"));
}

TEST_F(DownloadTest, ACancelKeepsThePartialFileAndTheNextDownloadResumesFromIt) {
  const std::string content = model_bytes(300000);
  host_.add_file("/model.gguf", content, FileOptions{.hold_after = 65536});
  const fs::path part = models() / "model.gguf.part";
  auto done = start(single("model.gguf", content.size()));
  ASSERT_TRUE(host_.wait_until_held(1, kDeadline));
  // Every piece sent before the hold has reached the disk.
  ASSERT_TRUE(wait_until([&] { return size_of(part) == 65536; }));
  cancel_download(*downloader_);
  host_.release_held();
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  DownloadStatus end = status();
  EXPECT_FALSE(end.active);
  EXPECT_EQ(end.error, "Download cancelled by user (.part kept for resume)");
  EXPECT_EQ(end.stage_label, "Downloading model.gguf");
  EXPECT_EQ(read_file(part), content.substr(0, 65536));

  host_.add_file("/model.gguf", content);
  end = run(single("model.gguf", content.size()));
  EXPECT_EQ(end.error, std::nullopt);
  EXPECT_EQ(host_.requests().back().header("range"), "bytes=65536-");
  EXPECT_EQ(read_file(models() / "model.gguf"), content);
}

TEST_F(DownloadTest, ASecondRequestWhileOneRunsChangesNothing) {
  const std::string content = model_bytes(100000);
  host_.add_file("/first.gguf", content, FileOptions{.hold_after = 1000});
  host_.add_file("/second.gguf", content);
  auto first = start(single("first.gguf", content.size(), "first"));
  ASSERT_TRUE(host_.wait_until_held(1, kDeadline));
  ASSERT_TRUE(wait_until([&] { return status().stage_label == "Downloading first.gguf"; }));
  DownloadStatus before = status();
  EXPECT_EQ(run(single("second.gguf", content.size(), "second")), before);
  EXPECT_EQ(host_.request_count(), 1u);
  host_.release_held();
  ASSERT_EQ(first.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(status().stage_label, "Ready: first.gguf");
  EXPECT_FALSE(fs::exists(models() / "second.gguf"));
}

TEST_F(DownloadTest, FailuresAndWhatTheyLeaveOfThePartialFile) {
  const std::string content = model_bytes(40000);
  std::string not_gguf = content;
  not_gguf.replace(0, 4, "GGUG");
  host_.add_file("/not-gguf.gguf", not_gguf);
  host_.add_file("/short.gguf", content.substr(0, 30000));
  host_.add_file("/missing.gguf", "nothing here", FileOptions{.status = 404});
  host_.add_file("/cut.gguf", content, FileOptions{.cut_after = 10000});
  host_.add_file("/cut-chunked.gguf", content, FileOptions{.framing = fakes::Framing::kChunked, .cut_after = 10000});
  const std::string refused = "http://127.0.0.1:" + std::to_string(fakes::unused_loopback_port()) + "/x.gguf";
  host_.add_file("/fine.gguf", content);
  enum class Part { kDeleted, kUntouched, kFirst10000, kFolder };
  struct Case {
    const char* name;
    std::string url;
    std::string error;  // exact, or the beginning when `prefix`
    bool prefix;
    Part part;
  } cases[] = {
      {"not GGUF", host_.url("/not-gguf.gguf"),
       "Downloaded Downloading f.gguf is incomplete or not a valid GGUF file", false, Part::kDeleted},
      {"too short", host_.url("/short.gguf"), "Downloaded Downloading f.gguf is incomplete or not a valid GGUF file",
       false, Part::kDeleted},
      {"404", host_.url("/missing.gguf"), "HTTP 404 Not Found downloading Downloading f.gguf", false,
       Part::kUntouched},
      {"cut", host_.url("/cut.gguf"), "Stream read failed: ", true, Part::kFirst10000},
      {"cut while chunked", host_.url("/cut-chunked.gguf"), "Stream read failed: ", true, Part::kFirst10000},
      {"refused", refused, "Network error downloading Downloading f.gguf: Couldn't connect to server", true,
       Part::kUntouched},
      {"a folder where the partial file goes", host_.url("/fine.gguf"), "Create .part failed: Is a directory",
       false, Part::kFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path part = models() / "f.gguf.part";
    const std::string kept = content.substr(0, 3000);  // asks for "bytes=3000-"
    write_file(part, kept);
    if (c.part != Part::kUntouched) write_file(part, "");
    if (c.part == Part::kFolder) {
      fs::remove(part);
      fs::create_directory(part);
    }
    catalog::CatalogModel m = single("f.gguf", content.size());
    m.download_url = c.url;
    DownloadStatus end = run(m);
    ASSERT_TRUE(end.error.has_value());
    if (c.prefix) {
      EXPECT_TRUE(end.error->starts_with(c.error)) << *end.error;
    } else {
      EXPECT_EQ(*end.error, c.error);
    }
    EXPECT_FALSE(fs::exists(models() / "f.gguf"));
    switch (c.part) {
      case Part::kDeleted:
        EXPECT_FALSE(fs::exists(part));
        break;
      case Part::kUntouched:
        EXPECT_EQ(read_file(part), kept);
        break;
      case Part::kFirst10000:
        EXPECT_EQ(read_file(part), content.substr(0, 10000));
        break;
      case Part::kFolder:
        EXPECT_TRUE(fs::is_directory(part));
        fs::remove(part);
        break;
    }
  }
}

TEST_F(DownloadTest, AStalledConnectionEndsAtTheLowSpeedLimitKeepingThePartialFile) {
  net::DownloadSettings impatient = plain_settings();
  impatient.low_speed_time = 1s;
  auto d = make_downloader(impatient);
  const std::string content = model_bytes(40000);
  host_.add_file("/stall.gguf", content, FileOptions{.hold_after = 5000});
  DownloadStatus end = run(single("stall.gguf", content.size()), d);
  ASSERT_TRUE(end.error.has_value());
  EXPECT_TRUE(end.error->starts_with("Stream read failed: ")) << *end.error;
  EXPECT_NE(end.error->find("Operation too slow"), std::string::npos) << *end.error;
  EXPECT_EQ(read_file(models() / "stall.gguf.part"), content.substr(0, 5000));
}

TEST_F(DownloadTest, RedirectsAreFollowed) {
  const std::string content = model_bytes(30000);
  host_.add_file("/files/model.gguf", content);
  catalog::CatalogModel m = single("model.gguf", content.size());
  m.download_url = host_.url(host_.add_redirect_chain("/hop", 3, "/files/model.gguf"));
  EXPECT_EQ(run(m).error, std::nullopt);
  EXPECT_EQ(host_.request_count(), 4u);
  EXPECT_EQ(read_file(models() / "model.gguf"), content);
}

TEST_F(DownloadTest, HttpsTrustsTheExtraRootOfSslCertFileOnly) {
  fakes::TestPki pki = fakes::make_test_pki(dir_ / "pki");
  FakeFileHost tls(pki);
  const std::string content = model_bytes(30000);
  tls.add_file("/model.gguf", content);
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "with the test CA" : "without it");
    std::optional<std::string> cert_file;
    if (trusted) cert_file = pki.ca_cert.string();
    ScopedEnv env("SSL_CERT_FILE", cert_file);
    net::DownloadSettings settings = net::download_client_settings();
    settings.proxies = {};
    auto d = make_downloader(settings);
    DownloadStatus end = run(single(tls, "model.gguf", content.size()), d);
    if (trusted) {
      EXPECT_EQ(end.error, std::nullopt);
      EXPECT_EQ(read_file(models() / "model.gguf"), content);
    } else {
      ASSERT_TRUE(end.error.has_value());
      EXPECT_TRUE(end.error->starts_with("Network error downloading Downloading model.gguf: ")) << *end.error;
      EXPECT_NE(end.error->find("certificate"), std::string::npos) << *end.error;
      EXPECT_FALSE(fs::exists(models() / "model.gguf"));
    }
  }
}

TEST(MapSeekErrorTest, PassesAPositionAndNamesAFailure) {
  EXPECT_EQ(map_seek_error(12345, {}).value(), 12345u);
  auto failed = map_seek_error(-1, std::make_error_code(std::errc::invalid_argument));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Seek failed: Invalid argument");
}

}  // namespace
}  // namespace quillon::downloader
