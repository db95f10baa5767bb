// The download, cancel, delete and open-folder routes of the real program
// over loopback sockets, with the model host pointed at a fake file host and
// the fake inference server as its engine.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/served_program.h"
#include "fakes/fake_file_host.h"
#include "platform/child_process.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::ServedProgram;
using testing::wait_until;
using namespace std::chrono_literals;

// Ids go into request bodies, while the file names are what the tests look for on disk. Ids match
// by exact letter case: the first test sends this one in capitals and expects 404.
constexpr const char* kSmallId = "quillon-v3-q3_k_m";
constexpr const char* kSmallFile = "Qwen3.5-4B-Quillon-v3-Q3_K_M.gguf";
// The path the fake host serves. Only the host part of the download address is replaced through
// the environment, so the program must ask for exactly this path.
constexpr const char* kSmallPath =
    "/Corvane/Qwen3.5-4B-Quillon-v3-GGUF/resolve/main/Qwen3.5-4B-Quillon-v3-Q3_K_M.gguf";
constexpr const char* kOtherId = "quillon-v3-iq4_xs";
constexpr const char* kOtherFile = "Qwen3.5-4B-Quillon-v3-IQ4_XS.gguf";
constexpr const char* kFlagshipId = "qwen4-35b-a3b-edge-iq2_xs";
constexpr const char* kFlagshipFile = "Qwen4-35B-A3B-Quillon-Edge-IQ2_XS.gguf";
constexpr const char* kAuxFile = "Qwen4-35B-A3B-Quillon-Vellum-IQ4_NL.gguf";

// The default nlohmann::json object sorts its keys, so "error" comes before "ok" in the text.
// Replies are compared byte for byte, so the program must write them in that order too.
std::string error_body(const std::string& message) { return json{{"error", message}, {"ok", false}}.dump(); }
std::string model_request(const std::string& id) { return json{{"model_id", id}}.dump(); }

// Each test gets a temp folder, a fake host and a program of its own. The program is not started
// in SetUp, so a test can first prepare files or pass its own environment to start().
class ModelRoutes : public ::testing::Test {
 protected:
  void SetUp() override { root_ = testing::make_temp_dir("quillon-models-"); }
  // Order matters: the inference servers are ended while the program object still exists, the host
  // lets go of held replies before the program is dropped, and the folder goes last, once nothing
  // should be using it. A test that never called start() has no program, hence the null check.
  void TearDown() override {
    if (program_) program_->end_inference_servers();
    host_.release_held();
    program_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The model host variable is added after the caller's own entries. The fatal check ends only
  // this helper, not the test that called it.
  void start(std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("QUILLON_MODEL_HOST", host_.url(""));
    program_ = std::make_unique<ServedProgram>(root_, std::move(env));
    std::string why;
    ASSERT_TRUE(program_->start(why)) << why;
  }
  ServedProgram& program() { return *program_; }
  fs::path models() { return program_->models_dir(); }

  // Asks for the state anew on each call, so a waiting lambda sees progress, while a copy such as
  // `during` stays as it was when taken.
  json download_state() { return program().state()["download"]; }

  // The first check must be fatal, since the two below it dereference the reply.
  void expect_reply(const std::optional<testing::RawResponse>& r, int status, const std::string& body) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, body);
  }

  fs::path root_;
  fakes::FakeFileHost host_;
  std::unique_ptr<ServedProgram> program_;
};

