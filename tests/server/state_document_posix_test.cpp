// The custom-model scan beside a named pipe, which only POSIX file systems
// hold: it is skipped at once, never opened and waited on.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/state_document.h"
#include "support/test_support.h"

namespace quillon::server {
namespace {

namespace fs = std::filesystem;

TEST(ScanCustomModels, SkipsANamedPipeWithoutWaitingOnIt) {
  test_support::TempDir dir;
  const fs::path& d = dir.path();
  test_support::write_file(d / "a.gguf", "GGUF");
  fs::resize_file(d / "a.gguf", 1024);
  ASSERT_EQ(::mkfifo((d / "pipe.gguf").c_str(), 0600), 0);

  auto done = std::make_shared<std::promise<std::vector<CustomModel>>>();
  auto scanned = done->get_future();
  std::thread([done, d] { done->set_value(scan_custom_models(d, {})); }).detach();
  ASSERT_EQ(scanned.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the scan blocked";
  EXPECT_EQ(scanned.get(), (std::vector<CustomModel>{{"a.gguf", 1024}}));
}

}  // namespace
}  // namespace quillon::server
