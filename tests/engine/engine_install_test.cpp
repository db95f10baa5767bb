// The engine install against a loopback release host serving archives made
// at test time, with the release names of this system.

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <cctype>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "engine/engine_install_fixture.h"

namespace quillon::engine::testing {
namespace {

// Drives the install from the choice of a variant to the finished swap, with each failure in
// between. The order it pins down is: stop the running server, fetch the archive, fetch the
// release record and compare digests, unpack into a staging folder, then swap the files in. Most
// failure tests first write an old engine, cause one fault and check that the old files and
// variant are still there. Results are read back through the engine's status, which also finishes
// a swap that was cut short.
const std::string kCpuPath = release_names().cpu_path();
const std::string kVulkanPath = release_names().vulkan_path();

TEST(EngineInstallNames, VariantWordAndArchiveUrl) {
  struct Case {
    std::string requested;
    std::string word;
  };
  // Letter case is ignored but spaces are not trimmed, so "CPU" gives cpu while " cpu" gives
  // vulkan. Whatever is not exactly the cpu word falls back to vulkan, the empty text included.
  const Case cases[] = {{"cpu", "cpu"},     {"CPU", "cpu"},       {"Cpu", "cpu"},      {"", "vulkan"},
                        {"gpu", "vulkan"},  {"Vulkan", "vulkan"}, {" cpu", "vulkan"}, {"cpu ", "vulkan"},
                        {"cpux", "vulkan"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("requested \"" + c.requested + "\"");
    EXPECT_EQ(normalize_engine_variant(c.requested), c.word);
  }
  EXPECT_EQ(engine_archive_url("http://h:1", "cpu"), std::string("http://h:1") + kCpuPath);
  EXPECT_EQ(engine_archive_url("http://h:1", "vulkan"), std::string("http://h:1") + kVulkanPath);
  EXPECT_EQ(engine_archive_path("/d"), fs::path("/d/engine") / release_names().part);
  {
    fakes::ScopedEnv unset("QUILLON_RELEASE_HOST", std::nullopt);
    EXPECT_EQ(release_host(), "https://github.com");
  }
  {
    // Both trailing slashes must go, since the download path that is appended begins with a slash
    // of its own.
    fakes::ScopedEnv set("QUILLON_RELEASE_HOST", "http://127.0.0.1:9//");
    EXPECT_EQ(release_host(), "http://127.0.0.1:9");
  }
}

TEST_F(EngineInstall, BothVariantWordsFetchTheirBuildAndRecordIt) {
  release_.publish(kCpuPath, small_release());
  release_.publish(kVulkanPath, small_release());
  struct Case {
    std::string requested;
    std::string word;
    std::string path;
  };
  const Case cases[] = {{"CPU", "cpu", kCpuPath}, {" cpu", "vulkan", kVulkanPath}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    // The request count runs on across the cases: it is 0 before the first and 2 before the
    // second, so requests()[before] is the first request of this install.
    const std::size_t before = host_.request_count();
    InstallProgress p = install(c.requested);
    EXPECT_FALSE(p.active);
    EXPECT_EQ(p.variant, c.word);
    EXPECT_EQ(p.message, "Installed llama.cpp b13171 (" + c.word + ")");
    EXPECT_EQ(p.error, std::nullopt);
    // The archive, then the release's record with its digest.
    ASSERT_EQ(host_.request_count(), before + 2);
    EXPECT_EQ(host_.requests()[before].target, c.path);
    EXPECT_EQ(host_.requests().back().target, test_support::ReleasePublisher::kRecordPath);
    EXPECT_EQ(read_text(engine_dir() / "variant.txt"), c.word);
    EngineStatus s = status();
    EXPECT_TRUE(s.installed);
    EXPECT_EQ(s.variant, c.word);
  }
}

TEST_F(EngineInstall, AServerNamedInCapitalsIsInstalledUnderTheNameTheEngineLooksFor) {
  auto upper = [](std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
  };
  const std::string server = upper(names_.server);
  const std::string library = upper(names_.library("llama"));
  // A zip is published on both systems, though the Linux asset name ends in .tar.gz: the install
  // has to go by the content and not by the name.
  release_.publish(kCpuPath, ArchiveWriter(ArchiveFormat::kZip)
                               .file("BIN/" + server, "#!server")
                               .file("BIN/" + library, "lib")
                               .finish());
  InstallProgress p = install("cpu");
  EXPECT_EQ(p.error, std::nullopt);
  // Renamed where the file system tells letter cases apart (Linux); kept as
  // it is where it does not (Windows).
  EXPECT_EQ(engine_files(), (std::set<std::string>{names_.windows ? server : names_.server, library, "variant.txt"}));
  EXPECT_TRUE(status().installed);
  EXPECT_EQ(read_text(server_exe_path(dir_)), "#!server");
}

TEST_F(EngineInstall, AnArchiveWithoutServerInstallsNothingAndKeepsTheOldEngine) {
  OldEngine::write(engine_dir());
  // Named like a file that an earlier install left half done. It is absent from the set at the
  // end, so even a failing install clears it away, while the user's notes.txt stays.
  write_text(engine_dir() / (names_.server + ".installing"), "half of an interrupted install");
  write_text(engine_dir() / "notes.txt", "mine");
  // The helper's name only begins like the server's, so this checks that the server is matched by
  // its whole name.
  release_.publish(kCpuPath, ArchiveWriter(names_.format)
                                 .file("llama-b13171/" + names_.library("llama"), "lib")
                                 .file("llama-b13171/llama-server-helper", "not the server")
                                 .finish());

  InstallProgress p = install("cpu");
  EXPECT_EQ(p.message, "Install failed");
  EXPECT_EQ(p.error, "Archive did not contain " + names_.server);
  EngineStatus s = status();
  EXPECT_EQ(s.last_error, "Archive did not contain " + names_.server);
  EXPECT_TRUE(s.installed);
  EXPECT_EQ(s.variant, "vulkan");
  OldEngine::expect_intact(engine_dir());
  // The archive was walked whole, so it is gone; so is the old leftover.
  EXPECT_EQ(engine_files(),
            (std::set<std::string>{names_.server, names_.rpc, names_.library("old"), "variant.txt", "notes.txt"}));
}

TEST_F(EngineInstall, DamagedArchivesFailWithTheReadersTextAndKeepTheOldEngine) {
  // Data that deflate cannot shrink, so the middle of the file lies inside it.
  std::string big(512 * 1024, '\0');
  // The fixed seed gives the same bytes in every run, so the damage below always falls in the same
  // place.
  std::mt19937 rng(7);
  for (char& c : big) c = static_cast<char>(rng());
  const std::string zip = ArchiveWriter(ArchiveFormat::kZip)
                              .file("a/" + names_.library("llama"), "lib")
                              .file("a/" + names_.server, big)
                              .finish();
  std::string flipped = zip;
  // XOR with a value other than zero always changes the byte, whatever it was. The library entry
  // is tiny, so the middle of the file lies in the server's data and the error has to name the
  // server.
  flipped[zip.size() / 2] = static_cast<char>(flipped[zip.size() / 2] ^ 0x55);
  // The library comes first, so it can be unpacked before the server's data breaks off. The
  // failure then strikes with part of a new engine already written, and none of it may reach the
  // engine folder.
  const std::string tgz = ArchiveWriter(ArchiveFormat::kTarGz)
                              .file("a/" + names_.library("llama"), "lib")
                              .file("a/" + names_.server, big)
                              .finish();
  struct Case {
    std::string what;
    std::string bytes;
    std::string prefix;
  };
  // Only the beginning of each error is fixed, because the rest is the archive reader's own
  // wording. "Invalid zip" is expected for unreadable bytes on Linux too, where the asset is a
  // tar.gz.
  const Case cases[] = {
      {"not an archive", std::string(4096, 'x'), "Invalid zip: "},
      {"an HTML page served in its place", "<!DOCTYPE html><html><body>Sign in</body></html>",
       "Invalid zip: "},
      {"zip with damaged entry data", flipped, "Copy " + names_.server + " failed: "},
      {"tar.gz cut in the middle", tgz.substr(0, tgz.size() * 3 / 5), "Copy " + names_.server + " failed: "},
      {"empty file", "", "Invalid zip: "},
  };
  // Written once for all the cases: each failure must leave it intact, so the next case starts
  // from the same engine.
  OldEngine::write(engine_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    release_.publish(kCpuPath, c.bytes);
    InstallProgress p = install("cpu");
    EXPECT_EQ(p.message, "Install failed");
    ASSERT_TRUE(p.error.has_value());
    // rfind with position 0 can match only at the start, so a result of 0 means that the error
    // begins with the prefix.
    EXPECT_EQ(p.error->rfind(c.prefix, 0), 0u) << *p.error;
    EXPECT_EQ(status().last_error, p.error);
    EXPECT_TRUE(status().installed);
    OldEngine::expect_intact(engine_dir());
    // The archive was not walked whole: it stays until the next install.
    EXPECT_EQ(engine_files().count(names_.part), 1u);
  }
}

TEST_F(EngineInstall, AFailedInstallLeavesAnEngineThatStillLoads) {
  install_fake();
  release_.publish(kCpuPath, "<html>Rate limit exceeded</html>");
  InstallProgress p = install("cpu");
  ASSERT_TRUE(p.error.has_value());
  EXPECT_EQ(p.error->rfind("Invalid zip: ", 0), 0u) << *p.error;
  EXPECT_TRUE(status().installed);
  // Loading needs more than the file's presence: the server in the folder must still start after
  // the failed install.
  ASSERT_TRUE(run(engine_load(engine_, load_request(0))).has_value());
  EXPECT_EQ(status().loaded_model_id, "tiny");
}

TEST_F(EngineInstall, AnArchiveWhoseDigestIsNotTheReleasesInstallsNothing) {
  const std::string archive = small_release();
  const std::string real = core::sha256_hex(archive);
  const std::string other = core::sha256_hex("something else");
  std::string upper = real;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string what;
    // Held as JSON and not as text, so that nullptr can stand for a null digest in the record,
    // which differs from a digest in a form that is not accepted.
    nlohmann::json digest;
    std::string error;
  };
  const std::string api = host_.url("") + test_support::ReleasePublisher::kRecordPath;
  const Case cases[] = {
      {"another digest", "sha256:" + other,
       "Engine archive failed verification: expected sha256 " + other + ", got " + real},
      {"a digest in capitals is the same digest", "sha256:" + upper, ""},
      {"no digest", nullptr,
       "Engine archive could not be verified: the release gives no digest for " + names_.cpu_asset},
      {"another kind of digest", "md5:0123",
       "Engine archive could not be verified: the release gives no sha256 digest for " +
           names_.cpu_asset + " (\"md5:0123\")"},
  };
  OldEngine::write(engine_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    release_.publish(kCpuPath, archive);
    // Set after the archive is published and before the install, so that the record fetched in
    // this round carries the case's digest.
    release_.set_digest(names_.cpu_asset, c.digest);
    InstallProgress p = install("cpu");
    // An empty error marks the case that succeeds. It has replaced the old engine, so that is
    // written again for the cases after it. The new library stays beside it, which does no harm,
    // as expect_intact looks only at the old engine's own files.
    if (c.error.empty()) {
      EXPECT_EQ(p.error, std::nullopt);
      OldEngine::write(engine_dir());
      continue;
    }
    EXPECT_EQ(p.message, "Install failed");
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(status().last_error, c.error);
    OldEngine::expect_intact(engine_dir());
  }
}

TEST_F(EngineInstall, ARecordThatCannotBeReadInstallsNothing) {
  const std::string record = test_support::ReleasePublisher::kRecordPath;
  struct Case {
    std::string what;
    std::string body;
    unsigned status;
    std::string reason;
  };
  // The four ways a reachable record can fail: a bad status, a body that does not parse, no asset
  // list, and a list without this system's asset. Each needs its own reason in the error.
  const Case cases[] = {
      {"not found", "{}", 404, "HTTP 404 Not Found from " + host_.url(record)},
      {"not JSON", "<html>", 200, "the release record from " + host_.url(record) + " is not JSON"},
      {"no assets", R"({"tag_name":"b13171"})", 200, "the release record lists no assets"},
      {"another asset only", R"({"assets":[{"name":"other.zip","digest":"sha256:00"}]})", 200,
       "the release lists no asset named " + names_.cpu_asset},
  };
  OldEngine::write(engine_dir());
  release_.publish(kCpuPath, small_release());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FileOptions options;
    options.status = c.status;
    // Put in after the archive was published, so this body takes the place of the usable record.
    // The archive itself stays good, and only the missing proof stops the install.
    host_.add_file(record, c.body, options);
    InstallProgress p = install("cpu");
    EXPECT_EQ(p.error, "Engine archive could not be verified: " + c.reason);
    OldEngine::expect_intact(engine_dir());
  }
  // An API that cannot be reached at all.
  fakes::ScopedEnv nowhere("QUILLON_RELEASE_API", "http://127.0.0.1:" + std::to_string(fakes::unused_loopback_port()));
  InstallProgress p = install("cpu");
  ASSERT_TRUE(p.error.has_value());
  EXPECT_EQ(p.error->rfind("Engine archive could not be verified: ", 0), 0u) << *p.error;
  OldEngine::expect_intact(engine_dir());
}

// A tar.gz holding one ustar header that announces `size` bytes, followed by
// a little data: the bound must be met before any data is read.
std::string announced_tar_gz(const std::string& name, std::uint64_t size) {
  std::string header(512, '\0');
  auto put = [&](std::size_t at, const std::string& text) { header.replace(at, text.size(), text); };
  // Writes the lowest digit last and pads with zeros: octal(0644, 7) gives "0000644". Number
  // fields are one byte longer than their digits, and the NUL already in the header ends them.
  auto octal = [](std::uint64_t value, int digits) {
    std::string out(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0 && value > 0; --i, value >>= 3) out[static_cast<std::size_t>(i)] = static_cast<char>('0' + (value & 7));
    return out;
  };
  put(0, name);
  put(100, octal(0644, 7));
  put(108, octal(0, 7));
  put(116, octal(0, 7));
  // Eleven octal digits reach just under 8 GiB, enough for the sizes used here: 3 GiB becomes
  // "30000000000". A larger value would lose its top digits without a sign.
  put(124, octal(size, 11));
  put(136, octal(1700000000, 11));
  put(156, "0");
  // The explicit length keeps the NUL that belongs to the magic. Built from the plain literal, the
  // string would stop before it and the version would land one byte early.
  put(257, std::string("ustar\0", 6) + "00");
  // The checksum is defined over the header with its own field read as eight spaces, so the spaces
  // go in before the sum, and every other field must be filled in by then.
  put(148, "        ");
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  // Six digits, a NUL and a space fill the eight bytes. The sum of 512 bytes is at most 130560,
  // which fits in six octal digits.
  put(148, octal(sum, 6) + std::string("\0 ", 2));
  std::string raw = header + std::string(64 * 1024, '\0');
  // libarchive's raw format writes the bytes as they are, through gzip.
  archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  std::string out;
  archive_write_open(a, &out, nullptr,
                     [](archive*, void* self, const void* buffer, size_t length) -> la_ssize_t {
                       static_cast<std::string*>(self)->append(static_cast<const char*>(buffer), length);
                       return static_cast<la_ssize_t>(length);
                     },
                     nullptr);
  archive_entry* e = archive_entry_new();
  // The raw format holds exactly one regular file without a header of its own, so the entry needs
  // a file type but no name or size.
  archive_entry_set_filetype(e, AE_IFREG);
  archive_write_header(a, e);
  archive_entry_free(e);
  archive_write_data(a, raw.data(), raw.size());
  // Closing writes out what gzip still holds together with its trailer, so it has to come before
  // the string is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

TEST_F(EngineInstall, AnArchiveThatWouldUnpackToTooMuchIsRefused) {
  struct Case {
    std::string what;
    std::string name;
    std::uint64_t size;
    std::string error;
  };
  // The limit is 1 GiB for one entry: 3 GiB and 1.5 GiB both pass it. The second entry is one the
  // install would not keep, yet it is refused too, since a reader has to get through its data to
  // skip it. The error gives the name without its folder.
  const Case cases[] = {
      {"a 3 GiB sparse server", "llama-b13171/" + names_.server, std::uint64_t{3} << 30,
       "Archive too large: " + names_.server + " is larger than 1 GiB"},
      {"a skipped entry counts too", "llama-b13171/model.bin", (std::uint64_t{3} << 30) / 2,
       "Archive too large: model.bin is larger than 1 GiB"},
  };
  OldEngine::write(engine_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    release_.publish(kCpuPath, announced_tar_gz(c.name, c.size));
    InstallProgress p = install("cpu");
    EXPECT_EQ(p.error, c.error);
    OldEngine::expect_intact(engine_dir());
  }
}

// A kill can cut a swap short at any point; the markers in the staging
// folder let the next status query finish it, so the engine is whole.
TEST_F(EngineInstall, ASwapCutShortIsFinishedAndAStagingThatNeverBecameWholeIsDropped) {
  const fs::path staging = dir_ / "engine-staging";
  const fs::path old = dir_ / "engine-old";
  // A complete new engine in the staging folder, without a marker: each scenario adds the one that
  // fits the moment of its kill.
  auto stage_new = [&] {
    write_text(staging / names_.server, "new server");
    write_text(staging / names_.library("new"), "new lib");
    write_text(staging / "variant.txt", "cpu");
  };
  auto expect_new = [&] {
    // The query comes first because it is what finishes the swap; the checks on the files after it
    // would fail without it.
    EngineStatus s = status();
    EXPECT_TRUE(s.installed);
    EXPECT_EQ(s.variant, "cpu");
    EXPECT_EQ(engine_files(), (std::set<std::string>{names_.server, names_.library("new"), "variant.txt"}));
    EXPECT_EQ(read_text(engine_dir() / names_.server), "new server");
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(old));
  };
  {
    SCOPED_TRACE("killed while old files moved aside");
    OldEngine::write(engine_dir());
    stage_new();
    // With .ready the staging folder counts as whole, so the swap goes forward and not back. The
    // old library is already aside while the old server and RPC worker are still in place; all of
    // them must be gone at the end.
    write_text(staging / ".ready", "");
    fs::create_directories(old);
    fs::rename(engine_dir() / names_.library("old"), old / names_.library("old"));
    expect_new();
  }
  {
    SCOPED_TRACE("killed while new files moved in");
    fs::remove_all(engine_dir());
    fs::create_directories(old);
    write_text(old / names_.server, "old server");
    write_text(old / "variant.txt", "vulkan");
    // The server has already moved in, while the library and variant.txt still wait in staging.
    // With .moving, what is in the engine folder may be new, so it must not be moved aside again
    // as if it were old.
    write_text(engine_dir() / names_.server, "new server");
    write_text(staging / names_.library("new"), "new lib");
    write_text(staging / "variant.txt", "cpu");
    write_text(staging / ".moving", "");
    expect_new();
  }
  {
    SCOPED_TRACE("killed while unpacking");
    fs::remove_all(engine_dir());
    OldEngine::write(engine_dir());
    // No marker here, so the staged server may be incomplete. The status must go on reporting the
    // old engine's variant.
    write_text(staging / names_.server, "half of a new server");
    EngineStatus s = status();
    EXPECT_TRUE(s.installed);
    EXPECT_EQ(s.variant, "vulkan");
    OldEngine::write(engine_dir());
    write_text(old / names_.server, "left by a swap that finished");
    // The next install removes both leftovers before it starts.
    release_.publish(kCpuPath, small_release());
    ASSERT_EQ(install("cpu").error, std::nullopt);
    EXPECT_EQ(read_text(engine_dir() / names_.server), "#!server");
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(old));
  }
}

