// Attacks on the sandbox that need no help from the path text: a hard link
// to an outside file, a name longer than the system allows and a file far
// larger than what a tool returns. A sentinel folder beside the workspace
// must end as it began.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include "agent/attack_fixture.h"
#include "platform/file_io.h"

namespace quillon::agent {
namespace {

using core::Json;
using testing::AttackTest;
using testing::read_file;
using testing::refusal;
using testing::write_file;

TEST_F(AttackTest, HardLinksAreRefusedAtOnce) {
  std::error_code ec;
  fs::create_hard_link(outside_ / "secret.txt", root_ / "hard", ec);
  if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
  write_file(root_ / "twin_a", "twin");
  fs::create_hard_link(root_ / "twin_a", root_ / "twin_b");
  before_ = test_support::tree_contents(outside_);  // the link count is no content

  for (const char* path : {"hard", "twin_b"}) {
    SCOPED_TRACE(path);
    const Json args{{"path", path}, {"content", "X"}, {"target", "S"}, {"replacement", "X"}};
    EXPECT_EQ(run_with_deadline("read_file", args), refusal("Read error: file has other hard links"));
    EXPECT_EQ(run_with_deadline("write_file", args), refusal("Write error: file has other hard links"));
    EXPECT_EQ(run_with_deadline("edit_file", args), refusal("File not found: file has other hard links"));
  }
  EXPECT_EQ(read_file(root_ / "twin_a"), "twin");
  EXPECT_EQ(read_file(root_ / "twin_b"), "twin");
}

// Errors other than an escape keep the system's words: those the system gives
// for the same name opened directly ("File name too long" on Linux; Windows
// says the file is not found).
TEST_F(AttackTest, ANameTooLongIsNotCalledAnEscape) {
  const std::string long_name(300, 'n');
  errno = 0;
  std::FILE* direct = platform::open_file(root_ / long_name, "wb");
  ASSERT_EQ(direct, nullptr) << "the system took a 300-character name";
  const std::string words = std::strerror(errno);
  EXPECT_EQ(run_with_deadline("write_file", Json{{"path", long_name}, {"content", "x"}}),
            refusal("Write error: " + words));
  EXPECT_EQ(run_with_deadline("read_file", Json{{"path", long_name}}), refusal("Read error: " + words));
}

// The largest amount of memory the process has held so far, in KiB; -1 where
// the system has no /proc to say it (the memory is then not measured).
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(AttackTest, AHugeFileIsReadInPiecesAndTooLargeToEdit) {
  const fs::path big = root_ / "big.bin";
  {
    std::ofstream(big, std::ios::binary).flush();
    fs::resize_file(big, std::uint64_t{1} << 30);  // 1 GiB of NUL bytes, sparse
  }
  const long before = peak_kib();
  if (before < 0) std::printf("no /proc here: the memory of the reads is not measured\n");
  const Json read = Json::parse(run_with_deadline("read_file", Json{{"path", "big.bin"}}));
  const long grown = peak_kib() - before;
  EXPECT_EQ(read.value("content", std::string("<none>")), std::string(6000, '\0'));
  if (before >= 0) {
    EXPECT_LT(grown, 64 * 1024) << "reading 1 GiB grew the peak by " << grown << " KiB";
  }
  EXPECT_EQ(run_with_deadline("edit_file", Json{{"path", "big.bin"}, {"target", "x"}}),
            refusal("File not found: file too large to edit (64 MiB at most)"));
  {
    // One bad byte at the very end fails the whole read.
    std::fstream out(big, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp((std::int64_t{1} << 30) - 1);
    out.put('\xFF');
  }
  EXPECT_EQ(run_with_deadline("read_file", Json{{"path", "big.bin"}}),
            refusal("Read error: stream did not contain valid UTF-8"));
  if (before >= 0) {
    EXPECT_LT(peak_kib() - before, 64 * 1024);
  }
}

}  // namespace
}  // namespace quillon::agent
