// The agent's record in latest_run.json in the place of a pipe or a device,
// which only POSIX file systems hold.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_state.h"
#include "agent/agent_test_support.h"

namespace quillon::agent {
namespace {

class LastRunSpecialFileTest : public ::testing::Test {
 protected:
  fs::path runs() const { return tmp_.path() / "runs"; }
  fs::path file() const { return runs() / "latest_run.json"; }
  AgentState fallback() const { return default_agent_state(tmp_.path() / "workspace", {"fresh.txt"}); }

  testing::TempDir tmp_;
};

// A pipe would block the start for good and a device would never end: each
// reads as the default at once. The load runs on a thread of its own and is
// given a deadline.
TEST_F(LastRunSpecialFileTest, APipeOrADeviceInThePlaceOfTheFileGivesTheDefault) {
  fs::create_directories(runs());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  const fs::path device = runs() / "zero";
  const bool have_device = ::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
  std::vector<std::string> names = {"a pipe"};
  if (have_device) names.push_back("a device");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    if (name == "a device") {
      fs::remove(file());
      fs::rename(device, file());
    }
    auto done = std::make_shared<std::promise<std::string>>();
    auto status = done->get_future();
    std::thread([done, data = tmp_.path(), fallback = fallback()] {
      done->set_value(load_latest_run(data, fallback).status);
    }).detach();
    ASSERT_EQ(status.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the load blocked";
    EXPECT_EQ(status.get(), "Idle");
  }
}

}  // namespace
}  // namespace quillon::agent
