#include "platform/shared_library.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace quillon::platform {
namespace {

// The C library this test runs on, by the absolute path it was mapped from.
fs::path mapped_c_library() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    fs::path file = line.substr(slash);
    if (file.filename().string().rfind("libc.so", 0) == 0) return file;
  }
  return {};
}

TEST(SharedLibrary, OpensByPathAndLooksUpSymbols) {
  const fs::path libc = mapped_c_library();
  ASSERT_FALSE(libc.empty());
  auto library = SharedLibrary::open(libc);
  ASSERT_TRUE(library.has_value()) << library.error().message;
  auto found = library->symbol("getpid");
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_NE(*found, nullptr);

  auto missing = library->symbol("quillon_no_such_symbol");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("quillon_no_such_symbol"), std::string::npos) << missing.error().message;

  SharedLibrary moved = std::move(library).value();
  EXPECT_TRUE(moved.symbol("getpid").has_value());
}

TEST(SharedLibrary, NeverSearchesTheLibraryPath) {
  // A bare name the loader would find along its search path is read as a
  // file in the current folder, where there is none.
  const std::string bare = mapped_c_library().filename().string();
  ASSERT_FALSE(bare.empty());
  auto library = SharedLibrary::open(bare);
  ASSERT_FALSE(library.has_value());
  EXPECT_NE(library.error().message.find((fs::current_path() / bare).string()), std::string::npos)
      << library.error().message;
  EXPECT_NE(library.error().message.find("No such file"), std::string::npos) << library.error().message;
}

TEST(SharedLibrary, FileNameAndOwnExecutable) {
  EXPECT_EQ(shared_library_file_name("quillon-window"), "libquillon-window.so");
  auto self = executable_path();
  ASSERT_TRUE(self.has_value()) << self.error().message;
  EXPECT_TRUE(self->is_absolute());
  EXPECT_EQ(self->filename(), "platform_test");
}

}  // namespace
}  // namespace quillon::platform
