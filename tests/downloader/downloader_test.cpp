// Model downloads against the loopback fake file host: presence, the
// auxiliary file first, Range resume, restarts, a wrong Content-Range,
// cancel, validation, cuts and stalls, redirects and TLS, the partial file's
// record and If-Range, retries, SHA-256 checks and parallel parts.

#include "downloader/downloader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "downloader/sha256.h"
#include "fakes/fake_file_host.h"
#include "platform/system.h"
#include "support/test_support.h"

namespace quillon::downloader {

// Failures show the fields, not the bytes.
void PrintTo(const DownloadStatus& s, std::ostream* os) {
  *os << "{active " << s.active << ", model " << s.model_id.value_or("(none)") << ", \"" << s.stage_label << "\", "
      << s.bytes_done << " of " << s.bytes_total << ", error " << s.error.value_or("(none)") << "}";
}

namespace {

using fakes::FakeFileHost;
using fakes::FileOptions;
using fakes::ScopedEnv;
using test_support::wait_until;
using namespace std::chrono_literals;

// Upper limit for one wait, not an expected duration. It is generous so that a slow machine does
// not fail a test, and a wait that reaches it fails its check.
constexpr auto kDeadline = 30s;

// `size` bytes that begin with "GGUF" and differ from file to file by `seed`.
std::string model_bytes(std::size_t size, char seed = 'a') {
  std::string s(size, '\0');
  // Without the i / 251 term the bytes would repeat every 23 positions, and a piece written at an
  // offset wrong by a multiple of 23 would go unnoticed. With it the pattern repeats only after
  // 251 * 23 = 5773 bytes.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 23);
  // The replaced count is clamped to the string's length, so a size below 4 would still give four
  // bytes. The tests use sizes far above that, where the length stays as asked.
  s.replace(0, 4, "GGUF");
  return s;
}

// A file that cannot be opened reads as an empty string. Equality with non-empty content therefore
// also proves that the file exists, while a test for absence has to ask fs::exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so it is flushed and closed before this returns and a download
// started next finds all the bytes. An existing file is replaced, not appended to.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// An error counts as size 0, which lets a test poll a partial file before the downloader has
// created it.
std::uint64_t size_of(const fs::path& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

// Built from the default settings, not from download_client_settings(), which the HTTPS test uses
// because it is about SSL_CERT_FILE. Tests that need a different stall limit change a copy of the
// result.
net::DownloadSettings plain_settings() {
  net::DownloadSettings s;
  s.user_agent = net::download_user_agent();
  s.connect_timeout = 20s;
  return s;
}

// Gives each test its own folder, fake host and io_context. Downloads and status reads run as
// coroutines on io_, driven by two threads, while the test thread starts them and blocks on their
// futures.
class DownloadTest : public ::testing::Test {
 protected:
  // The guard keeps io_.run() from returning while no coroutine is queued, which is the case when
  // the threads start and again between two downloads of a test.
  DownloadTest() : work_(asio::make_work_guard(io_)) {
    std::random_device rd;
    // The process id and two random numbers keep test processes that run side by side out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("quillon-download-" + std::to_string(quillon::platform::current_process_id()) + "-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_ / "models");
    // Has to come after dir_ is set, because make_downloader() takes the models folder from it.
    downloader_ = make_downloader(plain_settings());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~DownloadTest() override {
    // The order matters. Held replies are let go first, so that a download left running by a
    // failed ASSERT can end; then the guard goes, so that run() returns once the work is done;
    // then the threads are joined. The folder is removed last, when no coroutine can write to it
    // any more.
    host_.release_held();
    work_.reset();
    for (auto& t : threads_) t.join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // One attempt per file unless the test asks for retries.
  static DownloaderOptions single_attempt() {
    DownloaderOptions o;
    // Each pause in the list allows one more attempt, so an empty list leaves just the first.
    // Three pauses give four requests, as the retry test checks.
    o.retry_pauses = {};
    return o;
  }

  // Every downloader made here works on the same models folder but gets a download client of its
  // own. A second one thus knows about an earlier download only what lies on disk, as after a
  // restart of the program.
  std::shared_ptr<Downloader> make_downloader(net::DownloadSettings settings,
                                              DownloaderOptions options = single_attempt()) {
    return std::make_shared<Downloader>(models(), std::make_shared<net::DownloadClient>(std::move(settings)),
                                        std::move(options));
  }

  fs::path models() const { return dir_ / "models"; }

  // A single-file model served by `host` at "/<filename>".
  static catalog::CatalogModel single(const FakeFileHost& host, const std::string& filename, std::uint64_t size,
                                      const std::string& id = "small") {
    catalog::CatalogModel m;
    m.id = id;
    m.filename = filename;
    m.download_url = host.url("/" + filename);
    // This is the size the catalog claims, not the size served. Some tests make the two differ to
    // reach the 1 % tolerance or the check for a short file.
    m.size_bytes = size;
    return m;
  }
  catalog::CatalogModel single(const std::string& filename, std::uint64_t size, const std::string& id = "small") {
    return single(host_, filename, size, id);
  }

  // Returns at once with a future that becomes ready when the download has ended, well or badly. A
  // test can so look at the host and the status while the transfer runs. Without `d` the fixture's
  // own downloader is used.
  std::future<void> start(catalog::CatalogModel model, std::shared_ptr<Downloader> d = nullptr) {
    return asio::co_spawn(io_, run_model_download(d ? d : downloader_, std::move(model)), asio::use_future);
  }

  // Runs a download to its end (within the deadline) and returns the status.
  DownloadStatus run(catalog::CatalogModel model, std::shared_ptr<Downloader> d = nullptr) {
    // `d` is copied here, not moved, since the status must be read from the same downloader
    // afterwards. The outcome is found in that status: the future carries no value and tells only
    // that the download is over.
    auto done = start(std::move(model), d);
    EXPECT_EQ(done.wait_for(kDeadline), std::future_status::ready) << "the download did not end";
    return status(d);
  }

  // Reading the status is itself a coroutine on io_, so this blocks the caller until one of the
  // two threads has run it. Call it from the test thread, not from code that runs on io_.
  DownloadStatus status(std::shared_ptr<Downloader> d = nullptr) {
    auto got = asio::co_spawn(io_, (d ? d : downloader_)->status.get(), asio::use_future);
    EXPECT_EQ(got.wait_for(kDeadline), std::future_status::ready);
    return got.get();
  }

  fs::path dir_;
  FakeFileHost host_;
  asio::io_context io_;
  // Has to stay below io_: members are initialised in the order of declaration, and the guard is
  // made from io_.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<Downloader> downloader_;
};

// The auxiliary files here are "mmproj.gguf", never "aux.gguf": AUX is a
// device name on Windows.
TEST_F(DownloadTest, FilesAlreadyPresentMakeNoRequest) {
  catalog::CatalogModel m = single("model.gguf", 5000, "big");
  m.auxiliary_filename = "mmproj.gguf";
  m.auxiliary_url = host_.url("/mmproj.gguf");
  m.auxiliary_size_bytes = 3000;
  // 99 % of the catalog size is enough to count as present.
  write_file(models() / "model.gguf", model_bytes(4950));
  // The auxiliary file must be present as well; if one of the two were missing, the download would
  // have to ask the host for it.
  write_file(models() / "mmproj.gguf", model_bytes(3000));
  // The total is the sum of the catalog sizes, 5000 + 3000 = 8000, although the model on disk has
  // 4950 bytes. The count of bytes done stays 0 because nothing was transferred.
  EXPECT_EQ(run(m), (DownloadStatus{false, "big", "Ready: model.gguf", 0, 8000, std::nullopt}));
  EXPECT_EQ(host_.request_count(), 0u);
}

TEST_F(DownloadTest, AuxiliaryFileFirstThenTheModelCountingOnFromTheAuxiliarySize) {
  // The two files get different seeds, so their contents differ and a mix-up of the two would show
  // in the comparisons below.
  const std::string aux = model_bytes(20000, 'b');
  const std::string model = model_bytes(60000, 'c');
  host_.add_file("/mmproj.gguf", aux);
  // The host sends 1000 bytes of the model and then waits for release_held(), which freezes the
  // download in the middle of its second file so that the status can be looked at.
  host_.add_file("/model.gguf", model, FileOptions{.hold_after = 1000});
  catalog::CatalogModel m = single("model.gguf", model.size(), "big");
  m.auxiliary_filename = "mmproj.gguf";
  m.auxiliary_url = host_.url("/mmproj.gguf");
  m.auxiliary_size_bytes = aux.size();
  // A damaged destination is downloaded again and replaced.
  write_file(models() / "model.gguf", "not a model");
  // A cancel given while nothing runs does not touch the next download.
  cancel_download(*downloader_);

  auto done = start(m);
  ASSERT_TRUE(host_.wait_until_held(1, kDeadline));
  // The host being held tells only what it has sent. The client may not have taken up the reply
  // yet, so the label is awaited too before the counts are read.
  ASSERT_TRUE(wait_until([&] { return status().stage_label == "Downloading model.gguf"; }));
  DownloadStatus during = status();
  EXPECT_TRUE(during.active);
  // The count goes on from the auxiliary file's 20000 bytes. How many of the 1000 bytes sent have
  // been counted by now is open, hence a range from 20000 to 21000 and not one number.
  EXPECT_GE(during.bytes_done, aux.size());
  EXPECT_LE(during.bytes_done, aux.size() + 1000);
  EXPECT_EQ(during.bytes_total, aux.size() + model.size());
  EXPECT_EQ(read_file(models() / "mmproj.gguf"), aux);  // already in place
  host_.release_held();
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);

  EXPECT_EQ(status(), (DownloadStatus{false, "big", "Ready: model.gguf", aux.size() + model.size(),
                                      aux.size() + model.size(), std::nullopt}));
  auto seen = host_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path(), "/mmproj.gguf");
  EXPECT_EQ(seen[1].path(), "/model.gguf");
  // The damaged file lay at the destination and not at model.gguf.part, so it gives nothing to
  // resume from and the model is asked for whole.
  EXPECT_EQ(seen[1].header("range"), std::nullopt);
  EXPECT_EQ(read_file(models() / "model.gguf"), model);
  EXPECT_FALSE(fs::exists(models() / "model.gguf.part"));
  EXPECT_FALSE(fs::exists(models() / "mmproj.gguf.part"));
}

// A partial file shorter than the expected size is resumed with a Range
// request; the reply decides whether its bytes are appended or start anew.
// The kept bytes are trusted as they are.
TEST_F(DownloadTest, ResumeFromThePartialFile) {
  const std::string content = model_bytes(50000);
  // 4 + 11996 = 12000 bytes, which gives the offset in "bytes=12000-". They start with GGUF so
  // that the joined file passes the format check, and they differ from the content so that the
  // result shows whether the head was kept or fetched again.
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
  // The two long parts of 'x' do not begin with GGUF, so their length alone does not make them
  // finished: they are dropped and the file is fetched without a Range. A part of full length that
  // is valid is renamed without a request, as a later test shows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path part = models() / "resume.gguf.part";
    write_file(part, c.part);
    host_.add_file("/resume.gguf", content, c.options);
    // The host is shared by all cases and its list of requests keeps growing, so each case checks
    // that it added exactly one.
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
    // A destination left behind would count as present, and the next case would end without a
    // request.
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
    // These are the content's true first bytes, unlike in the test before, so the finished file
    // equals the content whether the download appends or restarts. Only the count tells the two
    // apart.
    write_file(models() / "count.gguf.part", content.substr(0, 12000));
    host.add_file("/count.gguf", content, c.options);
    auto done = start(single(host, "count.gguf", content.size()), d);
    ASSERT_TRUE(host.wait_until_held(1, kDeadline));
    ASSERT_TRUE(wait_until([&] { return status(d).stage_label == "Downloading count.gguf"; }));
    DownloadStatus during = status(d);
    // At the hold at most 100 bytes have arrived, so the append must show 12000 to 12100 and the
    // restart 0 to 100. A restart that failed to take back the kept bytes would fall outside its
    // range.
    EXPECT_GE(during.bytes_done, c.first_count);
    EXPECT_LE(during.bytes_done, c.first_count + 100);
    host.release_held();
    ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(status(d).bytes_done, content.size());
    EXPECT_EQ(read_file(models() / "count.gguf"), content);
    fs::remove(models() / "count.gguf");
  }
}

// A host that answers a resume with the wrong range would refuse every
// resume alike: the next request goes without a Range and starts again.
TEST_F(DownloadTest, AMisalignedRangeChangesNothingOnDiskAndTheNextRequestStartsFromZero) {
  const std::string content = model_bytes(50000);
  // The host answers the request for byte 12000 with a 206 that claims to start at 500. Appending
  // that body would put bytes in the wrong place, so the reply has to be refused before anything
  // is written.
  host_.add_file("/model.gguf", content, FileOptions{.range_start_override = 500});
  const fs::path part = models() / "model.gguf.part";
  const std::string kept = content.substr(0, 12000);
  write_file(part, kept);
  DownloadStatus end = run(single("model.gguf", content.size()));
  EXPECT_FALSE(end.active);
  EXPECT_EQ(end.error,
            "HTTP 206 Partial Content downloading Downloading model.gguf: range does not start at 12000; the next "
            "attempt starts the file again from 0");
  // The transfer stage never began.
  EXPECT_EQ(end.stage_label, "Preparing download...");
  // The kept bytes survive the refusal: the partial file is not cut down before a usable reply has
  // come.
  EXPECT_EQ(read_file(part), kept);
  EXPECT_FALSE(fs::exists(models() / "model.gguf"));

  end = run(single("model.gguf", content.size()));
  EXPECT_EQ(end.error, std::nullopt);
  // The 12000 bytes were still on disk and would normally lead to "bytes=12000-". The refusal is
  // remembered from the failed download, so the whole file is asked for instead.
  EXPECT_EQ(host_.requests().back().header("range"), std::nullopt);
  EXPECT_EQ(read_file(models() / "model.gguf"), content);
  // With retries the same host heals within one download.
  fs::remove(models() / "model.gguf");
  write_file(part, kept);
  DownloaderOptions quick;
  // One pause allows one retry. The first attempt asks from 12000 and is refused as above; the
  // second, in the same download, goes without a Range and brings the whole file.
  quick.retry_pauses = {1ms};
  end = run(single("model.gguf", content.size()), make_downloader(plain_settings(), quick));
  EXPECT_EQ(end.error, std::nullopt);
  EXPECT_EQ(read_file(models() / "model.gguf"), content);
}

TEST_F(DownloadTest, ACancelKeepsThePartialFileAndTheNextDownloadResumesFromIt) {
  const std::string content = model_bytes(300000);
  host_.add_file("/model.gguf", content, FileOptions{.hold_after = 65536});
  const fs::path part = models() / "model.gguf.part";
  auto done = start(single("model.gguf", content.size()));
  ASSERT_TRUE(host_.wait_until_held(1, kDeadline));
  // Every piece sent before the hold has reached the disk.
  ASSERT_TRUE(wait_until([&] { return size_of(part) == 65536; }));
  // The cancel has to come before the release. The other way round, the remaining 300000 - 65536 =
  // 234464 bytes could arrive before the cancel is noticed, and the download would succeed.
  cancel_download(*downloader_);
  host_.release_held();
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  DownloadStatus end = status();
  EXPECT_FALSE(end.active);
  EXPECT_EQ(end.error, "Download cancelled by user (.part kept for resume)");
  // A cancel sets the error but leaves the label at the stage it interrupted.
  EXPECT_EQ(end.stage_label, "Downloading model.gguf");
  EXPECT_EQ(read_file(part), content.substr(0, 65536));

  // The same path is now served without the hold. The content is unchanged, so the 65536 kept
  // bytes and the newly fetched rest must join into the original file.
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
  // The second download ends at once without an error of its own. The whole status is compared, so
  // the id, label and counts must still be those of the first.
  EXPECT_EQ(run(single("second.gguf", content.size(), "second")), before);
  EXPECT_EQ(host_.request_count(), 1u);
  // The refused request must not have disturbed the first download, which is now let run to its
  // end.
  host_.release_held();
  ASSERT_EQ(first.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(status().stage_label, "Ready: first.gguf");
  EXPECT_FALSE(fs::exists(models() / "second.gguf"));
}

TEST_F(DownloadTest, FailuresAndWhatTheyLeaveOfThePartialFile) {
  const std::string content = model_bytes(40000);
  std::string not_gguf = content;
  // One wrong letter in the first four bytes is enough to fail the format check, although the
  // length is exactly right.
  not_gguf.replace(0, 4, "GGUG");
  host_.add_file("/not-gguf.gguf", not_gguf);
  // This reply is complete as far as the host is concerned, so the file is judged, and 30000 of
  // 40000 bytes is far below the 99 % needed. A cut reply breaks off before its promised end and
  // is kept for a resume instead.
  host_.add_file("/short.gguf", content.substr(0, 30000));
  host_.add_file("/missing.gguf", "nothing here", FileOptions{.status = 404});
  host_.add_file("/cut.gguf", content, FileOptions{.cut_after = 10000});
  host_.add_file("/cut-chunked.gguf", content, FileOptions{.framing = fakes::Framing::kChunked, .cut_after = 10000});
  host_.add_file("/cut-no-length.gguf", content,
                 FileOptions{.framing = fakes::Framing::kCloseDelimited, .cut_after = 10000});
  // Nothing listens on this port, so the connection fails before there is any HTTP reply.
  const std::string refused = "http://127.0.0.1:" + std::to_string(fakes::unused_loopback_port()) + "/x.gguf";
  host_.add_file("/fine.gguf", content);
  // What must be left at f.gguf.part after the failure: no file, the bytes from before the
  // attempt, the first 10000 bytes of the content, or the folder that stood in the way.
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
      // Without a length the cut looks like the end of the body; the bytes
      // that arrived are kept, not judged as a finished file.
      {"cut without a length", host_.url("/cut-no-length.gguf"),
       "Stream read failed: the body ended after 10000 of 40000 bytes", false, Part::kFirst10000},
      {"refused", refused, "Network error downloading Downloading f.gguf: Couldn't connect to server", true,
       Part::kUntouched},
      {"a folder where the partial file goes", host_.url("/fine.gguf"), "Create .part failed: Is a directory",
       false, Part::kFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path part = models() / "f.gguf.part";
    // A record left by the case before would describe another URL's file and could change how this
    // case starts.
    fs::remove(models() / "f.gguf.part.meta");
    const std::string kept = content.substr(0, 3000);  // asks for "bytes=3000-"
    write_file(part, kept);
    // Failures that come before any body must leave the 3000 bytes alone. The other cases start
    // from an empty file, so that what remains comes from this attempt by itself, such as exactly
    // 10000 bytes after a cut.
    if (c.part != Part::kUntouched) write_file(part, "");
    if (c.part == Part::kFolder) {
      fs::remove(part);
      fs::create_directory(part);
    }
    catalog::CatalogModel m = single("f.gguf", content.size());
    // Only the URL changes from case to case. The file name stays f.gguf, which is why the
    // expected messages name it whatever the host's path is.
    m.download_url = c.url;
    DownloadStatus end = run(m);
    // An ASSERT, because the lines below dereference the error.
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
  // The host is not released during the test, so this limit is what ends the transfer. One second
  // keeps the wait short.
  impatient.low_speed_time = 1s;
  auto d = make_downloader(impatient);
  const std::string content = model_bytes(40000);
  host_.add_file("/stall.gguf", content, FileOptions{.hold_after = 5000});
  DownloadStatus end = run(single("stall.gguf", content.size()), d);
  ASSERT_TRUE(end.error.has_value());
  EXPECT_TRUE(end.error->starts_with("Stream read failed: ")) << *end.error;
  EXPECT_NE(end.error->find("Operation too slow"), std::string::npos) << *end.error;
  // A stall counts as an interrupted transfer and not as a bad file: the 5000 bytes that came stay
  // for a later resume.
  EXPECT_EQ(read_file(models() / "stall.gguf.part"), content.substr(0, 5000));
}

TEST_F(DownloadTest, RedirectsAreFollowed) {
  const std::string content = model_bytes(30000);
  host_.add_file("/files/model.gguf", content);
  catalog::CatalogModel m = single("model.gguf", content.size());
  m.download_url = host_.url(host_.add_redirect_chain("/hop", 3, "/files/model.gguf"));
  EXPECT_EQ(run(m).error, std::nullopt);
  // Three redirects and then the file itself make four requests. The destination's name comes from
  // the catalog, not from the last URL.
  EXPECT_EQ(host_.request_count(), 4u);
  EXPECT_EQ(read_file(models() / "model.gguf"), content);
}

TEST_F(DownloadTest, HttpsTrustsTheExtraRootOfSslCertFileOnly) {
  fakes::TestPki pki = fakes::make_test_pki(dir_ / "pki");
  FakeFileHost tls(pki);
  const std::string content = model_bytes(30000);
  tls.add_file("/model.gguf", content);
  // The pass without the root comes first because it leaves no file. After the pass that succeeds,
  // model.gguf would count as present and no connection would be made.
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "with the test CA" : "without it");
    std::optional<std::string> cert_file;
    if (trusted) cert_file = pki.ca_cert.string();
    // Set before the settings are built and held until the end of the pass, so the variable is in
    // place for the settings as well as for the transfer.
    ScopedEnv env("SSL_CERT_FILE", cert_file);
    net::DownloadSettings settings = net::download_client_settings();
    // Proxies set up on the machine must not take part, for the host is on loopback and its
    // certificate is what is being tested.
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

// A stalled peer sends nothing, so no body piece ever comes to notice the
// cancel; the transfer still ends at once.
TEST_F(DownloadTest, ACancelDuringAStallEndsTheTransferAtOnce) {
  net::DownloadSettings patient = plain_settings();
  // With two minutes allowed for a stall, the low-speed limit cannot be what ends the transfer in
  // this test.
  patient.low_speed_time = 120s;
  auto d = make_downloader(patient);
  const std::string content = model_bytes(300000);
  host_.add_file("/stall.gguf", content, FileOptions{.hold_after = 10000});
  auto done = start(single("stall.gguf", content.size()), d);
  ASSERT_TRUE(host_.wait_until_held(1, kDeadline));
  // Once all 10000 bytes are on disk the host has nothing more to send before its release, so the
  // cancel surely falls into the stall.
  ASSERT_TRUE(wait_until([&] { return size_of(models() / "stall.gguf.part") == 10000; }));
  cancel_download(*d);
  // Far below the stall limit: only the cancel can end it this soon.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  DownloadStatus end = status(d);
  EXPECT_EQ(end.error, "Download cancelled by user (.part kept for resume)");
  EXPECT_EQ(read_file(models() / "stall.gguf.part"), content.substr(0, 10000));
}

// A partial file that already holds the whole file is finished without
// fetching it again: on its own, or after the host's 416 says so.
TEST_F(DownloadTest, ACompletePartialFileIsCheckedAndRenamed) {
  const std::string content = model_bytes(40000);
  // For a catalog size of 40000 the 99 % mark is 39600, so 39800 bytes are enough to pass as the
  // finished model.
  const std::string hosted = content.substr(0, 39800);  // within 1 % of the catalog size
  host_.add_file("/done.gguf", hosted);
  struct Case {
    const char* name;
    std::string part;
    std::optional<std::string> meta;  // the record beside it
    std::size_t requests;
    std::optional<std::string> error;
    std::string result;  // the destination afterwards ("" when absent)
  } cases[] = {
      {"as long as the catalog size", content, std::nullopt, 0, std::nullopt, content},
      {"as long as the host's file, by its record", hosted,
       R"({"etag":null,"linked_etag":null,"sha256":null,"total":39800,"restart":false,"parts":[]})", 0,
       std::nullopt, hosted},
      {"the host's whole file, told by a 416", hosted, std::nullopt, 1, std::nullopt, hosted},
      {"longer than the host's file", hosted + "xyz", std::nullopt, 1,
       "HTTP 416 Range Not Satisfiable downloading Downloading done.gguf", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path part = models() / "done.gguf.part";
    write_file(part, c.part);
    // The record's total of 39800 equals the length of the partial file, so it is known to be
    // whole without a request. Without the record, 39800 of 40000 looks unfinished: the download
    // asks from byte 39800, and the host, having no such byte, answers 416.
    if (c.meta) write_file(models() / "done.gguf.part.meta", *c.meta);
    const std::size_t before = host_.request_count();
    // The names are compared as pointers, which works because `c` refers into the array, and it
    // picks out the fourth case. Its partial file has 39800 + 3 = 39803 bytes, still short of
    // 39850, so the host is asked; but 39803 is not the host's length, so its 416 is an error and
    // not a sign of completion.
    catalog::CatalogModel m = single("done.gguf", c.name == cases[3].name ? 39850 : content.size());
    DownloadStatus end = run(m);
    EXPECT_EQ(end.error, c.error);
    EXPECT_EQ(host_.request_count() - before, c.requests);
    if (c.result.empty()) {
      EXPECT_FALSE(fs::exists(models() / "done.gguf"));
      // A partial file that the host's answer does not confirm is neither renamed nor deleted.
      EXPECT_EQ(read_file(part), c.part);
    } else {
      EXPECT_EQ(read_file(models() / "done.gguf"), c.result);
      EXPECT_FALSE(fs::exists(part));
      EXPECT_FALSE(fs::exists(models() / "done.gguf.part.meta"));
    }
    fs::remove(models() / "done.gguf");
    fs::remove(part);
  }
}

// The validator of the first reply is kept beside the partial file; a
// resume asks with If-Range, and a host whose file has changed sends the
// new one whole.
TEST_F(DownloadTest, AChangedRemoteFileStartsAgainFromZero) {
  const std::string first = model_bytes(60000, 'a');
  // Both versions are 60000 bytes long, so the size cannot reveal the change. Only the validator
  // can.
  const std::string second = model_bytes(60000, 'q');
  host_.add_file("/model.gguf", first,
                 FileOptions{.cut_after = 20000, .etag = "\"v1\"", .faulty_requests = {1}, .change_after = 1,
                             .changed_content = second, .changed_etag = "\"v2\""});
  DownloaderOptions quick;
  quick.retry_pauses = {1ms};
  DownloadStatus end = run(single("model.gguf", first.size()), make_downloader(plain_settings(), quick));
  EXPECT_EQ(end.error, std::nullopt);
  auto seen = host_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("range"), "bytes=20000-");
  // If-Range makes the range depend on the validator: a host that still has "v1" sends the bytes
  // from 20000 on, any other version comes whole with a 200. Without it, 20000 old bytes would be
  // joined to 40000 new ones.
  EXPECT_EQ(seen[1].header("if-range"), "\"v1\"");
  EXPECT_EQ(read_file(models() / "model.gguf"), second);
  EXPECT_FALSE(fs::exists(models() / "model.gguf.part.meta"));

  // Unchanged, the same resume appends.
  host_.add_file("/same.gguf", first, FileOptions{.cut_after = 20000, .etag = "\"v1\"", .faulty_requests = {1}});
  end = run(single("same.gguf", first.size()), make_downloader(plain_settings(), quick));
  EXPECT_EQ(end.error, std::nullopt);
  // The host has also served /model.gguf by now, so the requests are picked out by path.
  EXPECT_EQ(host_.requests_for("/same.gguf").back().header("range"), "bytes=20000-");
  EXPECT_EQ(read_file(models() / "same.gguf"), first);
}

// What is retried, how often, and from where.
TEST_F(DownloadTest, RetriesAfterPausesResumingFromWhatIsOnDisk) {
  const std::string content = model_bytes(50000);
  struct Case {
    const char* name;
    FileOptions options;
    std::size_t requests;
    std::optional<std::string> error;
    std::optional<std::string> last_range;
  } cases[] = {
      {"two 503s", {.faulty_requests = {1, 2}, .fail_status = 503}, 3, std::nullopt, std::nullopt},
      {"a cut", {.cut_after = 15000, .faulty_requests = {1}}, 2, std::nullopt, "bytes=15000-"},
      {"a stall", {.hold_after = 15000, .faulty_requests = {1}}, 2, std::nullopt, "bytes=15000-"},
      {"a 404 is final", {.faulty_requests = {1}, .fail_status = 404}, 1,
       "HTTP 404 Not Found downloading Downloading r.gguf", std::nullopt},
      {"every attempt fails", {.fail_status = 502}, 4, "HTTP 502 Bad Gateway downloading Downloading r.gguf",
       std::nullopt},
  };
  net::DownloadSettings impatient = plain_settings();
  // The case with a stall must run into the limit before it can be retried; one second keeps that
  // short. The other cases do not reach it.
  impatient.low_speed_time = 1s;
  DownloaderOptions quick;
  // Three pauses allow four attempts in all, which is the number of requests expected when every
  // attempt fails.
  quick.retry_pauses = {1ms, 1ms, 1ms};
  // faulty_requests counts from 1 and says which requests fail. The last case names none, and its
  // fault then hits each request. Where the failure comes before any body, nothing is on disk and
  // the last request has no Range; after a cut or a stall at 15000 the retry asks for the rest.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each case starts the numbering of requests at 1 again, on which
    // faulty_requests and the counts below depend.
    FakeFileHost host;
    host.add_file("/r.gguf", content, c.options);
    DownloadStatus end = run(single(host, "r.gguf", content.size()), make_downloader(impatient, quick));
    EXPECT_EQ(end.error, c.error);
    EXPECT_EQ(host.request_count(), c.requests);
    EXPECT_EQ(host.requests().back().header("range"), c.last_range);
    if (c.error) {
      // No attempt opened the file: the stage is still the first one.
      EXPECT_EQ(end.stage_label, "Preparing download...");
    } else {
      EXPECT_EQ(read_file(models() / "r.gguf"), content);
    }
    // Whatever the case left is removed, so that the next one finds neither a finished file nor
    // bytes or a record to resume from.
    fs::remove(models() / "r.gguf");
    fs::remove(models() / "r.gguf.part");
    fs::remove(models() / "r.gguf.part.meta");
  }
}

TEST_F(DownloadTest, ThePauseBeforeARetryIsShownAndACancelEndsIt) {
  const std::string content = model_bytes(50000);
  host_.add_file("/p.gguf", content, FileOptions{.fail_status = 503});
  DownloaderOptions slow;
  // The label shows whole seconds, so 1500 ms reads as "2 s". The second pause is longer than
  // kDeadline, so the download can end in time only if the cancel breaks the pause off.
  slow.retry_pauses = {1500ms, 60s};
  auto d = make_downloader(plain_settings(), slow);
  auto done = start(single("p.gguf", content.size()), d);
  const std::string first = "Retrying in 2 s (1 of 2): HTTP 503 Service Unavailable downloading Downloading p.gguf";
  ASSERT_TRUE(wait_until([&] { return status(d).stage_label == first; }));
  const std::string second = "Retrying in 60 s (2 of 2): HTTP 503 Service Unavailable downloading Downloading p.gguf";
  ASSERT_TRUE(wait_until([&] { return status(d).stage_label == second; }));
  EXPECT_TRUE(status(d).active);
  // During a pause the reason stands in the label alone. The error stays empty until the download
  // has given up, so a watcher does not take a retry for the end.
  EXPECT_EQ(status(d).error, std::nullopt);
  cancel_download(*d);
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(status(d).error, "Download cancelled by user (.part kept for resume)");
  // One request came before each of the two pauses; the cancel ends the second pause without a
  // third request.
  EXPECT_EQ(host_.request_count(), 2u);
}

// The digest a model host names before its redirect is checked before the
// file is renamed into place, whether the file came in order or in parts.
TEST_F(DownloadTest, TheNamedSha256IsCheckedBeforeTheRename) {
  const std::string content = model_bytes(200000);
  // Hashes through a scratch file outside the models folder, since sha256_file() works on files. A
  // separate test checks that function against a known digest.
  auto digest_of = [&](const std::string& text) {
    write_file(dir_ / "digest.in", text);
    return sha256_file(dir_ / "digest.in").value();
  };
  const std::string good = digest_of(content);
  const std::string bad = digest_of("something else");
  struct Case {
    const char* name;
    std::string digest;
    bool parts;
    std::optional<std::string> error;
  } cases[] = {
      {"right, in order", good, false, std::nullopt},
      {"right, in parts", good, true, std::nullopt},
      {"wrong, in order", bad, false,
       "Downloaded Downloading h.gguf failed verification: expected sha256 " + bad + ", got " + good},
      {"wrong, in parts", bad, true,
       "Downloaded Downloading h.gguf failed verification: expected sha256 " + bad + ", got " + good},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileHost host;
    // The validator of the final reply is no digest, so the expected value can only come from the
    // header of the redirect before it.
    host.add_file("/files/h.gguf", content, FileOptions{.etag = "\"cdn\""});
    // The digest is sent in capitals, while the messages expected above have it in lower case: the
    // case of the hex digits must not matter to the comparison.
    std::string upper = c.digest;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    host.add_redirect("/h.gguf", host.url("/files/h.gguf"), 302, {{"X-Linked-Etag", "\"" + upper + "\""}});
    DownloaderOptions options = single_attempt();
    if (c.parts) {
      // The file of 200000 bytes is over the threshold and 200000 / 40000 gives five parts, hence
      // the five requests expected below.
      options.parallel_min_file_bytes = 100000;
      options.min_part_bytes = 40000;
    }
    DownloadStatus end = run(single(host, "h.gguf", content.size()), make_downloader(plain_settings(), options));
    EXPECT_EQ(end.error, c.error);
    EXPECT_EQ(host.requests_for("/files/h.gguf").size(), c.parts ? 5u : 1u);
    if (c.error) {
      EXPECT_EQ(end.stage_label, "Verifying h.gguf...");
      // A file with the wrong digest is removed together with its record and not kept for a
      // resume, because nothing tells which of its bytes are wrong.
      EXPECT_FALSE(fs::exists(models() / "h.gguf"));
      EXPECT_FALSE(fs::exists(models() / "h.gguf.part"));
      EXPECT_FALSE(fs::exists(models() / "h.gguf.part.meta"));
    } else {
      EXPECT_EQ(read_file(models() / "h.gguf"), content);
      // Otherwise the next case would find the file present and skip both the transfer and the
      // check.
      fs::remove(models() / "h.gguf");
    }
  }
}

// A file is split from `min_file` bytes on, that size included: 400000 bytes are split at a
// threshold of 400000 and not at 400001. `min_part` is the least size of a part and so limits
// their number. There are no retries.
DownloaderOptions in_parts(std::uint64_t min_file, std::uint64_t min_part) {
  DownloaderOptions o;
  o.retry_pauses = {};
  o.parallel_min_file_bytes = min_file;
  o.min_part_bytes = min_part;
  return o;
}

TEST_F(DownloadTest, ALargeFileComesInPartsOnSeparateConnections) {
  const std::string content = model_bytes(400000);
  host_.add_file("/big.gguf", content, FileOptions{.etag = "\"e1\""});
  // Parts of at least 40000 bytes would allow ten of them, but the number stops at eight, so each
  // gets 400000 / 8 = 50000 bytes.
  DownloadStatus end = run(single("big.gguf", content.size()), make_downloader(plain_settings(), in_parts(400000, 40000)));
  EXPECT_EQ(end.error, std::nullopt);
  EXPECT_EQ(end.bytes_done, content.size());
  EXPECT_EQ(read_file(models() / "big.gguf"), content);
  EXPECT_FALSE(fs::exists(models() / "big.gguf.part.meta"));
  auto seen = host_.requests();
  ASSERT_EQ(seen.size(), 8u);  // at most 8 parts, the first on the first connection
  // The first request goes out without a Range, before it is known whether the host supports
  // ranges, and its reply then serves as the part from 0 to 49999. That is why seven ranges are
  // expected and not eight.
  EXPECT_EQ(seen[0].header("range"), std::nullopt);
  // The other connections run side by side and reach the host in no fixed order, so the ranges are
  // compared as a set.
  std::set<std::string> ranges;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    ranges.insert(seen[i].header("range").value_or(""));
    // Every part must come from the same version of the file, so each request names the validator
    // of the first reply.
    EXPECT_EQ(seen[i].header("if-range"), "\"e1\"");
  }
  EXPECT_EQ(ranges, (std::set<std::string>{"bytes=50000-99999", "bytes=100000-149999", "bytes=150000-199999",
                                          "bytes=200000-249999", "bytes=250000-299999", "bytes=300000-349999",
                                          "bytes=350000-399999"}));

  // Below the thresholds, or from a host that ignores ranges: one connection.
  struct Case {
    const char* name;
    FileOptions options;
    DownloaderOptions downloader;
  } cases[] = {
      {"a small file", {}, in_parts(400001, 40000)},
      {"ranges ignored", {.honour_range = false}, in_parts(1000, 1000)},
      {"parts too small to split", {}, in_parts(1000, 200001)},
  };
  // The first threshold is one byte above the file's 400000. In the last case 400000 / 200001
  // leaves room for a single part. In the middle one both sizes would allow a split, and the
  // host's lack of ranges alone prevents it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileHost host;
    host.add_file("/one.gguf", content, c.options);
    EXPECT_EQ(run(single(host, "one.gguf", content.size()), make_downloader(plain_settings(), c.downloader)).error,
              std::nullopt);
    EXPECT_EQ(host.request_count(), 1u);
    EXPECT_EQ(read_file(models() / "one.gguf"), content);
    fs::remove(models() / "one.gguf");
  }
}

// The record beside the partial file says which parts are done, so a later
// download (a new process here) asks only for what is missing.
TEST_F(DownloadTest, ACutPartResumesAloneAcrossARestart) {
  const std::string content = model_bytes(400000);
  // The fourth request to arrive is cut after 7000 bytes. Which part that is depends on the order
  // of the connections, so its start is read from the host's list further down.
  host_.add_file("/big.gguf", content, FileOptions{.cut_after = 7000, .etag = "\"e1\"", .faulty_requests = {4}});
  DownloadStatus end = run(single("big.gguf", content.size()), make_downloader(plain_settings(), in_parts(1000, 50000)));
  ASSERT_TRUE(end.error.has_value());
  EXPECT_TRUE(end.error->starts_with("Stream read failed: ")) << *end.error;
  // The failure of one part does not throw away the others: seven are complete and the eighth has
  // 7000 bytes, 350000 + 7000 = 357000 in all.
  EXPECT_EQ(end.bytes_done, content.size() - 50000 + 7000);
  const std::string cut_range = host_.requests()[3].header("range").value_or("");
  ASSERT_TRUE(cut_range.starts_with("bytes=")) << cut_range;
  // Skips the six characters of "bytes="; stoull then stops at the dash, which leaves the start of
  // the range.
  const std::uint64_t cut_start = std::stoull(cut_range.substr(6));

  // A new downloader has nothing in memory from the first run, so what it knows about the parts
  // must come from the record on disk.
  auto restarted = make_downloader(plain_settings(), in_parts(1000, 50000));
  end = run(single("big.gguf", content.size()), restarted);
  EXPECT_EQ(end.error, std::nullopt);
  auto seen = host_.requests();
  // Eight requests from the first run and a single new one.
  ASSERT_EQ(seen.size(), 9u);
  // The rest of the cut part and no more. Had the part from 150000 been cut, this would be
  // "bytes=157000-199999".
  EXPECT_EQ(seen[8].header("range"),
            "bytes=" + std::to_string(cut_start + 7000) + "-" + std::to_string(cut_start + 50000 - 1));
  EXPECT_EQ(seen[8].header("if-range"), "\"e1\"");
  EXPECT_EQ(read_file(models() / "big.gguf"), content);
  EXPECT_FALSE(fs::exists(models() / "big.gguf.part.meta"));
}

TEST(Sha256Test, NamedDigestsAndFileDigests) {
  // A validator counts as a digest when 64 hex digits remain after the quotes and a leading W/ are
  // taken off, and it is returned in lower case. Any other value is an ordinary ETag and gives no
  // digest to check against.
  struct Case {
    const char* value;
    std::optional<std::string> digest;
  } cases[] = {
      {"\"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855\"",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"W/\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b85", std::nullopt},  // 63 digits
      {"\"g3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"", std::nullopt},
      {"\"abc-123\"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(sha256_from_validator(c.value), c.digest);
  }
  test_support::TempDir tmp("quillon-abc-");
  write_file(tmp.path() / "abc", "abc");
  EXPECT_EQ(sha256_file(tmp.path() / "abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A file that cannot be read is reported through the empty result, not by an exception.
  EXPECT_FALSE(sha256_file("/nonexistent/quillon/file").has_value());
}

TEST(MapSeekErrorTest, PassesAPositionAndNamesAFailure) {
  // An empty error code means success, and the position passes through with its value unchanged.
  EXPECT_EQ(map_seek_error(12345, {}).value(), 12345u);
  // A failed seek is given as -1 together with the system's error, whose text follows "Seek
  // failed: " in the message.
  auto failed = map_seek_error(-1, std::make_error_code(std::errc::invalid_argument));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Seek failed: Invalid argument");
}

}  // namespace
}  // namespace quillon::downloader