TEST_F(ModelRoutes, DownloadRunsInTheBackgroundAndACancelStopsItKeepingThePart) {
  start();
  expect_reply(program().post("/api/models/download", model_request("QUILLON-V3-Q3_K_M")), 404,
               error_body("Unknown model id"));
  // A cancel with nothing running answers 200 and does not reach the next download.
  expect_reply(program().post("/api/models/download/cancel"), 200, R"({"ok":true})");

  // The body is 200004 bytes and the host stalls after 70000, so 130004 bytes stay unsent and the
  // download stops at a known point for as long as the test needs.
  host_.add_file(kSmallPath, "GGUF" + std::string(200000, 'm'), fakes::FileOptions{.hold_after = 70000});
  expect_reply(program().post("/api/models/download", model_request(kSmallId)), 202, R"({"ok":true})");
  ASSERT_TRUE(host_.wait_until_held(1, 20s));
  const std::string label = std::string("Downloading ") + kSmallFile;
  ASSERT_TRUE(wait_until([&] { return download_state()["stage_label"] == label; }));
  json during = download_state();
  EXPECT_EQ(during["active"], true);
  EXPECT_EQ(during["model_id"], kSmallId);
  // This total is far above the 200004 bytes the host really has, so the program does not take it
  // from the fake file. The size check at the end of this test fails for the same reason.
  EXPECT_EQ(during["bytes_total"], 2022202240u);

  // A second request while one runs is accepted and changes nothing.
  expect_reply(program().post("/api/models/download", model_request(kOtherId)), 202, R"({"ok":true})");
  EXPECT_EQ(download_state()["model_id"], kSmallId);
  EXPECT_EQ(host_.request_count(), 1u);

  const fs::path part = models() / (std::string(kSmallFile) + ".part");
  // On a missing file this overload of file_size returns the largest value instead of throwing, so
  // polling simply goes on. Waiting for all 70000 bytes makes the resume offset below exact.
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    return fs::file_size(part, ec) == 70000;
  }));
  expect_reply(program().post("/api/models/download/cancel"), 200, R"({"ok":true})");
  // Released only after the cancel was answered, so the other 130004 bytes cannot arrive before
  // it. The part must still hold 70000 bytes below.
  host_.release_held();
  ASSERT_TRUE(wait_until([&] { return download_state()["active"] == false; }));
  json end = download_state();
  EXPECT_EQ(end["error"], "Download cancelled by user (.part kept for resume)");
  EXPECT_EQ(end["stage_label"], label);
  EXPECT_EQ(fs::file_size(part), 70000u);

  // The next attempt resumes from the kept bytes; this short fake file then
  // fails the size check, which deletes the partial file.
  expect_reply(program().post("/api/models/download", model_request(kSmallId)), 202, R"({"ok":true})");
  // The state was already inactive after the cancel, so `active == false` alone could be seen too
  // early. The second request shows that the new attempt really reached the host.
  ASSERT_TRUE(wait_until([&] { return host_.request_count() == 2 && download_state()["active"] == false; }));
  // Range offsets count from zero: with bytes 0 to 69999 on disk, 70000 is the first one missing.
  EXPECT_EQ(host_.requests().back().header("range"), "bytes=70000-");
  EXPECT_EQ(download_state()["error"],
            "Downloaded " + label + " is incomplete or not a valid GGUF file");
  EXPECT_FALSE(fs::exists(part));
}

// A delete of the model being downloaded ends the download first: nothing
// writes on into the removed file, and the reply comes once it has ended.
TEST_F(ModelRoutes, DeletingTheModelBeingDownloadedCancelsTheDownloadFirst) {
  start();
  host_.add_file(kSmallPath, "GGUF" + std::string(200000, 'm'), fakes::FileOptions{.hold_after = 70000});
  expect_reply(program().post("/api/models/download", model_request(kSmallId)), 202, R"({"ok":true})");
  ASSERT_TRUE(host_.wait_until_held(1, 20s));
  const fs::path part = models() / (std::string(kSmallFile) + ".part");
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    return fs::file_size(part, ec) == 70000;
  }));
  // The host stays stalled: only the cancel ends the transfer.
  expect_reply(program().post("/api/models/delete", model_request(kSmallId)), 200, R"({"ok":true})");
  // Read once without waiting, because the reply itself promises that the download has ended. The
  // error still speaks of a kept part, as the cancel wrote it before the delete removed the file.
  json end = download_state();
  EXPECT_EQ(end["active"], false);
  EXPECT_EQ(end["error"], "Download cancelled by user (.part kept for resume)");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(models() / (std::string(kSmallFile) + ".part.meta")));
}

TEST_F(ModelRoutes, DeletingTheLoadedModelStopsTheEngineFirstAndOthersLeaveItRunning) {
  start();
  program().install_fake();
  // A 4096-byte sparse file is enough for the load route here, as the engine is the fake server.
  testing::write_sparse(models() / kSmallFile, 4096);
  auto load = program().post("/api/models/load", model_request(kSmallId));
  ASSERT_TRUE(load.has_value());
  ASSERT_EQ(load->status, 200) << load->body;
  ASSERT_EQ(program().fake_pids().size(), 1u);
  // Taken before any delete, so that both checks below look at the same process.
  const long server = program().fake_pids()[0];

  // Another model (only its partial file exists): removed, the engine runs on.
  testing::write_file(models() / (std::string(kOtherFile) + ".part"), "partial");
  expect_reply(program().post("/api/models/delete", model_request(kOtherId)), 200, R"({"ok":true})");
  EXPECT_FALSE(fs::exists(models() / (std::string(kOtherFile) + ".part")));
  // State and process are checked separately, since the state could still name a model whose
  // server had died.
  EXPECT_EQ(program().state()["engine"]["loaded_model_id"], kSmallId);
  EXPECT_TRUE(testing::process_alive(server));

  expect_reply(program().post("/api/models/delete", model_request(kSmallId)), 200, R"({"ok":true})");
  EXPECT_FALSE(testing::process_alive(server));  // stopped before the reply
  EXPECT_FALSE(fs::exists(models() / kSmallFile));
  EXPECT_TRUE(program().state()["engine"]["loaded_model_id"].is_null());
}

