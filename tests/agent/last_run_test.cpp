// The agent's record in latest_run.json: the written form, the reload and
// its rewrite of unfinished runs, and every way the file is refused.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "agent/agent_test_support.h"

namespace quillon::agent {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Saves agent records with save_latest_run and reads them back with load_latest_run, each test in
// a temporary folder of its own. sample_run and kSampleText are one record in two forms, a struct
// and the exact file text, so a change to one needs the same change in the other. The load tests
// edit that text or the record's status, then look at what comes back. A refused file yields the
// fallback record, which is told apart by its status Idle and its single file fresh.txt.
AgentState sample_run() {
  AgentState s;
  s.running = true;
  s.goal = "Write \"notes\"";
  s.workspace_dir = "/data/workspace";
  s.status = "Step 3/12: thinking...";
  s.current_step = 3;
  s.max_steps = 12;
  s.plan = {{"outline", "done"}, {"write", "in_progress"}};
  s.files = {"a.txt", "sub/b.txt"};
  // Arguments and results are JSON kept as plain text, so the file shows them with escaped quotes
  // and not as nested objects.
  s.logs = {{1, "write_plan", R"({"steps":["outline","write"]})", R"({"ok":true,"step_count":2})", true, 12.3},
            {2, "write_file", "{}", R"({"error":"Empty path","ok":false})", false, 40.0}};
  return s;
}

// The tests below find fragments of this text by their exact spacing. If the layout changes, find
// returns npos and the replace or erase that uses it throws std::out_of_range.
constexpr const char* kSampleText = R"({
  "running": true,
  "goal": "Write \"notes\"",
  "workspace_dir": "/data/workspace",
  "status": "Step 3/12: thinking...",
  "current_step": 3,
  "max_steps": 12,
  "plan": [
    {
      "title": "outline",
      "status": "done"
    },
    {
      "title": "write",
      "status": "in_progress"
    }
  ],
  "files": [
    "a.txt",
    "sub/b.txt"
  ],
  "logs": [
    {
      "step": 1,
      "tool_name": "write_plan",
      "args_preview": "{\"steps\":[\"outline\",\"write\"]}",
      "result_preview": "{\"ok\":true,\"step_count\":2}",
      "ok": true,
      "tps": 12.3
    },
    {
      "step": 2,
      "tool_name": "write_file",
      "args_preview": "{}",
      "result_preview": "{\"error\":\"Empty path\",\"ok\":false}",
      "ok": false,
      "tps": 40.0
    }
  ],
  "summary": null,
  "error": null
})";

class LastRunTest : public ::testing::Test {
 protected:
  fs::path runs() const { return tmp_.path() / "runs"; }
  fs::path file() const { return runs() / "latest_run.json"; }
  // fresh.txt appears in no saved record, so seeing it after a load proves that the fallback was
  // used.
  AgentState fallback() const { return default_agent_state(tmp_.path() / "workspace", {"fresh.txt"}); }
  // Loading takes the data folder and saving takes the runs folder inside it.
  AgentState load() const { return load_latest_run(tmp_.path(), fallback()); }

  TempDir tmp_;
};

TEST_F(LastRunTest, SavesThePrettyFormInDeclaredOrder) {
  // Needed because save_latest_run does not create the folder, as the next test shows.
  fs::create_directories(runs());
  save_latest_run(runs(), sample_run());
  EXPECT_EQ(read_file(file()), kSampleText);
  EXPECT_FALSE(fs::exists(runs() / "latest_run.json.tmp"));

  // A second save over the existing file: empty lists stay on one line and an absent speed or
  // error is written as null.
  AgentState empty = fallback();
  empty.summary = "Done";
  empty.logs = {{1, "response", "", "Done", true, std::nullopt}};
  empty.files.clear();
  save_latest_run(runs(), empty);
  const std::string text = read_file(file());
  EXPECT_NE(text.find("\"plan\": [],\n  \"files\": [],"), std::string::npos) << text;
  EXPECT_NE(text.find("\"tps\": null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"summary\": \"Done\",\n  \"error\": null\n}"), std::string::npos) << text;
}

TEST_F(LastRunTest, AMissingRunsFolderFailsSilently) {
  save_latest_run(runs(), sample_run());
  EXPECT_FALSE(fs::exists(runs()));
}

