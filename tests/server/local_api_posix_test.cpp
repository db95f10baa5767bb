// The local API's settings file holds its key: on POSIX systems only its
// owner may read or write it (Windows has no such mode bits).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/local_api.h"
#include "support/test_support.h"

namespace quillon::server {
namespace {

TEST(LocalApiSettingsFile, IsWrittenForTheOwnerOnly) {
  test_support::TempDir dir;
  LocalApiSettings saved{true, 5001, "abc", {"http://localhost:3000"}};
  ASSERT_TRUE(save_local_api_settings(dir.path(), saved).has_value());
  struct stat info {};
  ASSERT_EQ(::stat(local_api_settings_path(dir.path()).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Saved again over the old file, it stays so.
  saved.key = "def";
  ASSERT_TRUE(save_local_api_settings(dir.path(), saved).has_value());
  ASSERT_EQ(::stat(local_api_settings_path(dir.path()).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace quillon::server