TEST_F(ModelRoutes, DeleteRemovesTheModelAndItsPartialFileButNeverTheAuxiliaryFile) {
  start();
  expect_reply(program().post("/api/models/delete", model_request("nope")), 404, error_body("Unknown model id"));
  // `with_file` puts an ordinary file in place, `file_is_folder` a folder instead. `part_kept` is
  // true only where the delete is refused, which must leave the partial file alone as well.
  struct Case {
    const char* name;
    const char* id;
    const char* file;
    bool file_is_folder;
    bool with_file;
    int status;
    std::string body;
    bool part_kept;
  } cases[] = {
      {"flagship with its files", kFlagshipId, kFlagshipFile, false, true, 200, R"({"ok":true})", false},
      {"only the partial file", kSmallId, kSmallFile, false, false, 200, R"({"ok":true})", false},
      {"nothing at all", kOtherId, kOtherFile, false, false, 200, R"({"ok":true})", false},
      {"a folder in the file's place", kSmallId, kSmallFile, true, true, 400,
       error_body(std::string("Failed deleting ") + kSmallFile + ": Is a directory"), true},
  };
  // Written once, outside the loop, so it has to survive the deletes of all four cases.
  testing::write_sparse(models() / kAuxFile, 4096);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = models() / c.file;
    const fs::path part = models() / (std::string(c.file) + ".part");
    if (c.file_is_folder) {
      // A file inside makes the folder non-empty, so a plain remove could not take it away either.
      testing::write_file(file / "inside.txt", "kept");
    } else if (c.with_file) {
      testing::write_sparse(file, 4096);
    }
    // The case is picked by its name, so renaming it in the table would also change what is set up
    // here.
    if (std::string(c.name) != "nothing at all") testing::write_file(part, "partial");
    expect_reply(program().post("/api/models/delete", model_request(c.id)), c.status, c.body);
    EXPECT_EQ(fs::exists(part), c.part_kept);
    EXPECT_EQ(fs::exists(file), c.file_is_folder);
    EXPECT_TRUE(fs::exists(models() / kAuxFile));
    std::error_code ec;
    // The cases share one models folder, and two of them use the same file name, so leftovers
    // would change a later case.
    fs::remove_all(file, ec);
    fs::remove(part, ec);
  }
}

TEST_F(ModelRoutes, OpenFolderAnswers200WithoutAFileManager) {
  // With an empty folder as the whole PATH, no file manager can be found, and the route must still
  // answer 200.
  const fs::path empty_bin = root_ / "empty-bin";
  fs::create_directories(empty_bin);
  start({{"PATH", empty_bin.string()}});
  // Removed after the start, so only the route itself can have made the folder that the last check
  // finds.
  fs::remove_all(models());
  auto r = program().post("/api/system/open-models-dir");
  expect_reply(r, 200, json{{"ok", true}, {"path", models().string()}}.dump());
  EXPECT_TRUE(fs::is_directory(models()));  // made again
}

TEST_F(ModelRoutes, OpenFolderStartsTheFileManagerDetachedAndReapsIt) {
  const fs::path bin = root_ / "bin";
  const fs::path record = root_ / "xdg-open.txt";
  fs::create_directories(bin);
  // Only shell built-ins: the PATH holds nothing else.
  testing::write_file(bin / "xdg-open", "#!/bin/sh\necho \"$$ $1\" > '" + record.string() + ".tmp'\n" +
                                            "read -r line < '" + record.string() + ".tmp'\n" +
                                            "echo \"$line\" > '" + record.string() + "'\n");
  // The script must be executable to be started by name. Its interpreter is given by full path and
  // so does not depend on the PATH.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  start({{"PATH", bin.string()}});
  expect_reply(program().post("/api/system/open-models-dir"), 200,
               json{{"ok", true}, {"path", models().string()}}.dump());
  // The shell creates the file on redirection before echo writes into it, so existence alone could
  // yield an empty text.
  ASSERT_TRUE(wait_until([&] { return fs::exists(record) && !testing::read_file(record).empty(); }));
  const std::string line = testing::read_file(record);
  // The line reads "4242 /tmp/x/models" for example: the part before the first space gives pid
  // 4242, the rest is the path argument with its line feed.
  const long pid = std::stol(line.substr(0, line.find(' ')));
  EXPECT_EQ(line.substr(line.find(' ') + 1), models().string() + "\n");
  // Reaped once it ended: no zombie is left behind.
  EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

}  // namespace
}  // namespace quillon