// The rows mark the edges of the rewrite: the two "Step" texts and the exact word Running count as
// unfinished, while a lower-case step or extra words after Running leave the status as it was.
TEST_F(LastRunTest, ReloadRewritesAnUnfinishedRun) {
  struct Case {
    std::string status;
    std::string loaded;
  };
  const std::vector<Case> cases = {
      {"Step 3/12: thinking...", "Interrupted (ready)"},
      {"Step 1 running...", "Interrupted (ready)"},
      {"Running", "Interrupted (ready)"},
      {"Completed", "Completed"},
      {"step 3/12: thinking...", "step 3/12: thinking..."},
      {"Running late", "Running late"},
  };
  fs::create_directories(runs());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // sample_run has running set, so the check below shows the flag cleared even for a status that
    // is kept, such as Completed.
    AgentState saved = sample_run();
    saved.status = c.status;
    save_latest_run(runs(), saved);
    const AgentState loaded = load();
    EXPECT_FALSE(loaded.running);
    EXPECT_EQ(loaded.status, c.loaded);
    EXPECT_EQ(loaded.current_step, 3u);
    EXPECT_EQ(loaded.plan.size(), 2u);
    EXPECT_EQ(loaded.files, (std::vector<std::string>{"a.txt", "sub/b.txt"}));  // not the fresh listing
    ASSERT_EQ(loaded.logs.size(), 2u);
    EXPECT_EQ(loaded.logs[1].tps, 40.0);
    EXPECT_EQ(loaded.workspace_dir, "/data/workspace");
  }
}

TEST_F(LastRunTest, AcceptsUnknownKeysNullsAndTheArrayForm) {
  std::string text = kSampleText;
  text.replace(text.find("\"running\""), 0, "\"extra\": {\"any\": [1, 2]}, ");
  // Hits the second log entry itself: the same words inside result_preview have escaped quotes and
  // no space after the colon, so they do not match.
  text.replace(text.find("\"ok\": false"), 0, "\"note\": null, ");
  // Swaps the first entry's speed for an unknown key; as the last member it needs no comma. The
  // missing speed then loads as absent.
  text.replace(text.find("      \"tps\": 12.3\n"), std::string("      \"tps\": 12.3\n").size(), "      \"ok2\": 1\n");
  write_file(file(), text);
  AgentState loaded = load();
  EXPECT_EQ(loaded.status, "Interrupted (ready)") << text;
  ASSERT_EQ(loaded.logs.size(), 2u);
  EXPECT_FALSE(loaded.logs[0].tps.has_value());

  // The same record by position, its eleven values in the order of the keys in kSampleText; plan
  // steps and log entries are arrays as well.
  write_file(file(), R"([false,"g","/w","Completed",1,12,[["t","done"]],["a"],[[1,"finish","{}","{}",true,null]],"S",null])");
  loaded = load();
  EXPECT_EQ(loaded.status, "Completed");
  EXPECT_EQ(loaded.summary, std::optional<std::string>("S"));
  ASSERT_EQ(loaded.plan.size(), 1u);
  EXPECT_EQ(loaded.plan[0].title, "t");
}

TEST_F(LastRunTest, ADamagedFileGivesTheDefault) {
  const std::string good = kSampleText;
  std::string no_ok = good;
  // Takes ok out of the second log entry, the only one where it is false; unlike tps, it may not
  // be missing.
  no_ok.erase(no_ok.find("      \"ok\": false,\n"), std::string("      \"ok\": false,\n").size());
  std::string twice = good;
  twice.replace(twice.find("\"goal\""), 0, "\"goal\": \"x\", ");
  std::string negative = good;
  // 17 is the length of the text replaced, "current_step": 3 with its quotes; the 15 below is
  // counted the same way.
  negative.replace(negative.find("\"current_step\": 3"), 17, "\"current_step\": -3");
  std::string text_number = good;
  text_number.replace(text_number.find("\"max_steps\": 12"), 15, "\"max_steps\": \"12\"");
  // The short array has ten values where eleven are needed. Its status is Idle like the default's,
  // so the file list is what tells a refusal from an accepted load.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"byte-order mark", "\xEF\xBB\xBF" + good},
      {"text after the value", good + "\n{}"},
      {"a log entry without ok", no_ok},
      {"a key given twice", twice},
      {"a negative step", negative},
      {"a text where a number belongs", text_number},
      {"an array of the wrong length", R"([false,"g","/w","Idle",0,12,[],[],[],null])"},
      {"not UTF-8", "{\"goal\": \"\xFF\"}"},
      {"empty", ""},
      {"truncated", good.substr(0, good.size() / 2)},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    write_file(file(), text);
    const AgentState loaded = load();
    EXPECT_EQ(loaded.status, "Idle");
    EXPECT_EQ(loaded.max_steps, 12u);
    EXPECT_EQ(loaded.files, (std::vector<std::string>{"fresh.txt"}));
    EXPECT_FALSE(loaded.summary.has_value());
    EXPECT_EQ(read_file(file()), text);  // left untouched
  }
  // A missing file gives the same default as a damaged one.
  fs::remove(file());
  EXPECT_EQ(load().status, "Idle");
}

}  // namespace
}  // namespace quillon::agent
