#pragma once
// The engine install against a loopback release host serving archives made
// at test time: the release names of this system (a Linux tar.gz with shared
// objects, or a Windows zip with DLLs), a fixture with the host, and the old
// engine a failed install must leave as it was.

#include "engine/engine_install.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "engine/engine_fixture.h"
#include "fakes/fake_file_host.h"
#include "platform/system.h"
#include "support/install_archives.h"

namespace quillon::engine::testing {

using test_support::ArchiveFormat;
using test_support::ArchiveWriter;
using test_support::file_tree;

// What a release of this system is made of.
struct ReleaseNames {
  std::string server;      // the inference server's program
  std::string rpc;         // the RPC worker's program
  std::string cpu_asset;   // the archives' names in the release
  std::string vulkan_asset;
  std::string part;        // the archive's name while it downloads
  ArchiveFormat format;    // the archives' format
  bool windows;

  // A library's file name for the stem: libNAME.so, or NAME.dll.
  std::string library(const std::string& stem) const { return windows ? stem + ".dll" : "lib" + stem + ".so"; }
  std::string cpu_path() const { return kDownloads + cpu_asset; }
  std::string vulkan_path() const { return kDownloads + vulkan_asset; }

  static constexpr const char* kDownloads = "/ggml-org/llama.cpp/releases/download/b13171/";
};

inline const ReleaseNames& release_names() {
  static const ReleaseNames linux_names{"llama-server", "rpc-server", "llama-b13171-bin-ubuntu-x64.tar.gz",
                                        "llama-b13171-bin-ubuntu-vulkan-x64.tar.gz", "llama-engine.tar.gz.part",
                                        ArchiveFormat::kTarGz, false};
  static const ReleaseNames windows_names{"llama-server.exe", "rpc-server.exe", "llama-b13171-bin-win-cpu-x64.zip",
                                          "llama-b13171-bin-win-vulkan-x64.zip", "llama-engine.zip.part",
                                          ArchiveFormat::kZip, true};
  return platform::server_program_name() == windows_names.server ? windows_names : linux_names;
}

// An archive of this system's format holding a plain server and one library.
inline std::string small_release() {
  const ReleaseNames& n = release_names();
  return ArchiveWriter(n.format)
      .folder("llama-b13171/")
      .file("llama-b13171/" + n.server, "#!server", 0755)
      .file("llama-b13171/" + n.library("llama"), "lib")
      .finish();
}

// The install as a task with a value, for the fixture's start().
inline asio::awaitable<Ok> install_task(std::shared_ptr<EngineManager> engine, std::string variant) {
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
    api_env_.emplace("QUILLON_RELEASE_API", host_.url(""));
  }

  // Runs one install to its end and returns the record it left.
  InstallProgress install(const std::string& variant = "cpu") {
    run(run_engine_install(engine_, variant));
    return status().install_progress;
  }

  // The engine folder's entries, without the fake's own records.
  std::set<std::string> engine_files() const { return file_tree(engine_dir()); }

  const ReleaseNames& names_ = release_names();
  fakes::FakeFileHost host_;
  test_support::ReleasePublisher release_{host_};
  std::optional<fakes::ScopedEnv> host_env_;
  std::optional<fakes::ScopedEnv> api_env_;
};

// The engine a failed install must leave exactly as it was.
struct OldEngine {
  static void write(const fs::path& dir) {
    const ReleaseNames& n = release_names();
    write_text(dir / n.server, "old server");
    write_text(dir / n.rpc, "old rpc");
    write_text(dir / n.library("old"), "old lib");
    write_text(dir / "variant.txt", "vulkan");
  }
  static void expect_intact(const fs::path& dir) {
    const ReleaseNames& n = release_names();
    EXPECT_EQ(read_text(dir / n.server), "old server");
    EXPECT_EQ(read_text(dir / n.rpc), "old rpc");
    EXPECT_EQ(read_text(dir / n.library("old")), "old lib");
    EXPECT_EQ(read_text(dir / "variant.txt"), "vulkan");
    EXPECT_FALSE(fs::exists(dir.parent_path() / "engine-staging"));
    EXPECT_FALSE(fs::exists(dir.parent_path() / "engine-old"));
  }
};

}  // namespace quillon::engine::testing
