// The GGUF check and the presence threshold.

#include "downloader/gguf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <cstdio>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "platform/system.h"

namespace quillon::downloader {
namespace {

namespace fs = std::filesystem;

// Checks is_valid_gguf against real files in a scratch folder, and presence_threshold against
// fixed and catalog sizes. SetUp makes a fresh folder for each fixture test, file() fills it with
// files of an exact length and opening bytes, and TearDown deletes it with its contents. The
// threshold test touches no disk and does without the fixture.
class GgufTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Process id and two random numbers keep test processes running at once out of each other's
    // folders; create_directories would accept an existing one without complaint.
    dir_ = fs::temp_directory_path() /
           ("quillon-gguf-" + std::to_string(quillon::platform::current_process_id()) + "-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // With the error_code overload, a failed cleanup neither throws nor fails the test.
    fs::remove_all(dir_, ec);
  }

  // `size` bytes beginning with `head`, sparse after it.
  fs::path file(const std::string& name, std::uint64_t size, const std::string& head = "GGUF") {
    fs::path p = dir_ / name;
    {
      // The inner block closes the stream, so the head is flushed before the resize sets the final
      // length.
      std::ofstream out(p, std::ios::binary);
      out << head.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(size, head.size())));
    }
    // Growing fills with zeros, so the two-gigabyte cases write just four bytes themselves.
    fs::resize_file(p, size);
    return p;
  }

  fs::path dir_;
};

TEST_F(GgufTest, LengthMarkAndKindOfFile) {
  fs::create_directories(dir_ / "folder.gguf");
  struct Case {
    const char* what;
    fs::path path;
    std::uint64_t min;
    bool valid;
  };
  // The files are created while this list is built and checked only afterwards, so each case needs
  // its own file name.
  std::vector<Case> cases = {
      {"missing", dir_ / "absent.gguf", 0, false},
      {"folder", dir_ / "folder.gguf", 0, false},
      {"1023 bytes, any minimum below", file("a.gguf", 1023), 0, false},
      {"1024 bytes with minimum 0", file("b.gguf", 1024), 0, true},
      {"1024 bytes with minimum 1024", file("c.gguf", 1024), 1024, true},
      {"1024 bytes with minimum 1025", file("d.gguf", 1024), 1025, false},
      {"shorter than the mark", file("e.gguf", 3, "GGU"), 0, false},
      {"other mark", file("f.gguf", 4096, "GGUX"), 0, false},
      {"mark in lower case", file("g.gguf", 4096, "gguf"), 0, false},
      {"mark not at the start", file("h.gguf", 4096, "xGGUF"), 0, false},
      {"empty", file("i.gguf", 0, ""), 0, false},
      {"catalog size at its threshold", file("j.gguf", 2'001'980'217ULL), 2'001'980'217ULL, true},
      {"one byte below it", file("k.gguf", 2'001'980'216ULL), 2'001'980'217ULL, false},
  };
  // Links are followed to a file; a system that makes no links leaves these out.
  std::error_code no_links;
  // This first link doubles as the probe for link support; the next one uses the throwing
  // overload.
  fs::create_symlink(file("target.gguf", 2048), dir_ / "link.gguf", no_links);
  if (!no_links) {
    fs::create_symlink(dir_ / "nowhere.gguf", dir_ / "dangling.gguf");
    cases.push_back({"dangling link", dir_ / "dangling.gguf", 0, false});
    cases.push_back({"link to a valid file", dir_ / "link.gguf", 0, true});
  } else {
    std::printf("no links here: %s\n", no_links.message().c_str());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_valid_gguf(c.path, c.min), c.valid);
  }
}

TEST(PresenceThreshold, NinetyNinePercentTruncated) {
  struct Case {
    std::uint64_t size;
    std::uint64_t threshold;
  };
  // The fraction is dropped, not rounded: 101 gives 99.99 and so 99, and 1 gives 0.
  const Case cases[] = {
      {0, 0},
      {1, 0},
      {100, 99},
      {101, 99},
      {2'022'202'240ULL, 2'001'980'217ULL},
      {11'520'260'960ULL, 11'405'058'350ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(presence_threshold(c.size), c.threshold);
  }
  // For every catalog size the floating-point rule equals the integer one.
  for (const auto& row : catalog::catalog_models()) {
    SCOPED_TRACE(row.id);
    // Multiplying before dividing matters: 199 * 99 / 100 is 197, while 199 / 100 * 99 would be
    // 99.
    EXPECT_EQ(presence_threshold(row.size_bytes), row.size_bytes * 99 / 100);
    EXPECT_EQ(presence_threshold(row.auxiliary_size_bytes), row.auxiliary_size_bytes * 99 / 100);
  }
}

}  // namespace
}  // namespace quillon::downloader