TEST_F(EngineInstall, AFailedReplyTouchesNoEngineFileAndCreatesNoArchive) {
  write_text(engine_dir() / names_.server, "old server");
  write_text(engine_dir() / "variant.txt", "vulkan");
  struct Case {
    unsigned status;
    std::string error;
  };
  const Case cases[] = {{404, "HTTP 404 Not Found downloading llama.cpp engine"},
                        {503, "HTTP 503 Service Unavailable downloading llama.cpp engine"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fakes::FileOptions options;
    options.status = c.status;
    release_.publish(kCpuPath, "gone", options);
    InstallProgress p = install("cpu");
    EXPECT_EQ(p.message, "Install failed");
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(status().last_error, c.error);
    // The exact set shows that no partial archive was created: the status is judged before a file
    // is opened for the body.
    EXPECT_EQ(engine_files(), (std::set<std::string>{names_.server, "variant.txt"}));
  }
  // Nothing listens on the host at all.
  fakes::ScopedEnv nowhere("QUILLON_RELEASE_HOST",
                           "http://127.0.0.1:" + std::to_string(fakes::unused_loopback_port()));
  InstallProgress p = install("cpu");
  ASSERT_TRUE(p.error.has_value());
  EXPECT_EQ(p.error->rfind("Download request failed: ", 0), 0u) << *p.error;
}

TEST_F(EngineInstall, CountsBytesWithAndWithoutAnAnnouncedLength) {
  const std::string archive = small_release();
  struct Case {
    fakes::Framing framing;
    std::uint64_t total;
  };
  // Only the first framing tells the client the length ahead of the body. For the other two the
  // total stays 0, meaning unknown, while the bytes done still reach the archive's full size.
  const Case cases[] = {{fakes::Framing::kContentLength, archive.size()},
                        {fakes::Framing::kCloseDelimited, 0},
                        {fakes::Framing::kChunked, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.framing));
    fakes::FileOptions options;
    options.framing = c.framing;
    release_.publish(kCpuPath, archive, options);
    InstallProgress p = install("cpu");
    EXPECT_EQ(p.error, std::nullopt);
    EXPECT_EQ(p.bytes_total, c.total);
    EXPECT_EQ(p.bytes_done, archive.size());
  }
}

