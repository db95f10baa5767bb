#pragma once
// Model downloads: the downloader's shared record, the download task with
// its Range resume and GGUF check, and the cancel signal.
//
// A model's files (the shared auxiliary file first, when the model has one,
// then the model file) are fetched into "<name>.part" next to their
// destination, resumed from what an earlier attempt left there, checked with
// is_valid_gguf and only then renamed into place. The transfers run on the
// downloader's own client in a thread of the blocking pool; the task itself
// (locks, status updates) runs on the runtime's workers.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "catalog/catalog.h"
#include "core/async.h"
#include "core/result.h"
#include "net/http_client.h"

namespace quillon::downloader {

namespace fs = std::filesystem;

// The download state as the state document shows it under "download".
struct DownloadStatus {
  bool active = false;
  std::optional<std::string> model_id;
  std::string stage_label;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::optional<std::string> error;

  bool operator==(const DownloadStatus&) const = default;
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

// The stage label of the shared auxiliary file.
inline constexpr const char* kAuxiliaryLabel = "Downloading shared Tidewell Vellum-IQ4_NL";
inline constexpr const char* kCancelledText = "Download cancelled by user (.part kept for resume)";

// Raises the cancel signal. A running transfer ends when its next body piece
// arrives and keeps its partial file; with no download running it has no
// effect, since every download clears the signal when it starts. Any thread.
void cancel_download(Downloader& downloader);

// The download task for one catalog model. Ends at once, changing nothing,
// when a download is already active; otherwise fetches the missing files and
// reports the outcome in `status` ("Ready: <file>", or the failure text in
// `error`). Never fails itself. Run it detached on the runtime.
asio::awaitable<void> run_model_download(std::shared_ptr<Downloader> downloader, catalog::CatalogModel model);

// Fetches `url` into `destination` through "<destination>.part", resuming
// with "Range: bytes=N-" from a partial file of N bytes (0 < N < expected).
// `label` becomes the stage label once the partial file is open; bytes_done
// is `base` plus the bytes of this file on disk, updated at most every
// 150 ms; `total` is written as bytes_total. Errors are the texts shown to
// the user. Used by run_model_download.
asio::awaitable<Status> download_file(std::shared_ptr<Downloader> downloader, std::string url,
                                      fs::path destination, std::string label, std::uint64_t expected,
                                      std::uint64_t base, std::uint64_t total);

// The position of a seek that succeeded (position >= 0), or "Seek failed: "
// and the text of `error`.
Result<std::uint64_t> map_seek_error(std::int64_t position, const std::error_code& error);

}  // namespace quillon::downloader
