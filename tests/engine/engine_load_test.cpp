// Model loads, the CPU fallback, the readiness wait and stops, over real
// processes of the fake inference server.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <regex>
#include <set>

#include "core/json.h"
#include "engine/engine.h"
#include "engine/engine_fixture.h"

namespace quillon::engine::testing {
namespace {

using core::Json;

// Drives engine_load and engine_stop against real processes of a scripted fake server and checks
// what they leave behind. A test installs the fake, configures it with JSON before the load that
// is to meet that behaviour, then runs the load to its end or starts it in the background when
// something must happen meanwhile. The results are read from four places: the returned outcome,
// the status snapshot, the fake's own start records and the tracked pid. Start records pile up
// over the loads of one test, so tests with several loads count from a known base or delete the
// record file.
class EngineLoadTest : public EngineFixture {
 protected:
  // Blocks until the load has ended, so it suits tests that only look at the result. Tests that
  // act during a load use start() and await_future() instead.
  Status load(LoadRequest request) { return run(engine_load(engine_, std::move(request))); }

  // Each record is one JSON text whose "args" array is the command line of that start. An index
  // past the end gives an empty list, and that includes size() - 1 with no records, which wraps to
  // the largest size_t.
  std::vector<std::string> start_args(std::size_t index) const {
    auto records = fake_start_records();
    if (index >= records.size()) return {};
    return Json::parse(records[index])["args"].get<std::vector<std::string>>();
  }

  // The bound i + 1 < size() keeps an empty list from underflowing and a name in last place from
  // reading past the end; both give "<absent>". The first match wins. Passing "<absent>" on to
  // std::stoi throws, which fails the test.
  static std::string arg_after(const std::vector<std::string>& args, const std::string& name) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == name) return args[i + 1];
    }
    return "<absent>";
  }

  // The exited-early text of a start whose log ends with `lines`.
  static std::string exited_early(int code, const std::vector<std::string>& lines) {
    return "llama-server exited early (exit code: " + std::to_string(code) + "):\n" + join(lines);
  }

  // The pid is copied while the mutex is held, because a load running in the background may change
  // it. An empty result means that no server is tracked.
  std::optional<std::uint32_t> tracked() {
    std::lock_guard g(engine_->tracked_pid->mutex);
    return engine_->tracked_pid->pid;
  }

  // Starts a load whose server never reports ready, stops the engine once
  // that server is tracked and listening, and gives the load's outcome.
  Status stop_a_starting_load(std::int32_t gpu_layers) {
    // With health that never turns ready, the load can end only by the stop or by its timeout,
    // which leaves room for the stop to come first.
    install_fake();
    configure_fake(R"({"health":{"mode":"never"},"log_lines":[]})");
    auto pending = start(engine_load(engine_, load_request(gpu_layers, "Foo")));
    // Both conditions matter: the tracked pid gives engine_stop a process to end, and the
    // listening line means the start-up output is in the log, so callers can compare the error
    // with log_tail(25) afterwards.
    EXPECT_TRUE(wait_until([&] {
      return tracked().has_value() && log_tail(25).find("listening") != std::string::npos;
    })) << "the server never came up";
    run(engine_stop(*engine_));
    return await_future(pending);
  }
};

