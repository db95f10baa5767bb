/*
 * Builds the shared application state over temporary data folders and checks what start-up reads,
 * creates and leaves alone. The folder is fresh, already filled, holding a damaged settings file,
 * or impossible to create. Files must be written before `build_app_state` is called, because it
 * loads the settings and lists the workspace at that moment. Values behind asynchronous accessors
 * are then read through `run_sync`, and `tree` compares the folder contents as a whole.
 */
#include "state/app_state.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "catalog/catalog.h"
#include "platform/system.h"
#include "state/temp_folder.h"

namespace quillon::state {
namespace {

// Runs one awaitable to its end on a private io_context.
template <typename T>
T run_sync(asio::awaitable<T> work) {
  asio::io_context io;
  std::optional<T> out;
  // The completion handler receives an exception pointer and the value together. On failure it
  // rethrows inside `io.run()`, which passes the exception on to the caller, so the empty `out` is
  // never dereferenced in that case.
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  // Returns once no work is left, so the awaitable must be able to finish on this io_context alone
  // for `out` to be filled.
  io.run();
  return std::move(*out);
}

// Takes the engine by reference, so the engine must outlive the coroutine. The lock is held while
// the optional server is looked at and released when the coroutine ends.
asio::awaitable<bool> has_running_server(engine::EngineManager& engine) {
  auto server = co_await engine.server.lock();
  co_return server->has_value();
}

std::set<std::string> tree(const fs::path& root) { return test_support::file_tree(root); }

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the caller builds a state from it.
  std::ofstream(path, std::ios::binary) << text;
}

// 7.25 is exact in binary, which makes it a true tie: it must give 7.3, where rounding to even
// would give 7.2. The negative tie goes to -7.3, away from zero as well.
TEST(RoundOneDecimal, HalvesAwayFromZero) {
  struct Case {
    double in;
    double out;
  };
  const Case cases[] = {
      {7.25, 7.3},   {15.96, 16.0}, {15.47, 15.5}, {15.44, 15.4}, {0.0, 0.0},
      {0.05, 0.1},   {-7.25, -7.3}, {31.3, 31.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(round_one_decimal(c.in), c.out);
  }
  // NaN is unequal even to itself, so it cannot be a row of the table above.
  EXPECT_TRUE(std::isnan(round_one_decimal(std::numeric_limits<double>::quiet_NaN())));
}

TEST(BuildAppState, FreshFolderGetsItsFoldersDefaultsAndNoFile) {
  testing::TempFolder temp;
  // The parent "nested" is missing too, so start-up has to create the whole chain of folders.
  const fs::path data = temp.path() / "nested" / "QuillonDesktop";

  const std::shared_ptr<AppState> state = build_app_state(data, "tok-123");
  ASSERT_NE(state, nullptr);

  // Comparing the full set also proves that no settings file was written. Folders carry a trailing
  // slash here, regular files do not.
  EXPECT_EQ(tree(temp.path()), (std::set<std::string>{"nested/", "nested/QuillonDesktop/",
                                                       "nested/QuillonDesktop/models/",
                                                       "nested/QuillonDesktop/runs/",
                                                       "nested/QuillonDesktop/workspace/"}));

  EXPECT_EQ(state->token, "tok-123");
  EXPECT_EQ(state->data_dir, data);
  const double gib = static_cast<double>(platform::total_physical_memory_bytes()) / 1073741824.0;
  // The recommendation is made from the unrounded amount; rounding applies to the stored figure
  // alone. With 15.96 GiB the choice is based on 15.96, although the state shows 16.0.
  EXPECT_EQ(state->recommended_model_id, catalog::recommend_model_id(gib));
  EXPECT_EQ(state->total_ram_gb, round_one_decimal(gib));
  EXPECT_GT(state->total_ram_gb, 0.0);
  EXPECT_EQ(run_sync(state->config.get()), config::default_inference_config());

  ASSERT_NE(state->engine, nullptr);
  EXPECT_EQ(state->engine->data_dir, data);
  EXPECT_NE(state->engine->local_client, nullptr);
  ASSERT_NE(state->engine->download_client, nullptr);
  EXPECT_FALSE(run_sync(has_running_server(*state->engine)));
  EXPECT_FALSE(run_sync(state->engine->generating.get()));
  EXPECT_FALSE(run_sync(state->engine->install->get()).active);
  EXPECT_FALSE(state->engine->tracked_pid->pid.has_value());

  ASSERT_NE(state->downloader, nullptr);
  EXPECT_EQ(state->downloader->models_dir, data / "models");
  // Both clients are checked for null before they are compared, since a null pointer would also
  // differ from a real client.
  ASSERT_NE(state->downloader->client, nullptr);
  // Two distinct download clients: the engine's and the downloader's.
  EXPECT_NE(state->downloader->client, state->engine->download_client);
  EXPECT_FALSE(state->downloader->cancel.load());
  EXPECT_FALSE(run_sync(state->downloader->status.get()).active);

  ASSERT_NE(state->agent, nullptr);
  EXPECT_EQ(state->agent->runs_dir, data / "runs");
  EXPECT_FALSE(state->agent->stop.load());
  const agent::AgentState agent = run_sync(state->agent->state->get());
  EXPECT_FALSE(agent.running);
  EXPECT_EQ(agent.goal, "");
  EXPECT_EQ(agent.workspace_dir, platform::path_to_text(data / "workspace"));
  EXPECT_EQ(agent.status, "Idle");
  EXPECT_EQ(agent.current_step, 0u);
  EXPECT_EQ(agent.max_steps, 12u);
  EXPECT_TRUE(agent.plan.empty());
  EXPECT_TRUE(agent.files.empty());
  EXPECT_TRUE(agent.logs.empty());
  EXPECT_FALSE(agent.summary.has_value());
  EXPECT_FALSE(agent.error.has_value());
}

TEST(BuildAppState, ExistingFolderKeepsItsFilesAndReadsThem) {
  testing::TempFolder temp;
  const fs::path data = temp.path() / "QuillonDesktop";
  config::InferenceConfig saved = config::default_inference_config();
  saved.context_length = 8192;
  saved.enable_thinking = true;
  saved.system_prompt = "Answer in French.";
  // The text is kept so that the file can be compared byte for byte after start-up.
  const std::string config_text = inference_config_to_pretty_json(saved);
  write_file(data / "config.json", config_text);
  write_file(data / "workspace" / "notes" / "b.txt", "b");
  write_file(data / "workspace" / "A.md", "a");

  const std::shared_ptr<AppState> state = build_app_state(data, "t");

  EXPECT_EQ(run_sync(state->config.get()), saved);
  // The existing workspace files are already listed at start, in sorted order and with paths
  // relative to the workspace.
  EXPECT_EQ(run_sync(state->agent->state->get()).files,
            (std::vector<std::string>{"A.md", "notes/b.txt"}));
  // Nothing is rewritten at start.
  std::ifstream in(data / "config.json", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), config_text);
  // Folders missing from an existing data folder are added beside the files it already holds.
  EXPECT_TRUE(fs::is_directory(data / "models"));
  EXPECT_TRUE(fs::is_directory(data / "runs"));
}

TEST(BuildAppState, DamagedSettingsFileGivesTheDefaults) {
  testing::TempFolder temp;
  const fs::path data = temp.path() / "QuillonDesktop";
  // Well-formed JSON with a single setting. The expected result is the default configuration as a
  // whole.
  write_file(data / "config.json", "{\"context_length\": 1024}");

  const std::shared_ptr<AppState> state = build_app_state(data, "t");
  EXPECT_EQ(run_sync(state->config.get()), config::default_inference_config());
}

TEST(BuildAppState, DataFolderThatCannotBeCreatedStillGivesAState) {
  testing::TempFolder temp;
  // A regular file where a parent folder would have to be.
  write_file(temp.path() / "blocker", "x");
  const fs::path data = temp.path() / "blocker" / "QuillonDesktop";

  const std::shared_ptr<AppState> state = build_app_state(data, "t");
  ASSERT_NE(state, nullptr);
  // The state keeps the requested path even though the folder could not be made, and the workspace
  // path below is still derived from it.
  EXPECT_EQ(state->data_dir, data);
  EXPECT_FALSE(fs::exists(data));
  EXPECT_EQ(run_sync(state->config.get()), config::default_inference_config());
  const agent::AgentState agent = run_sync(state->agent->state->get());
  EXPECT_EQ(agent.status, "Idle");
  EXPECT_TRUE(agent.files.empty());
  EXPECT_EQ(agent.workspace_dir, platform::path_to_text(data / "workspace"));
  // The blocking file is still there as a regular file, and nothing was created beside it.
  EXPECT_EQ(tree(temp.path()), std::set<std::string>{"blocker"});
}

}  // namespace
}  // namespace quillon::state
