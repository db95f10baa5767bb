#pragma once
// The sandbox attack tests' fixture: a workspace beside a sentinel folder
// "outside" that must end as it began, and tools run with a deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_test_support.h"
#include "agent/tools.h"
#include "core/json.h"

namespace quillon::agent::testing {

class AttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "workspace";
    outside_ = tmp_.path() / "outside";
    fs::create_directories(root_);
    write_file(outside_ / "secret.txt", "SECRET");
    before_ = test_support::tree_contents(outside_);
  }
  void TearDown() override {
    EXPECT_EQ(test_support::tree_contents(outside_), before_) << "the outside folder changed";
  }

  // The tool's result, or "<blocked>" when it has not answered after ten
  // seconds (it runs on a thread of its own, left behind then).
  std::string run_with_deadline(const std::string& name, const core::Json& arguments) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto result = answer->get_future();
    std::thread([answer, root = root_, name, arguments] {
      std::vector<PlanStepState> plan;
      answer->set_value(execute_tool(root, name, arguments, plan).result_json);
    }).detach();
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "<blocked>";
    return result.get();
  }

  TempDir tmp_;
  fs::path root_;
  fs::path outside_;
  std::map<std::string, std::string> before_;
};

// A tool's refusal with `message`, as the tools write it.
inline std::string refusal(const std::string& message) { return core::Json{{"error", message}, {"ok", false}}.dump(); }

}  // namespace quillon::agent::testing