// The cases fix the order program, model file, auxiliary file. Several inputs are wrong at once on
// purpose: the first case lacks all three and must name the program, the third lacks model and
// auxiliary file and must name the model.
TEST_F(EngineLoadTest, ChecksComeFirstInOrder) {
  const fs::path aux = dir_ / "models" / "vellum.gguf";
  const fs::path missing_model = dir_ / "models" / "missing.gguf";
  struct Case {
    const char* name;
    bool program;  // the fake installed as the server program
    bool program_folder;
    fs::path model;
    std::optional<fs::path> auxiliary;
    std::string expected;
  };
  const std::string not_installed =
      "llama-server is not installed. Click Install Vulkan GPU on Models & Engine first.";
  const std::vector<Case> cases = {
      {"nothing there", false, false, missing_model, aux, not_installed},
      {"folder as program", false, true, model_, std::nullopt, not_installed},
      {"model missing before aux", true, false, missing_model, aux,
       "Model file missing: " + missing_model.string()},
      {"model path is a folder", true, false, dir_ / "models", std::nullopt,
       "Model file missing: " + (dir_ / "models").string()},
      {"aux missing", true, false, model_, aux, "Shared Vellum missing: " + aux.string()},
  };
  configure_fake("{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the previous case left at the program path. The second case puts a folder
    // there, which would be in the way when the third installs the fake; remove_all handles a
    // file, a folder or nothing.
    fs::remove_all(server_exe_path(dir_));
    if (c.program) install_fake();
    if (c.program_folder) fs::create_directories(server_exe_path(dir_));
    // A marker that must survive: a failed check writes last_error but leaves the log tail of an
    // earlier load alone.
    run(engine_->last_log_tail->set(std::string("untouched")));
    LoadRequest request = load_request();
    request.model_path = c.model;
    request.auxiliary_path = c.auxiliary;
    Status outcome = load(request);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message, c.expected);
    EngineStatus s = status();
    EXPECT_EQ(s.last_error, c.expected);
    EXPECT_EQ(s.last_log_tail, "untouched");
    EXPECT_FALSE(s.loading);
    EXPECT_TRUE(fake_start_records().empty()) << "no process may start";
  }
}

TEST_F(EngineLoadTest, FirstStartReadyStoresTheServer) {
  install_fake();
  // Ready at once with the normal body, and with an empty 200 body.
  const std::vector<std::string> health = {R"({"mode":"ok"})", R"({"mode":"empty"})"};
  // The second round loads while the first round's server is still stored, so it also goes through
  // a replacement.
  for (std::size_t i = 0; i < health.size(); ++i) {
    SCOPED_TRACE(health[i]);
    Json config;
    config["health"] = Json::parse(health[i]);
    config["log_lines"] = numbered("boot", 24);
    configure_fake(config.dump());
    // Planted so that the later check for no error proves that a successful load clears the old
    // one.
    run(engine_->last_error->set(std::string("stale")));

    Status outcome = load(load_request(99, "Foo"));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EngineStatus s = status();
    EXPECT_EQ(s.loaded_model_id, "tiny");
    EXPECT_EQ(s.loaded_model_label, "Foo");
    EXPECT_EQ(s.active_gpu_layers, 99);
    EXPECT_FALSE(s.tidewell_active);
    EXPECT_FALSE(s.loading);
    EXPECT_EQ(s.last_error, std::nullopt);
    // The fake prints its boot lines, then its listening line.
    auto boot = numbered("boot", 24);
    // The status tail holds 20 lines. Of 24 boot lines plus the listening line, that leaves the
    // last 19 boot lines and the listening line, hence end() - 19 here.
    const std::string boot_tail = join(std::vector<std::string>(boot.end() - 19, boot.end()));
    EXPECT_EQ(s.last_log_tail.substr(0, boot_tail.size()), boot_tail);
    // Twenty lines joined without a trailing newline contain 19 newlines.
    EXPECT_EQ(std::count(s.last_log_tail.begin(), s.last_log_tail.end(), '\n'), 19);
    // One more record per round shows that a GPU start that becomes ready is not followed by a
    // second start.
    ASSERT_EQ(fake_start_records().size(), i + 1);
    EXPECT_EQ(tracked(), static_cast<std::uint32_t>(pid_of_record(fake_start_records()[i])));
  }
}

