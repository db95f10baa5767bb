// The engine install against a loopback release host serving archives made
// at test time.

#include "engine/engine_install.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "fakes/fake_file_host.h"
#include "support/install_archives.h"

namespace quillon::engine::testing {
namespace {

using test_support::ArchiveFormat;
using test_support::ArchiveWriter;
using test_support::file_tree;

constexpr const char* kCpuPath = "/ggml-org/llama.cpp/releases/download/b13171/llama-b13171-bin-ubuntu-x64.tar.gz";
constexpr const char* kVulkanPath =
    "/ggml-org/llama.cpp/releases/download/b13171/llama-b13171-bin-ubuntu-vulkan-x64.tar.gz";

// An archive holding a plain server and one library.
std::string small_release(ArchiveFormat format = ArchiveFormat::kTarGz) {
  return ArchiveWriter(format)
      .folder("llama-b13171/")
      .file("llama-b13171/llama-server", "#!server", 0755)
      .file("llama-b13171/libllama.so", "lib")
      .finish();
}

// The install as a task with a value, for the fixture's start().
asio::awaitable<Ok> install_task(std::shared_ptr<EngineManager> engine, std::string variant) {
  co_await run_engine_install(std::move(engine), std::move(variant));
  co_return Ok{};
}

class EngineInstall : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    net::DownloadSettings settings;  // no proxies: the host is on loopback
    settings.user_agent = net::download_user_agent();
    settings.connect_timeout = std::chrono::seconds(5);
    engine_->download_client = std::make_shared<net::DownloadClient>(settings);
    host_env_.emplace("QUILLON_RELEASE_HOST", host_.url(""));
  }

  // Runs one install to its end and returns the record it left.
  InstallProgress install(const std::string& variant = "cpu") {
    run(run_engine_install(engine_, variant));
    return status().install_progress;
  }

  // The engine folder's entries, without the fake's own records.
  std::set<std::string> engine_files() const { return file_tree(engine_dir()); }

  fakes::FakeFileHost host_;
  std::optional<fakes::ScopedEnv> host_env_;
};

