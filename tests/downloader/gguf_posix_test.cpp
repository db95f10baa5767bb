// The GGUF check on entries only POSIX systems have in a models folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "downloader/gguf.h"
#include "support/test_support.h"

namespace quillon::downloader {
namespace {

// A named pipe is no file: the check says so without blocking on an open.
TEST(GgufPosix, ANamedPipeIsNotAModelAndDoesNotBlock) {
  test_support::TempDir dir("quillon-gguf-");
  const auto pipe = dir.path() / "pipe.gguf";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_FALSE(is_valid_gguf(pipe, 0));
}

}  // namespace
}  // namespace quillon::downloader