TEST_F(EngineLoadTest, CommandLineFollowsTheTable) {
  install_fake();
  configure_fake("{}");
  const fs::path aux = dir_ / "models" / "vellum.gguf";
  write_text(aux, "GGUF aux");
  for (bool with_aux : {false, true}) {
    SCOPED_TRACE(with_aux ? "with auxiliary file" : "without auxiliary file");
    // A negative layer count is passed through unchanged, both to -ngl and to the reported
    // active_gpu_layers.
    LoadRequest request = load_request(-7);
    request.settings.context_length = 8192;
    request.settings.threads = 3;
    if (with_aux) request.auxiliary_path = aux;
    Status outcome = load(request);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    auto args = start_args(fake_start_records().size() - 1);
    // The load picks the port itself, so the test takes it from the recorded arguments and builds
    // the expected list around it; only its being positive is checked.
    const std::string port = arg_after(args, "--port");
    std::vector<std::string> expected = {"--model", model_.string()};
    // The auxiliary arguments belong directly after the model. The whole vector is compared, so a
    // change of order fails as well as a missing argument.
    if (with_aux) expected.insert(expected.end(), {"--ple", aux.string(), "--lazy-mode", "on"});
    expected.insert(expected.end(),
                    {"--host", "127.0.0.1", "--port", port, "-c", "8192", "-t", "3", "-ngl", "-7",
                     "-fa", "on", "--cache-type-k", "q8_0", "--cache-type-v", "q8_0"});
    EXPECT_EQ(args, expected);
    EXPECT_GT(std::stoi(port), 0);
    EngineStatus s = status();
    EXPECT_EQ(s.tidewell_active, with_aux);
    EXPECT_EQ(s.active_gpu_layers, -7);
  }
}

