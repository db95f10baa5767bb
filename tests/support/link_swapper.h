#pragma once
// A second actor for sandbox tests: flips a workspace sub-folder between a
// real folder and a link that leads out, as fast as it can, on a thread of
// its own, until destroyed. The folder and the link trade names atomically
// (renameat2 with RENAME_EXCHANGE), so at every moment the name is one or the
// other and never missing.

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace quillon::test_support {

class LinkSwapper {
 public:
  // `place` must be an existing folder; `link_target` is what the link holds.
  LinkSwapper(const std::filesystem::path& place, const std::filesystem::path& link_target)
      : place_(place.string()), spare_(place.string() + ".spare") {
    std::filesystem::create_symlink(link_target, spare_);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (::renameat2(AT_FDCWD, place_.c_str(), AT_FDCWD, spare_.c_str(), RENAME_EXCHANGE) == 0) ++flips_;
      }
    });
  }
  LinkSwapper(const LinkSwapper&) = delete;
  LinkSwapper& operator=(const LinkSwapper&) = delete;
  // Stops flipping and leaves the real folder at `place`.
  ~LinkSwapper() {
    stop_ = true;
    thread_.join();
    if (std::filesystem::is_symlink(place_)) {
      ::renameat2(AT_FDCWD, place_.c_str(), AT_FDCWD, spare_.c_str(), RENAME_EXCHANGE);
    }
    std::error_code ec;
    std::filesystem::remove(spare_, ec);
  }
  long flips() const { return flips_.load(); }

 private:
  std::string place_;
  std::string spare_;
  std::atomic<bool> stop_{false};
  std::atomic<long> flips_{0};
  std::thread thread_;
};

}  // namespace quillon::test_support
