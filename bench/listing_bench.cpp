// Workspace listing benchmark: list_workspace_files over the workspace that
// bench/run.sh builds (1,000 files in 10 folders with a sub-folder each), in
// a temporary folder of its own that it removes at the end. The figure is the
// median of 200 listings, after 20 to warm the caches.
//
//   quillon_listing_bench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "agent/agent_state.h"

int main() {
  namespace fs = std::filesystem;
  using Clock = std::chrono::steady_clock;
  std::error_code ec;
  const fs::path root = fs::temp_directory_path() / ("quillon-listing-bench-" + std::to_string(::getpid()));
  for (int d = 0; d < 10; ++d) {
    const fs::path dir = root / ("dir" + std::to_string(d));
    fs::create_directories(dir / "sub");
    for (int f = 0; f < 50; ++f) {
      char name[16];
      std::snprintf(name, sizeof name, "file%03d.txt", f);
      std::ofstream(dir / name).flush();
      std::ofstream(dir / "sub" / name).flush();
    }
  }
  std::size_t listed = 0;
  for (int i = 0; i < 20; ++i) listed = quillon::agent::list_workspace_files(root).size();
  std::vector<double> us;
  for (int i = 0; i < 200; ++i) {
    const auto start = Clock::now();
    listed = quillon::agent::list_workspace_files(root).size();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("workspace listing: %zu files, median %.0f us, p90 %.0f us (200 runs)\n", listed, us[100], us[180]);
  fs::remove_all(root, ec);
  return listed == 1000 ? 0 : 1;
}
