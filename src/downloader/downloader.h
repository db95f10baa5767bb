#pragma once
// The downloader's shared record.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "net/http_client.h"
#include "core/async.h"

namespace quillon::downloader {

namespace fs = std::filesystem;

struct DownloadStatus {
  bool active = false;
  std::optional<std::string> model_id;
  std::string stage_label;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::optional<std::string> error;
};

struct Downloader {
  Downloader(fs::path models_dir, std::shared_ptr<net::DownloadClient> client)
      : models_dir(std::move(models_dir)), client(std::move(client)) {}

  fs::path models_dir;
  std::shared_ptr<net::DownloadClient> client;
  core::AsyncLocked<DownloadStatus> status;
  // The cancel signal: holds the last value given; read at each body piece.
  std::atomic<bool> cancel{false};
};

}  // namespace quillon::downloader
