// Files by path on every system: UTF-8 names, 64-bit positions, binary
// mode, and the names Windows reserves for devices.

#include "platform/file_io.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/system.h"
#include "support/test_support.h"

namespace quillon::platform {
namespace {

namespace fs = std::filesystem;

TEST(FileIo, NonAsciiNamesRoundTripThroughTextAndTheSystem) {
  test_support::TempDir dir;
  // The names cover an accented letter, letters outside the Latin script, and a space.
  for (const std::string file_name : {"tiny-t\u00e9st.gguf", "\u6a21\u578b.gguf", "caf\u00e9 \u00fcber"}) {
    SCOPED_TRACE(file_name);
    const fs::path path = dir.path() / path_from_text(file_name);
    std::FILE* f = open_file(path, "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("GGUF", f);
    std::fclose(f);
    // The system stored the name the text gave: listing it gives the text back.
    bool listed = false;
    // Opening alone would also work with a name mangled the same way each time; the listing shows
    // what the system stored.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (path_to_text(entry.path().filename()) == file_name) listed = true;
    }
    EXPECT_TRUE(listed);
    EXPECT_EQ(path_text_if_valid(path.filename()), file_name);
    char head[4] = {};
    // The result is the size of the whole file, not the number of bytes read; the two are both 4
    // here and differ in the next test.
    EXPECT_EQ(read_file_head(path, head, sizeof head), std::optional<std::uint64_t>(4));
    fs::remove(path);
  }
}

TEST(FileIo, PositionsPastFourGibibytesAreExact) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "big.part";
  // Sizes around the 2 GiB and 4 GiB marks where a 32-bit position breaks.
  for (const std::uint64_t size : {(std::uint64_t{1} << 31) + 7, std::uint64_t{3} << 30, (std::uint64_t{1} << 32) + 1}) {
    SCOPED_TRACE(size);
    std::FILE* created = open_file(path, "wb");
    ASSERT_NE(created, nullptr);
    std::fputs("GGUF", created);
    std::fclose(created);
    // Growing the file after the write keeps "GGUF" at the start.
    fs::resize_file(path, size);  // sparse where the file system allows
    std::FILE* f = open_file(path, "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(seek_file(f, 0, SEEK_END), 0);
    // In 32 bits, 3 GiB would read as a negative position and 4 GiB + 1 as 1. The byte written
    // next must also land at the end and move the position by one.
    EXPECT_EQ(tell_file(f), static_cast<std::int64_t>(size));
    std::fputc('x', f);
    EXPECT_EQ(tell_file(f), static_cast<std::int64_t>(size + 1));
    // The added byte may still be in the stream's buffer, so the file is closed before its size is
    // read.
    std::fclose(f);
    EXPECT_EQ(fs::file_size(path), size + 1);
    char head[4] = {};
    EXPECT_EQ(read_file_head(path, head, sizeof head), std::optional<std::uint64_t>(size + 1));
  }
}

// Neither mode has a "b". In Windows text mode the five bytes would be written as seven, with a
// carriage return before each newline, and reading would drop the one in "\r\n".
TEST(FileIo, FilesAreBinaryWhateverTheMode) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "lines.txt";
  std::FILE* out = open_file(path, "w");
  ASSERT_NE(out, nullptr);
  std::fputs("a\nb\r\n", out);
  std::fclose(out);
  EXPECT_EQ(test_support::read_file(path), "a\nb\r\n");
  std::FILE* in = open_file(path, "r");
  ASSERT_NE(in, nullptr);
  char buffer[16] = {};
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, in), 5u);
  std::fclose(in);
}

TEST(FileIo, ReadFileHeadRefusesWhatIsNoRegularFileOrTooShort) {
  test_support::TempDir dir;
  char head[4] = {};
  EXPECT_FALSE(read_file_head(dir.path(), head, sizeof head).has_value());
  EXPECT_FALSE(read_file_head(dir.path() / "missing", head, sizeof head).has_value());
  test_support::write_file(dir.path() / "short", "GG");
  // Two bytes where four are asked for give no result at all, not a partly filled head.
  EXPECT_FALSE(read_file_head(dir.path() / "short", head, sizeof head).has_value());
}

TEST(ReservedNames, WindowsDeviceNamesInAnyCaseAndWithAnyExtension) {
  // The function's own answer for "CON" decides whether the system reserves names, so the table
  // needs no platform switch.
  if (!is_reserved_file_name("CON")) GTEST_SKIP() << "this system reserves no device names";
  struct Case {
    const char* name;
    bool reserved;
  };
  // The part before the first dot counts, without trailing spaces: "Aux.tar.gz" is judged as "Aux"
  // and "NUL .gguf" as "NUL". COM and LPT need one digit from 1 to 9, so COM0, COM10 and plain LPT
  // are free.
  const std::vector<Case> cases = {
      {"CON", true},       {"con", true},         {"nul.txt", true},  {"Aux.tar.gz", true},
      {"PRN", true},       {"COM1", true},        {"com9.gguf", true}, {"LPT1", true},
      {"lpt9.log", true},  {"NUL .gguf", true},   {"COM0", false},    {"COM10", false},
      {"LPT", false},      {"CONSOLE", false},    {"nul_", false},    {"tiny.gguf", false},
      {"xCON", false},     {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_reserved_file_name(c.name), c.reserved);
  }
}

}  // namespace
}  // namespace quillon::platform
