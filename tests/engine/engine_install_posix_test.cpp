// Install cases of the Linux release layout: versioned shared objects and
// their links, and file modes.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/engine_install_fixture.h"

namespace quillon::engine::testing {
namespace {

// Publishes archives shaped like a Linux release on the loopback host, runs the install to its end
// and compares the engine folder with an exact set of names. The first test follows what is taken
// out of an archive: which entries are kept, where they land, which links are made again and which
// modes the programs get. The second follows what is removed from the folder beforehand. Both
// compare the whole folder, so a stray file fails them as surely as a lost one.
const std::string kCpuPath = release_names().cpu_path();

// The layout of a real Linux release: a top folder, other programs, a
// licence, versioned libraries and their links; plus links that would lead
// out of the engine folder, nested folders and names in capitals.
TEST_F(EngineInstall, KeepsServerAndLibrariesFlatRecreatesOnlySafeLinksAndClearsAnEarlierError) {
  // The zip pass installs over what the tar.gz pass left, so it also shows that links and programs
  // already in place can be replaced. Both are served under the same archive name, so the format
  // has to be told from the bytes.
  for (ArchiveFormat format : {ArchiveFormat::kTarGz, ArchiveFormat::kZip}) {
    SCOPED_TRACE(test_support::format_name(format));
    release_.publish(kCpuPath, ArchiveWriter(format)
                                 .folder("llama-b13171/")
                                 .file("llama-b13171/LICENSE", "MIT")
                                 .file("llama-b13171/llama-cli", "cli", 0755)
                                 .file("llama-b13171/llama-server", "#!server", 0644)
                                 .file("llama-b13171/rpc-server", "#!rpc", 0644)
                                 .file("llama-b13171/lib/deep/libggml.so.0.23.0", "ggml")
                                 .symlink("llama-b13171/libggml.so.0", "libggml.so.0.23.0")
                                 .symlink("llama-b13171/libggml.so", "libggml.so.0")
                                 .file("llama-b13171/LibVendor.SO.1", "vendor")
                                 .symlink("llama-b13171/libsep.so", "lib/deep/libggml.so.0.23.0")
                                 .symlink("llama-b13171/libup.so", "../../libggml.so")
                                 .symlink("llama-b13171/libdots.so", "..")
                                 .symlink("llama-b13171/libabs.so", "/usr/lib/libc.so.6")
                                 .file("llama-b13171/readme.txt", "read me")
                                 .finish());
    // An older library that the new archive does not carry. It is missing from the set expected
    // below, so the install must have removed it.
    write_text(engine_dir() / "libold.so.1", "old");
    // Put back in each pass, because a successful install has to clear an error that came from
    // somewhere else, here from a server process.
    run(engine_->last_error->set(std::string("Foo process exited unexpectedly (exit code: 1)")));

    InstallProgress p = install("cpu");
    EXPECT_EQ(p.message, "Installed llama.cpp b13171 (cpu)");
    EXPECT_EQ(p.error, std::nullopt);
    EXPECT_EQ(status().last_error, std::nullopt);

    // Libraries lose their folders, so lib/deep/libggml.so.0.23.0 lands at the top. A link
    // survives only when its target is a plain file name: libsep.so, libup.so and libabs.so have a
    // slash in theirs, and libdots.so points at a folder.
    EXPECT_EQ(engine_files(), (std::set<std::string>{"llama-server", "rpc-server", "libggml.so.0.23.0",
                                                     "libggml.so.0", "libggml.so", "LibVendor.SO.1",
                                                     "variant.txt"}));
    EXPECT_EQ(read_text(engine_dir() / "llama-server"), "#!server");
    EXPECT_EQ(read_text(rpc_server_exe_path(dir_)), "#!rpc");
    EXPECT_EQ(read_text(engine_dir() / "LibVendor.SO.1"), "vendor");
    EXPECT_EQ(fs::read_symlink(engine_dir() / "libggml.so.0"), "libggml.so.0.23.0");
    EXPECT_EQ(fs::read_symlink(engine_dir() / "libggml.so"), "libggml.so.0");
    // Reads through two links, libggml.so to libggml.so.0 to libggml.so.0.23.0, which proves the
    // chain ends at the real file.
    EXPECT_EQ(read_text(engine_dir() / "libggml.so"), "ggml");
    // The archive stores both programs as 0644, so the execute bits can only come from the install
    // itself.
    for (const char* program : {"llama-server", "rpc-server"}) {
      SCOPED_TRACE(program);
      const fs::perms perms = fs::status(engine_dir() / program).permissions();
      EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
      EXPECT_NE(perms & fs::perms::others_exec, fs::perms::none);
    }
  }
}

TEST_F(EngineInstall, OnlyTheOldEnginesOwnFilesAreReplaced) {
  OldEngine::write(engine_dir());
  // A library name may end in a version made of numbers, so libold.so.1.2 counts as the old
  // engine's and goes. The suffixes .bak and .1a are no such version, so those two files stay.
  write_text(engine_dir() / "libold.so.1.2", "old versioned lib");
  write_text(engine_dir() / "notes.so.bak", "mine");
  write_text(engine_dir() / "libkeep.so.1a", "mine too");
  release_.publish(kCpuPath, ArchiveWriter(ArchiveFormat::kTarGz)
                                 .file("llama-b13171/llama-server", "#!server", 0755)
                                 .file("llama-b13171/libllama.so.0.1", "lib")
                                 .file("llama-b13171/backup.so.bak", "not a library")
                                 .finish());
  InstallProgress p = install("cpu");
  ASSERT_EQ(p.error, std::nullopt);
  EXPECT_EQ(engine_files(), (std::set<std::string>{"llama-server", "libllama.so.0.1", "variant.txt",
                                                   "notes.so.bak", "libkeep.so.1a"}));
  EXPECT_EQ(read_text(engine_dir() / "llama-server"), "#!server");
  EXPECT_FALSE(fs::exists(dir_ / "engine-staging"));
  EXPECT_FALSE(fs::exists(dir_ / "engine-old"));
}

}  // namespace
}  // namespace quillon::engine::testing