// The fake exits only when started for the GPU, so each load makes two starts, and both command
// lines must end with the same worker list.
TEST_F(EngineLoadTest, RpcWorkersReachTheGpuStartAndTheCpuFallback) {
  install_fake();
  configure_fake(R"({"exit_early":{"code":1,"when":"gpu","lines":["vk: no device"]}})");
  struct Case {
    const char* name;
    std::vector<std::string> workers;
    std::vector<std::string> tail;  // what follows "--cache-type-v q8_0"
  };
  const std::vector<Case> cases = {
      {"two workers", {"a:1", "b:2"}, {"--rpc", "a:1,b:2"}},
      {"one worker", {"[::1]:50052"}, {"--rpc", "[::1]:50052"}},
      {"no workers", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records of earlier cases are still there, so this case's GPU start is at index before and
    // its CPU start at before + 1.
    const std::size_t before = fake_start_records().size();
    LoadRequest request = load_request(99);
    request.rpc_workers = c.workers;
    Status outcome = load(request);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    ASSERT_EQ(fake_start_records().size(), before + 2) << "a GPU start and a CPU start";
    for (std::size_t i = before; i < before + 2; ++i) {
      const auto args = start_args(i);
      const auto cache_v = std::find(args.begin(), args.end(), "--cache-type-v");
      ASSERT_NE(cache_v, args.end());
      // Skipping two entries passes the flag and its value. What remains must be exactly the
      // worker arguments, so without workers it must be empty, with no bare --rpc.
      EXPECT_EQ(std::vector<std::string>(cache_v + 2, args.end()), c.tail);
    }
    EXPECT_EQ(arg_after(start_args(before + 1), "-ngl"), "0");
    run(engine_stop(*engine_));
  }
}

// A successful fallback counts as a successful load: last_error stays empty, and the failed GPU
// start shows only in the label's suffix and in a note ahead of the log tail.
TEST_F(EngineLoadTest, CpuFallbackAfterAFailedGpuStart) {
  install_fake();
  Json config;
  config["exit_early"] = {{"code", 3}, {"when", "gpu"}, {"lines", {"vk: no device", "abort"}}};
  config["log_lines"] = numbered("cpu boot", 22);
  configure_fake(config.dump());

  Status outcome = load(load_request(99, "Foo"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  ASSERT_EQ(fake_start_records().size(), 2u);
  EXPECT_EQ(arg_after(start_args(0), "-ngl"), "99");
  EXPECT_EQ(arg_after(start_args(1), "-ngl"), "0");

  EngineStatus s = status();
  EXPECT_EQ(s.loaded_model_label, "Foo [CPU fallback]");
  EXPECT_EQ(s.active_gpu_layers, 0);
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_FALSE(s.loading);
  // The first start's log was replaced by the second's.
  const std::string e1 = "llama-server exited early (exit code: 3):\n" +
                         join(numbered("cpu boot", 22)) + "\nvk: no device\nabort";
  const std::string note = "GPU offload failed (" + e1 + "); fell back to CPU (-ngl 0).\n";
  // An ASSERT, because the next line cuts the string at note.size(), and substr throws when the
  // string is shorter than that.
  ASSERT_EQ(s.last_log_tail.substr(0, note.size()), note);
  // After the note comes the 20-line tail of the log as it is on disk, which by now belongs to the
  // CPU start.
  EXPECT_EQ(s.last_log_tail.substr(note.size()), log_tail(20));
  EXPECT_NE(log_tail(20).find("cpu boot 22"), std::string::npos);
}

TEST_F(EngineLoadTest, BothStartsFailWithTheCombinedText) {
  install_fake();
  Json config;
  // No "when" here, so the GPU start and the CPU start both exit with the same lines.
  config["exit_early"] = {{"code", 1}, {"lines", numbered("fail", 30)}};
  config["log_lines"] = Json::array();
  configure_fake(config.dump());

  Status outcome = load(load_request(99));
  ASSERT_FALSE(outcome.has_value());
  const auto lines = numbered("fail", 30);
  // An error text keeps the last 25 log lines; of 30 printed, the first 5 drop out.
  const std::string each = exited_early(1, std::vector<std::string>(lines.begin() + 5, lines.end()));
  const std::string expected = "GPU launch failed: " + each + "\nCPU fallback (-ngl 0) also failed: " + each;
  EXPECT_EQ(outcome.error().message, expected);
  EXPECT_EQ(fake_start_records().size(), 2u);
  EngineStatus s = status();
  EXPECT_EQ(s.last_error, expected);
  // After a failed load the status tail has 25 lines as well, not the 20 of a successful one.
  EXPECT_EQ(s.last_log_tail, join(numbered("fail", 30), 5));
  EXPECT_EQ(s.loaded_model_id, std::nullopt);
  EXPECT_FALSE(s.loading);
  EXPECT_EQ(tracked(), std::nullopt);
}

TEST_F(EngineLoadTest, NoFallbackWithoutGpuLayers) {
  install_fake();
  // Only a positive layer count such as 99 earns a CPU retry. Zero already is the CPU start, and
  // -1 is treated the same way, though it is still passed to -ngl as given.
  for (std::int32_t layers : {0, -1}) {
    SCOPED_TRACE(layers);
    // Drops the previous case's record, so that the count of one and index 0 refer to this case.
    // Removing a file that isn't there is no error.
    fs::remove(engine_dir() / "fake_starts.jsonl");
    Json config;
    config["exit_early"] = {{"code", 2}};
    config["log_lines"] = Json::array();
    configure_fake(config.dump());
    Status outcome = load(load_request(layers));
    ASSERT_FALSE(outcome.has_value());
    // An empty log is replaced by a placeholder, so the message doesn't end in a bare colon.
    EXPECT_EQ(outcome.error().message, "llama-server exited early (exit code: 2):\n(no log output)");
    EXPECT_EQ(fake_start_records().size(), 1u);
    EXPECT_EQ(arg_after(start_args(0), "-ngl"), std::to_string(layers));
    EXPECT_EQ(status().last_error, outcome.error().message);
  }
}

TEST_F(EngineLoadTest, ProgressLineCountsSecondsUntilReady) {
  install_fake();
  configure_fake(R"({"health":{"mode":"ok","unavailable_ms":2600}})");
  // The 20s limit lies far above the fake's 2.6s of unavailability, so the load cannot time out
  // while the counter is being watched.
  use_timings(EngineTimings{20s, 100ms});

  auto pending = start(engine_load(engine_, load_request(99, "Foo")));
  std::vector<std::string> seen;
  bool model_shown_while_loading = false;
  // Samples the status every 15ms until the load ends and keeps a message only when it differs
  // from the last one kept.
  while (pending.wait_for(15ms) != std::future_status::ready) {
    EngineStatus s = status();
    // The flag can be off before the load has begun and after it has finished; those samples carry
    // no progress message to check.
    if (!s.loading) continue;
    EXPECT_TRUE(s.loading_message.has_value());
    if (s.loaded_model_id.has_value()) model_shown_while_loading = true;
    if (seen.empty() || seen.back() != *s.loading_message) seen.push_back(*s.loading_message);
  }
  Status outcome = await_future(pending);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_FALSE(model_shown_while_loading);

  // The bytes C2 B7 are the UTF-8 form of the middle dot. regex_match needs the whole message to
  // fit, and the first group is the number of seconds.
  const std::regex line("Loading Foo \\(([0-9]+)s \xC2\xB7 -ngl 99\\)\\.\\.\\.");
  std::vector<int> seconds;
  for (const auto& message : seen) {
    if (message == "Starting Foo...") {
      // Sampling may miss the short-lived start line, so its absence is accepted; seeing it after
      // a counter line is not.
      EXPECT_TRUE(seconds.empty()) << "the start line comes first";
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(message, m, line)) << message;
    seconds.push_back(std::stoi(m[1]));
  }
  ASSERT_FALSE(seconds.empty());
  EXPECT_EQ(seconds.front(), 0);
  EXPECT_TRUE(std::is_sorted(seconds.begin(), seconds.end()));
  // Readiness comes no sooner than 2.6s after the fake starts, so the counter of whole seconds
  // should reach 2.
  EXPECT_GE(seconds.back(), 2) << "the counter advances while the server loads";
  EXPECT_FALSE(status().loading);
}

TEST_F(EngineLoadTest, NeverReadyTimesOutAndEndsTheProcess) {
  install_fake();
  Json config;
  config["health"] = {{"mode", "never"}};
  config["log_lines"] = numbered("slow", 30);
  configure_fake(config.dump());
  // The first value is the readiness limit: 1000ms appears as "1s" in the error text.
  use_timings(EngineTimings{1000ms, 50ms});

  Status outcome = load(load_request(0));
  ASSERT_FALSE(outcome.has_value());
  // Read after the load has returned. The server has been ended by then, so the file no longer
  // grows and can be compared with the message.
  const std::string tail = log_tail(25);
  EXPECT_EQ(outcome.error().message, "Timed out after 1s waiting for llama-server:\n" + tail);
  EXPECT_NE(tail.find("slow 30"), std::string::npos);
  // Thirty "slow" lines alone push the fifth out of a 25-line tail, which would start at the sixth
  // at the earliest.
  EXPECT_EQ(tail.find("slow 5\n"), std::string::npos);
  ASSERT_EQ(fake_start_records().size(), 1u);
  EXPECT_FALSE(process_alive(pid_of_record(fake_start_records()[0])));
  EXPECT_EQ(tracked(), std::nullopt);
  EngineStatus s = status();
  EXPECT_EQ(s.last_error, outcome.error().message);
  EXPECT_EQ(s.last_log_tail, tail);
  EXPECT_FALSE(s.loading);
}

TEST_F(EngineLoadTest, ReadinessNeedsStatusOk) {
  install_fake();
  // A readable reply with code 200 isn't enough: its status field says "loading", so the load
  // keeps waiting and runs into the limit.
  configure_fake(R"({"health":{"mode":"custom","status":200,"body":"{\"status\":\"loading\"}"}})");
  use_timings(EngineTimings{1000ms, 50ms});
  Status outcome = load(load_request(0));
  ASSERT_FALSE(outcome.has_value());
  // rfind with position 0 looks for a match only at the start, so this is a prefix check; the log
  // tail that follows is left open.
  EXPECT_EQ(outcome.error().message.rfind("Timed out after 1s waiting for llama-server:\n", 0), 0u);
}

TEST_F(EngineLoadTest, SecondLoadIsRefusedWhileOneRuns) {
  install_fake();
  configure_fake(R"({"health":{"mode":"ok","unavailable_ms":1500}})");
  auto first = start(engine_load(engine_, load_request(99, "First")));
  // Once the progress line names the first load, that load surely holds the guard. Sending the
  // second one earlier could let it win instead.
  ASSERT_TRUE(wait_until([&] {
    auto s = status();
    return s.loading_message.has_value() && s.loading_message->rfind("Loading First", 0) == 0;
  }));

  Status refused = run(engine_load(engine_, load_request(99, "Second")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Another model load is already in progress.");
  EngineStatus during = status();
  // A refusal goes back to its caller only. It writes neither last_error nor the progress line,
  // which still belong to the running load.
  EXPECT_EQ(during.last_error, std::nullopt);
  ASSERT_TRUE(during.loading_message.has_value());
  EXPECT_EQ(during.loading_message->rfind("Loading First", 0), 0u);

  // The checks come before the guard.
  LoadRequest missing = load_request(99, "Third");
  missing.model_path = dir_ / "models" / "gone.gguf";
  Status checked = run(engine_load(engine_, missing));
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message, "Model file missing: " + missing.model_path.string());
  // Unlike the refusal, a failed file check does write last_error, even though another load is
  // running.
  EXPECT_EQ(status().last_error, checked.error().message);

  Status outcome = await_future(first);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EngineStatus after = status();
  EXPECT_EQ(after.loaded_model_label, "First");
  EXPECT_FALSE(after.loading);
  EXPECT_EQ(fake_start_records().size(), 1u);
}

TEST_F(EngineLoadTest, LoadRunsToItsEndWhenTheRequesterGoesAway) {
  install_fake();
  configure_fake(R"({"health":{"mode":"ok","unavailable_ms":700}})");
  // The || operator ends with whichever side finishes first and cancels the other; index 1 is the
  // timer. At 100ms against 700ms of unavailability the timer wins, and the cancelled wait must
  // not take the load with it.
  auto requester = [this]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    auto executor = co_await asio::this_coro::executor;
    auto which = co_await (spawn_engine_load(executor, engine_, load_request(99, "Foo")) ||
                           timer.async_wait(asio::use_awaitable));
    co_return which.index() == 1;
  };
  EXPECT_TRUE(run(requester())) << "the requester should have given up first";
  EXPECT_TRUE(status().loading);
  ASSERT_TRUE(wait_until([&] { return !status().loading; }));
  EngineStatus s = status();
  EXPECT_EQ(s.loaded_model_label, "Foo");
  EXPECT_EQ(s.last_error, std::nullopt);

  // And awaited to its end it gives the load's outcome.
  Status again = run(spawn_engine_load(io_.get_executor(), engine_, load_request(99, "Bar")));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(status().loaded_model_label, "Bar");
}

TEST_F(EngineLoadTest, CrashIsNoticedByTheNextStatus) {
  install_fake();
  Json config;
  config["exit_lines"] = numbered("dying", 30);
  configure_fake(config.dump());
  ASSERT_TRUE(load(load_request(99, "Foo")).has_value());
  const std::uint16_t port =
      static_cast<std::uint16_t>(std::stoi(arg_after(start_args(0), "--port")));
  (void)run(engine_->local_client->get("http://127.0.0.1:" + std::to_string(port) + "/exit/7"));
  const long pid = pid_of_record(fake_start_records()[0]);

  std::optional<EngineStatus> noticed;
  // Nothing reports the crash on its own: a status query finds it. The first snapshot with an
  // error is kept, so the checks below apply to the very query that noticed.
  ASSERT_TRUE(wait_until([&] {
    auto s = status();
    if (!s.last_error.has_value()) return false;
    noticed = s;
    return true;
  }));
  EXPECT_EQ(noticed->last_error, "Foo process exited unexpectedly (exit code: 7)");
  // The dying process printed 30 lines and the notice keeps the last 25.
  EXPECT_EQ(noticed->last_log_tail, join(numbered("dying", 30), 5));
  EXPECT_EQ(noticed->loaded_model_id, std::nullopt);
  EXPECT_EQ(noticed->loaded_model_label, std::nullopt);
  EXPECT_EQ(noticed->active_gpu_layers, std::nullopt);
  EXPECT_FALSE(noticed->tidewell_active);
  EXPECT_EQ(tracked(), std::nullopt);
  EXPECT_FALSE(process_alive(pid));
  // Later queries keep the notice.
  EXPECT_EQ(status().last_error, "Foo process exited unexpectedly (exit code: 7)");
}

TEST_F(EngineLoadTest, AKillFromOutsideNamesHowTheServerEnded) {
  install_fake();
  configure_fake("{}");
  ASSERT_TRUE(load(load_request(99, "Foo")).has_value());
  platform::kill_process_tree(static_cast<std::uint32_t>(pid_of_record(fake_start_records()[0])));
  // Here too it takes repeated status queries until one of them finds the process gone.
  ASSERT_TRUE(wait_until([&] { return status().last_error.has_value(); }));
  EXPECT_EQ(status().last_error, "Foo process exited unexpectedly (" + killed_text() + ")");
}

TEST_F(EngineLoadTest, UnloadEndsTheServerAndLeavesTheError) {
  install_fake();
  // Ignoring SIGTERM means a polite request doesn't end the fake, and the two children show
  // whether the stop reaches the whole process tree.
  configure_fake(R"({"ignore_sigterm":true,"children":2})");
  run(engine_stop(*engine_));  // nothing running: nothing happens
  ASSERT_TRUE(load(load_request(99)).has_value());
  const long pid = pid_of_record(fake_start_records()[0]);
  const auto children = child_pids();
  ASSERT_EQ(children.size(), 2u);
  // Without this check the later ones would also pass if the children had never run.
  for (long child : children) EXPECT_TRUE(process_alive(child));
  // A stop must not clear or replace an error that is already shown.
  run(engine_->last_error->set(std::string("kept")));

  run(engine_stop(*engine_));
  EXPECT_FALSE(process_alive(pid));
  for (long child : children) EXPECT_FALSE(process_alive(child)) << child;
  EXPECT_EQ(tracked(), std::nullopt);
  EngineStatus s = status();
  EXPECT_EQ(s.loaded_model_id, std::nullopt);
  EXPECT_EQ(s.last_error, "kept");
}

TEST_F(EngineLoadTest, UnloadBeforeACrashIsNoticedLeavesNoError) {
  install_fake();
  configure_fake("{}");
  ASSERT_TRUE(load(load_request(99)).has_value());
  const std::uint16_t port =
      static_cast<std::uint16_t>(std::stoi(arg_after(start_args(0), "--port")));
  (void)run(engine_->local_client->get("http://127.0.0.1:" + std::to_string(port) + "/exit/4"));
  const long pid = pid_of_record(fake_start_records()[0]);
  // Waits on the process itself and not on status(), because a status query would notice the crash
  // and set the very error this test expects to be absent.
  ASSERT_TRUE(wait_until([&] { return !process_alive(pid); }));
  run(engine_stop(*engine_));
  EngineStatus s = status();
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.loaded_model_id, std::nullopt);
}

TEST_F(EngineLoadTest, StopDuringALoadEndsTheStartingServer) {
  // With 0 layers no CPU retry could follow, so this covers the plain case: the load sees its
  // killed server as one that exited early and returns with that error.
  Status outcome = stop_a_starting_load(0);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "llama-server exited early (" + killed_text() + "):\n" + log_tail(25));
  EXPECT_EQ(status().last_log_tail, log_tail(25));
  EXPECT_FALSE(status().loading);
}