TEST(EngineInstallNames, VariantWordAndArchiveUrl) {
  struct Case {
    std::string requested;
    std::string word;
  };
  const Case cases[] = {{"cpu", "cpu"},     {"CPU", "cpu"},       {"Cpu", "cpu"},      {"", "vulkan"},
                        {"gpu", "vulkan"},  {"Vulkan", "vulkan"}, {" cpu", "vulkan"}, {"cpu ", "vulkan"},
                        {"cpux", "vulkan"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("requested \"" + c.requested + "\"");
    EXPECT_EQ(normalize_engine_variant(c.requested), c.word);
  }
  EXPECT_EQ(engine_archive_url("http://h:1", "cpu"), std::string("http://h:1") + kCpuPath);
  EXPECT_EQ(engine_archive_url("http://h:1", "vulkan"), std::string("http://h:1") + kVulkanPath);
  EXPECT_EQ(engine_archive_path("/d"), fs::path("/d/engine/llama-engine.tar.gz.part"));
  {
    fakes::ScopedEnv unset("QUILLON_RELEASE_HOST", std::nullopt);
    EXPECT_EQ(release_host(), "https://github.com");
  }
  {
    fakes::ScopedEnv set("QUILLON_RELEASE_HOST", "http://127.0.0.1:9//");
    EXPECT_EQ(release_host(), "http://127.0.0.1:9");
  }
}

TEST_F(EngineInstall, BothVariantWordsFetchTheirBuildAndRecordIt) {
  host_.add_file(kCpuPath, small_release());
  host_.add_file(kVulkanPath, small_release());
  struct Case {
    std::string requested;
    std::string word;
    std::string path;
  };
  const Case cases[] = {{"CPU", "cpu", kCpuPath}, {" cpu", "vulkan", kVulkanPath}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    const std::size_t before = host_.request_count();
    InstallProgress p = install(c.requested);
    EXPECT_FALSE(p.active);
    EXPECT_EQ(p.variant, c.word);
    EXPECT_EQ(p.message, "Installed llama.cpp b13171 (" + c.word + ")");
    EXPECT_EQ(p.error, std::nullopt);
    ASSERT_EQ(host_.request_count(), before + 1);
    EXPECT_EQ(host_.requests().back().target, c.path);
    EXPECT_EQ(read_text(engine_dir() / "variant.txt"), c.word);
    EngineStatus s = status();
    EXPECT_TRUE(s.installed);
    EXPECT_EQ(s.variant, c.word);
  }
}

// The layout of a real Linux release: a top folder, other programs, a
// licence, versioned libraries and their links; plus links that would lead
// out of the engine folder, nested folders and names in capitals.
TEST_F(EngineInstall, KeepsServerAndLibrariesFlatRecreatesOnlySafeLinksAndClearsAnEarlierError) {
  for (ArchiveFormat format : {ArchiveFormat::kTarGz, ArchiveFormat::kZip}) {
    SCOPED_TRACE(test_support::format_name(format));
    host_.add_file(kCpuPath, ArchiveWriter(format)
                                 .folder("llama-b13171/")
                                 .file("llama-b13171/LICENSE", "MIT")
                                 .file("llama-b13171/llama-cli", "cli", 0755)
                                 .file("llama-b13171/llama-server", "#!server", 0644)
                                 .file("llama-b13171/rpc-server", "#!rpc", 0644)
                                 .file("llama-b13171/lib/deep/libggml.so.0.23.0", "ggml")
                                 .symlink("llama-b13171/libggml.so.0", "libggml.so.0.23.0")
                                 .symlink("llama-b13171/libggml.so", "libggml.so.0")
                                 .file("llama-b13171/LibVendor.SO.1", "vendor")
                                 .symlink("llama-b13171/libsep.so", "lib/deep/libggml.so.0.23.0")
                                 .symlink("llama-b13171/libup.so", "../../libggml.so")
                                 .symlink("llama-b13171/libdots.so", "..")
                                 .symlink("llama-b13171/libabs.so", "/usr/lib/libc.so.6")
                                 .file("llama-b13171/readme.txt", "read me")
                                 .finish());
    write_text(engine_dir() / "libold.so.1", "old");
    run(engine_->last_error->set(std::string("Foo process exited unexpectedly (exit code: 1)")));

    InstallProgress p = install("cpu");
    EXPECT_EQ(p.message, "Installed llama.cpp b13171 (cpu)");
    EXPECT_EQ(p.error, std::nullopt);
    EXPECT_EQ(status().last_error, std::nullopt);

    EXPECT_EQ(engine_files(), (std::set<std::string>{"llama-server", "rpc-server", "libggml.so.0.23.0",
                                                     "libggml.so.0", "libggml.so", "LibVendor.SO.1",
                                                     "variant.txt"}));
    EXPECT_EQ(read_text(engine_dir() / "llama-server"), "#!server");
    EXPECT_EQ(read_text(rpc_server_exe_path(dir_)), "#!rpc");
    EXPECT_EQ(read_text(engine_dir() / "LibVendor.SO.1"), "vendor");
    EXPECT_EQ(fs::read_symlink(engine_dir() / "libggml.so.0"), "libggml.so.0.23.0");
    EXPECT_EQ(fs::read_symlink(engine_dir() / "libggml.so"), "libggml.so.0");
    EXPECT_EQ(read_text(engine_dir() / "libggml.so"), "ggml");
    for (const char* program : {"llama-server", "rpc-server"}) {
      SCOPED_TRACE(program);
      const fs::perms perms = fs::status(engine_dir() / program).permissions();
      EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
      EXPECT_NE(perms & fs::perms::others_exec, fs::perms::none);
    }
  }
}

TEST_F(EngineInstall, AServerNamedInCapitalsIsInstalledUnderTheNameTheEngineLooksFor) {
  host_.add_file(kCpuPath, ArchiveWriter(ArchiveFormat::kZip)
                               .file("BIN/LLAMA-SERVER", "#!server")
                               .file("BIN/LIBLLAMA.SO", "lib")
                               .finish());
  InstallProgress p = install("cpu");
  EXPECT_EQ(p.error, std::nullopt);
  EXPECT_EQ(engine_files(), (std::set<std::string>{"llama-server", "LIBLLAMA.SO", "variant.txt"}));
  EXPECT_TRUE(status().installed);
}

TEST_F(EngineInstall, AnArchiveWithoutServerLeavesItsLibrariesAndNoOldEngine) {
  write_text(engine_dir() / "llama-server", "old server");
  write_text(engine_dir() / "libold.so", "old lib");
  write_text(engine_dir() / "variant.txt", "vulkan");
  write_text(engine_dir() / "llama-server.installing", "half of an interrupted install");
  write_text(engine_dir() / "notes.txt", "mine");
  fs::create_symlink("libold.so", engine_dir() / "libold.so.1");
  host_.add_file(kCpuPath, ArchiveWriter(ArchiveFormat::kTarGz)
                               .file("llama-b13171/libllama.so", "lib")
                               .file("llama-b13171/llama-server-helper", "not the server")
                               .finish());

  InstallProgress p = install("cpu");
  EXPECT_EQ(p.message, "Install failed");
  EXPECT_EQ(p.error, "Archive did not contain llama-server");
  EngineStatus s = status();
  EXPECT_EQ(s.last_error, "Archive did not contain llama-server");
  EXPECT_FALSE(s.installed);
  EXPECT_EQ(s.variant, "none");
  // The archive was walked whole, so it is gone too.
  EXPECT_EQ(engine_files(), (std::set<std::string>{"libllama.so", "notes.txt"}));
}

TEST_F(EngineInstall, DamagedArchivesFailWithTheReadersTextAndLeaveNoServer) {
  // Data that deflate cannot shrink, so the middle of the file lies inside it.
  std::string big(512 * 1024, '\0');
  std::mt19937 rng(7);
  for (char& c : big) c = static_cast<char>(rng());
  const std::string zip = ArchiveWriter(ArchiveFormat::kZip)
                              .file("a/libllama.so", "lib")
                              .file("a/llama-server", big)
                              .finish();
  std::string flipped = zip;
  flipped[zip.size() / 2] = static_cast<char>(flipped[zip.size() / 2] ^ 0x55);
  const std::string tgz = ArchiveWriter(ArchiveFormat::kTarGz)
                              .file("a/libllama.so", "lib")
                              .file("a/llama-server", big)
                              .finish();
  struct Case {
    std::string what;
    std::string bytes;
    std::string prefix;
    bool archive_kept;
  };
  const Case cases[] = {
      {"not an archive", std::string(4096, 'x'), "Invalid zip: ", true},
      {"zip with damaged entry data", flipped, "Copy llama-server failed: ", true},
      {"tar.gz cut in the middle", tgz.substr(0, tgz.size() * 3 / 5), "Copy llama-server failed: ", true},
      {"empty file", "", "Invalid zip: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(engine_dir() / "llama-server", "old server");
    write_text(engine_dir() / "variant.txt", "cpu");
    host_.add_file(kCpuPath, c.bytes);
    InstallProgress p = install("cpu");
    EXPECT_EQ(p.message, "Install failed");
    ASSERT_TRUE(p.error.has_value());
    EXPECT_EQ(p.error->rfind(c.prefix, 0), 0u) << *p.error;
    EXPECT_EQ(status().last_error, p.error);
    EXPECT_FALSE(status().installed);
    std::set<std::string> left = engine_files();
    EXPECT_EQ(left.count("llama-server"), 0u);
    EXPECT_EQ(left.count("llama-server.installing"), 0u);
    EXPECT_EQ(left.count("variant.txt"), 0u);
    EXPECT_EQ(left.count("llama-engine.tar.gz.part"), c.archive_kept ? 1u : 0u);
  }
}

TEST_F(EngineInstall, AFailedReplyTouchesNoEngineFileAndCreatesNoArchive) {
  write_text(engine_dir() / "llama-server", "old server");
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
    host_.add_file(kCpuPath, "gone", options);
    InstallProgress p = install("cpu");
    EXPECT_EQ(p.message, "Install failed");
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(status().last_error, c.error);
    EXPECT_EQ(engine_files(), (std::set<std::string>{"llama-server", "variant.txt"}));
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
  const Case cases[] = {{fakes::Framing::kContentLength, archive.size()},
                        {fakes::Framing::kCloseDelimited, 0},
                        {fakes::Framing::kChunked, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.framing));
    fakes::FileOptions options;
    options.framing = c.framing;
    host_.add_file(kCpuPath, archive, options);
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

  const std::string archive = small_release();
  fakes::FileOptions options;
  options.hold_after = archive.size() / 2;
  host_.add_file(kCpuPath, archive, options);
  auto first = start(install_task(engine_, "cpu"));
  ASSERT_TRUE(host_.wait_until_held(1, 20s));

  // Mid-download: the server is gone, the old engine files are untouched.
  // (The host holds its reply before the client has read the head.)
  EXPECT_FALSE(process_alive(server_pid));
  EngineStatus during;
  EXPECT_TRUE(wait_until([&] {
    during = status();
    return during.install_progress.bytes_total != 0;
  }));
  EXPECT_EQ(during.loaded_model_id, std::nullopt);
  EXPECT_TRUE(during.install_progress.active);
  EXPECT_EQ(during.install_progress.message, "Downloading llama.cpp b13171 (cpu)...");
  EXPECT_EQ(during.install_progress.bytes_total, archive.size());
  EXPECT_TRUE(fs::is_symlink(server_exe_path(dir_)));

  // A second request while one runs changes nothing and ends at once.
  run(run_engine_install(engine_, "vulkan"));
  EXPECT_EQ(status().install_progress.variant, "cpu");
  EXPECT_EQ(host_.request_count(), 1u);

  host_.release_held();
  if (first.wait_for(30s) != std::future_status::ready) FAIL() << "the install did not end";
  InstallProgress p = status().install_progress;
  EXPECT_EQ(p.message, "Installed llama.cpp b13171 (cpu)");
  EXPECT_EQ(p.bytes_done, archive.size());
  EXPECT_EQ(read_text(server_exe_path(dir_)), "#!server");
}

TEST_F(EngineInstall, TheInstalledFakeServerLoadsAModel) {
  host_.add_file(kVulkanPath, ArchiveWriter(ArchiveFormat::kTarGz)
                                  .file("llama-b13171/llama-server", read_text(QUILLON_FAKE_LLAMA_SERVER), 0755)
                                  .file("llama-b13171/libggml-vulkan.so", "lib")
                                  .finish());
  InstallProgress p = install("");
  ASSERT_EQ(p.error, std::nullopt);
  EXPECT_FALSE(fs::is_symlink(server_exe_path(dir_)));
  ASSERT_TRUE(run(engine_load(engine_, load_request(0))).has_value());
  EngineStatus s = status();
  EXPECT_TRUE(s.installed);
  EXPECT_EQ(s.variant, "vulkan");
  EXPECT_EQ(s.loaded_model_id, "tiny");
}

}  // namespace
}  // namespace quillon::engine::testing
