// The engine install through the API: the page's request, the state
// document while and after it runs, and a model load on the installed server.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/served_program.h"
#include "fakes/fake_file_host.h"
#include "support/install_archives.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing::ServedProgram;
using test_support::ArchiveFormat;
using test_support::ArchiveWriter;

// Path the fake host serves the archive under. The tag b13171 in it is also the one the progress
// messages below must show.
constexpr const char* kCpuPath = "/ggml-org/llama.cpp/releases/download/b13171/llama-b13171-bin-ubuntu-x64.tar.gz";

// One program runs through two installs. The first is frozen halfway so its progress can be read,
// then finishes and serves a model; the second must take that model's server down. Later request
// counts build on earlier ones, so the order of steps matters.
TEST(InstallEngine, AnswersAtOnceThenInstallsAndTheServerLoadsAModel) {
  const fs::path root = testing::make_temp_dir("quillon-install-");
  fakes::FakeFileHost host;
  test_support::ReleasePublisher release(host);
  // Mode 0755 makes the server entry executable, which the model load further down depends on.
  const std::string archive = ArchiveWriter(ArchiveFormat::kTarGz)
                                  .folder("llama-b13171/")
                                  .file("llama-b13171/llama-server",
                                        testing::read_file(QUILLON_FAKE_LLAMA_SERVER), 0755)
                                  .file("llama-b13171/libggml.so.0.23.0", "lib")
                                  .symlink("llama-b13171/libggml.so", "libggml.so.0.23.0")
                                  .finish();
  fakes::FileOptions held;
  // Stopping at half the archive keeps the install active until release_held(), however fast the
  // machine is.
  held.hold_after = archive.size() / 2;
  release.publish(kCpuPath, archive, held);

  // Declared after the host, so on an early return from a failed ASSERT the program is destroyed
  // first, while its release host still exists.
  auto program = std::make_unique<ServedProgram>(
      root, std::vector<std::pair<std::string, std::string>>{{"QUILLON_RELEASE_HOST", host.url("")},
                                                       {"QUILLON_RELEASE_API", host.url("")}});
  std::string why;
  ASSERT_TRUE(program->start(why)) << why;

  auto r = program->post("/api/engine/install", R"({"variant":"Cpu"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, R"({"ok":true})");
  ASSERT_TRUE(host.wait_until_held(1, 20s));

  // The host holds its reply before the program has read the head.
  json during;
  // A total of 0 means the size is not known yet, so polling goes on until it is.
  EXPECT_TRUE(testing::wait_until([&] {
    during = program->state()["engine"]["install_progress"];
    return during.is_object() && during["bytes_total"] != 0;
  }));
  // bytes_done is compared with itself because the amount read so far depends on timing. Equality
  // of ordered_json also checks key order.
  EXPECT_EQ(during, (json{{"active", true},
                          {"variant", "cpu"},
                          {"message", "Downloading llama.cpp b13171 (cpu)..."},
                          {"bytes_done", during["bytes_done"]},
                          {"bytes_total", archive.size()},
                          {"error", nullptr}}));
  // A second request while the first runs is answered alike and changes nothing.
  r = program->post("/api/engine/install", R"({"variant":"vulkan"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 202);
  // The 202 alone does not show which install runs; the variant still being cpu does.
  EXPECT_EQ(program->state()["engine"]["install_progress"]["variant"], "cpu");

  host.release_held();
  json engine;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        engine = program->state()["engine"];
        return engine.is_object() && engine["install_progress"]["active"] == false;
      },
      30s));
  EXPECT_EQ(engine["install_progress"],
            (json{{"active", false},
                  {"variant", "cpu"},
                  {"message", "Installed llama.cpp b13171 (cpu)"},
                  {"bytes_done", archive.size()},
                  {"bytes_total", archive.size()},
                  {"error", nullptr}}));
  EXPECT_EQ(engine["installed"], true);
  EXPECT_EQ(engine["variant"], "cpu");
  // The archive, then the release's record with its digest.
  EXPECT_EQ(host.request_count(), 2u);

  testing::write_sparse(program->models_dir() / "tiny.gguf", 2048);
  r = program->post("/api/models/load-local", R"({"filename":"tiny.gguf"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(program->state()["engine"]["loaded_model_id"], "local:tiny.gguf");

  // A second install stops that server before it downloads.
  const auto pids = program->fake_pids();
  ASSERT_EQ(pids.size(), 1u);
  // Published without a hold this time, so the second install needs no release_held().
  release.publish(kCpuPath, archive);
  r = program->post("/api/engine/install", R"({"variant":"cpu"})");
  // Right after the request, active may still be false from the first install. The count rules
  // that out: 2 earlier requests plus 2 new ones make 4.
  ASSERT_TRUE(testing::wait_until(
      [&] { return program->state()["engine"]["install_progress"]["active"] == false && host.request_count() == 4; },
      30s));
  EXPECT_FALSE(testing::process_alive(pids[0]));
  EXPECT_EQ(program->state()["engine"]["loaded_model_id"], nullptr);

  // The program must be gone before its root folder is deleted.
  program.reset();
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace quillon