TEST_F(EngineLoadTest, UnloadDuringTheFirstStartIsNotFollowedByTheCpuStart) {
  // With 99 layers an early exit would normally lead to the CPU start. The single start record
  // below shows that the stop suppresses it.
  Status outcome = stop_a_starting_load(99);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "llama-server exited early (" + killed_text() + "):\n" + log_tail(25));
  EXPECT_EQ(fake_start_records().size(), 1u) << "the stop asked for no server at all";
  EngineStatus s = status();
  EXPECT_EQ(s.loaded_model_id, std::nullopt);
  EXPECT_EQ(s.last_error, outcome.error().message);
  EXPECT_FALSE(s.loading);
  EXPECT_EQ(tracked(), std::nullopt);
}

TEST_F(EngineLoadTest, AStopBetweenTheReadyReplyAndTheStoreLeavesNoDeadServer) {
  install_fake();
  configure_fake(R"({"health":{"mode":"ok","unavailable_ms":300}})");
  long pid = 0;
  auto pending = start(engine_load(engine_, load_request(99, "Foo")));
  ASSERT_TRUE(wait_until([&] { return tracked().has_value(); }));
  {
    // Holding the server lock keeps the load from storing its ready server;
    // meanwhile a stop does what engine_stop does under that lock.
    auto held = run(engine_->server.lock());
    // A filled log tail is the sign that the load has got past the readiness wait and has only the
    // store left, which the held lock blocks.
    ASSERT_TRUE(wait_until([&] { return !run(engine_->last_log_tail->get()).empty(); }))
        << "the load never saw the server ready";
    ASSERT_EQ(fake_start_records().size(), 1u);
    pid = pid_of_record(fake_start_records()[0]);
    // Must happen before the block ends: leaving it releases the lock, and the load then has to
    // find its server dead instead of storing it.
    kill_server_tree(*engine_->tracked_pid);
  }
  Status outcome = await_future(pending);
  ASSERT_FALSE(outcome.has_value()) << "a dead server was stored";
  EXPECT_EQ(outcome.error().message.rfind("llama-server exited early (" + killed_text() + "):\n", 0), 0u)
      << outcome.error().message;
  // The 99 layers would allow a CPU start, yet none may follow a stop.
  EXPECT_EQ(fake_start_records().size(), 1u);
  EXPECT_FALSE(process_alive(pid));
  EngineStatus s = status();
  EXPECT_EQ(s.loaded_model_id, std::nullopt);
  EXPECT_FALSE(s.loading);
}