TEST_F(EngineInstall, StopsTheRunningServerBeforeTouchingFilesAndIgnoresASecondInstall) {
  install_fake();
  ASSERT_TRUE(run(engine_load(engine_, load_request(0))).has_value());
  const long server_pid = pid_of_record(fake_start_records().back());
  ASSERT_TRUE(process_alive(server_pid));
  const std::string old_server = read_text(server_exe_path(dir_));

  const std::string archive = small_release();
  fakes::FileOptions options;
  // The host stops halfway through the body, which freezes the install in mid-download for as long
  // as the checks need.
  options.hold_after = archive.size() / 2;
  release_.publish(kCpuPath, archive, options);
  auto first = start(install_task(engine_, "cpu"));
  ASSERT_TRUE(host_.wait_until_held(1, 20s));

  // Mid-download: the server is gone, the old engine files are untouched.
  // (The host holds its reply before the client has read the head.)
  EXPECT_FALSE(process_alive(server_pid));
  // Declared outside the lambda so that the checks below look at the very status that ended the
  // wait, not at a later one.
  EngineStatus during;
  EXPECT_TRUE(wait_until([&] {
    during = status();
    return during.install_progress.bytes_total != 0;
  }));
  EXPECT_EQ(during.loaded_model_id, std::nullopt);
  EXPECT_TRUE(during.install_progress.active);
  EXPECT_EQ(during.install_progress.message, "Downloading llama.cpp b13171 (cpu)...");
  EXPECT_EQ(during.install_progress.bytes_total, archive.size());
  EXPECT_EQ(read_text(server_exe_path(dir_)), old_server);

  // A second request while one runs changes nothing and ends at once.
  run(run_engine_install(engine_, "vulkan"));
  EXPECT_EQ(status().install_progress.variant, "cpu");
  // One request is the held archive alone: the second install asked for nothing, and the release
  // record is fetched only after the archive is complete.
  EXPECT_EQ(host_.request_count(), 1u);

  // Without this the first install would stay blocked on the rest of its body and the wait below
  // would run out.
  host_.release_held();
  if (first.wait_for(30s) != std::future_status::ready) FAIL() << "the install did not end";
  InstallProgress p = status().install_progress;
  EXPECT_EQ(p.message, "Installed llama.cpp b13171 (cpu)");
  EXPECT_EQ(p.bytes_done, archive.size());
  EXPECT_EQ(read_text(server_exe_path(dir_)), "#!server");
}

TEST_F(EngineInstall, TheInstalledFakeServerLoadsAModel) {
  release_.publish(kVulkanPath, ArchiveWriter(names_.format)
                                  .file("llama-b13171/" + names_.server, read_text(QUILLON_FAKE_LLAMA_SERVER), 0755)
                                  .file("llama-b13171/" + names_.library("ggml-vulkan"), "lib")
                                  .finish());
  // The empty variant falls back to vulkan, which is why only the Vulkan archive is published.
  InstallProgress p = install("");
  ASSERT_EQ(p.error, std::nullopt);
  // install_fake may leave a link in this place, so this shows that the server came out of the
  // archive as a file of its own.
  EXPECT_FALSE(fs::is_symlink(server_exe_path(dir_)));
  ASSERT_TRUE(run(engine_load(engine_, load_request(0))).has_value());
  EngineStatus s = status();
  EXPECT_TRUE(s.installed);
  EXPECT_EQ(s.variant, "vulkan");
  EXPECT_EQ(s.loaded_model_id, "tiny");
}

}  // namespace
}  // namespace quillon::engine::testing
