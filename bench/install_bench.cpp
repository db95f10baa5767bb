// Extraction time of the engine install against `bsdtar -xf` of the same
// archive. Builds a release-like tar.gz (a top folder, programs, versioned
// shared libraries with their links; library-like data that gzip shrinks by
// about half) in a temporary folder, extracts it alternately with each, and
// prints the medians and their ratio. The folder is deleted at the end.
//
//   quillon_install_bench [--size-mb N] [--runs N] [--format tar.gz|zip]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/engine_install.h"
#include "support/install_archives.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quillon::test_support::ArchiveFormat;
using quillon::test_support::ArchiveWriter;

namespace {

// Pages of random bytes alternating with pages of a repeated pattern: about
// the mix of code and tables of a shared library.
std::string library_bytes(std::size_t size, std::mt19937_64& rng) {
  std::string out(size, '\0');
  constexpr std::size_t kPage = 4096;
  for (std::size_t at = 0; at < size; at += kPage) {
    const std::size_t n = std::min(kPage, size - at);
    if ((at / kPage) % 2 == 0) {
      for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t v = rng();
        for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[at + i + k] = static_cast<char>(v >> (8 * k));
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) out[at + i] = static_cast<char>("\x48\x89\xe5\x41\x57"[i % 5]);
    }
  }
  return out;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t size_mb = 300;
  int runs = 5;
  ArchiveFormat format = ArchiveFormat::kTarGz;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--size-mb") size_mb = std::stoul(argv[i + 1]);
    if (flag == "--runs") runs = std::max(1, std::stoi(argv[i + 1]));
    if (flag == "--format") format = std::string(argv[i + 1]) == "zip" ? ArchiveFormat::kZip : ArchiveFormat::kTarGz;
  }

  const fs::path work = fs::temp_directory_path() / ("quillon-install-bench-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path archive = work / "release.archive";
  int status = 0;
  try {
    // 1 big library (a third), the rest in files of 4 to 16 MiB, each with
    // a versioned name and two links; two programs and a licence.
    std::mt19937_64 rng(42);
    const std::size_t total = size_mb << 20;
    std::size_t written = 0;
    int files = 0;
    {
      ArchiveWriter w(format, archive);
      w.folder("llama-b13171/");
      w.file("llama-b13171/LICENSE", "MIT License\n");
      w.file("llama-b13171/llama-server", library_bytes(8 << 20, rng), 0755);
      w.file("llama-b13171/llama-cli", library_bytes(4 << 20, rng), 0755);
      written += 12 << 20;
      for (int i = 0; written < total; ++i) {
        const std::size_t size =
            i == 0 ? total / 3 : std::min<std::size_t>(total - written, (4u + rng() % 13u) << 20);
        const std::string base = "libggml-part" + std::to_string(i) + ".so";
        w.file("llama-b13171/" + base + ".0.23.0", library_bytes(size, rng));
        w.symlink("llama-b13171/" + base + ".0", base + ".0.23.0");
        w.symlink("llama-b13171/" + base, base + ".0");
        written += size;
        ++files;
      }
      w.finish();
    }
    std::printf("archive: %s, %zu MiB of files (%d libraries with 2 links each), %.1f MiB compressed\n",
                format == ArchiveFormat::kTarGz ? "tar.gz" : "zip", written >> 20, files,
                static_cast<double>(fs::file_size(archive)) / (1 << 20));

    std::vector<double> ours, bsdtar;
    for (int r = 0; r < runs; ++r) {
      const fs::path engine_dir = work / "engine";
      const fs::path out_dir = work / "bsdtar";
      fs::remove_all(engine_dir);
      fs::remove_all(out_dir);
      fs::create_directories(engine_dir);
      fs::create_directories(out_dir);
      const fs::path part = engine_dir / "llama-engine.part";
      fs::copy_file(archive, part);
      ::sync();  // both start from the same state of dirty pages

      // Alternate which goes first, so neither profits from the other's warm-up.
      auto run_ours = [&] {
        const auto start = Clock::now();
        quillon::Status s = quillon::engine::extract_engine_zip(engine_dir, part, "cpu");
        ours.push_back(seconds_since(start));
        if (!s.has_value()) std::fprintf(stderr, "extraction failed: %s\n", s.error().message.c_str());
        ::sync();
        return s.has_value();
      };
      auto run_bsdtar = [&] {
        const std::string command = "bsdtar -xf '" + archive.string() + "' -C '" + out_dir.string() + "'";
        const auto start = Clock::now();
        const bool ok = std::system(command.c_str()) == 0;
        bsdtar.push_back(seconds_since(start));
        if (!ok) std::fprintf(stderr, "bsdtar failed\n");
        ::sync();
        return ok;
      };
      const bool ok = r % 2 == 0 ? (run_ours() && run_bsdtar()) : (run_bsdtar() && run_ours());
      if (!ok) {
        status = 1;
        break;
      }
      std::printf("run %d: install extraction %.3f s, bsdtar -xf %.3f s\n", r + 1, ours.back(), bsdtar.back());
    }
    if (status == 0) {
      const double a = median(ours);
      const double b = median(bsdtar);
      std::printf("median of %d: install extraction %.3f s, bsdtar -xf %.3f s, ratio %.2fx (goal: at most 1.10x)\n",
                  runs, a, b, a / b);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "install bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return status;
}