// Both ways to fail must leave no children: in the first case the server has already exited by
// itself and only its children remain, in the second the timeout has to end server and children
// together.
TEST_F(EngineLoadTest, AFailedStartEndsItsProcessGroup) {
  install_fake();
  use_timings(EngineTimings{1000ms, 50ms});
  struct Case {
    const char* name;
    Json behaviour;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"exits early", Json{{"children", 2}, {"exit_early", {{"code", 1}}}},
       "llama-server exited early (exit code: 1)"},
      {"never ready", Json{{"children", 2}, {"health", {{"mode", "never"}}}},
       "Timed out after 1s waiting for llama-server:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the previous case's children out of child_pids(), which must give exactly this case's
    // two.
    fs::remove(engine_dir() / "fake_children.txt");
    configure_fake(c.behaviour.dump());
    Status outcome = load(load_request(0));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message.rfind(c.error_start, 0), 0u) << outcome.error().message;
    const auto children = child_pids();
    ASSERT_EQ(children.size(), 2u);
    for (long child : children) EXPECT_FALSE(process_alive(child)) << child;
  }
}

TEST_F(EngineLoadTest, AHealthReplyWhoseBodyCannotBeReadCountsAsReady) {
  install_fake();
  use_timings(EngineTimings{3000ms, 50ms});
  // The body says "loading", so if it were read in full the server would count as not ready and
  // the load would time out. The 100,000 padding characters take it over the client's limit, so
  // success shows that the code 200 alone decided.
  const std::string loading_padded =
      R"({"status":"loading","pad":")" + std::string(100'000, 'p') + R"("})";
  struct Case {
    const char* name;
    Json health;
  };
  const std::vector<Case> cases = {
      {"cut short", Json{{"mode", "cut"}}},
      {"longer than the limit", Json{{"mode", "custom"}, {"status", 200}, {"body", loading_padded}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure_fake(Json{{"health", c.health}}.dump());
    Status outcome = load(load_request(0));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(status().loaded_model_id, "tiny");
  }
}

TEST_F(EngineLoadTest, LoadReplacesTheRunningServer) {
  install_fake();
  configure_fake(R"({"children":1})");
  ASSERT_TRUE(load(load_request(99, "Old")).has_value());
  const long old_pid = pid_of_record(fake_start_records()[0]);
  // Taken before the second load, which starts a child of its own.
  const long old_child = child_pids().at(0);

  LoadRequest second = load_request(99, "New");
  second.model_id = "other";
  ASSERT_TRUE(load(second).has_value());
  ASSERT_EQ(fake_start_records().size(), 2u);
  EXPECT_FALSE(process_alive(old_pid));
  EXPECT_FALSE(process_alive(old_child));
  const long new_pid = pid_of_record(fake_start_records()[1]);
  EXPECT_TRUE(process_alive(new_pid));
  // The tracked pid must have moved to the new server; if it were left at the old one, a later
  // stop would aim at a process that is gone.
  EXPECT_EQ(tracked(), static_cast<std::uint32_t>(new_pid));
  EngineStatus s = status();
  EXPECT_EQ(s.loaded_model_id, "other");
  EXPECT_EQ(s.loaded_model_label, "New");
}

}  // namespace
}  // namespace quillon::engine::testing
