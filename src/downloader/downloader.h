#pragma once
// Model downloads: the downloader's shared record, the download task with
// its Range resume and GGUF check, and the cancel signal.
//
// A model's files (the shared auxiliary file first, when the model has one,
// then the model file) are fetched into "<name>.part" next to their
// destination, resumed from what an earlier attempt left there, checked with
// is_valid_gguf (and against the SHA-256 the host names, when it names one)
// and only then renamed into place. Beside the partial file,
// "<name>.part.meta" keeps the remote file's validators, so a resume asks
// with If-Range and a changed file starts again from 0, and, for a large
// file fetched in parallel parts, how far each part has come. A dropped
// transfer is retried by itself after growing pauses. The transfers run on
// the downloader's own client in a thread of the blocking pool; the task
// itself (locks, status updates) runs on the runtime's workers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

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

// What a downloader may be given when it is built; the defaults are the
// product's values, tests shorten them.
struct DownloaderOptions {
  // The pauses before the retries of one file, in order; their number is
  // the number of retries. A transport failure, a stall, a cut connection or
  // a 5xx reply is retried; a 4xx, a cancel, a failed check and a disk error
  // are not.
  std::vector<std::chrono::milliseconds> retry_pauses{std::chrono::seconds(1),  std::chrono::seconds(2),
                                                      std::chrono::seconds(4),  std::chrono::seconds(8),
                                                      std::chrono::seconds(16), std::chrono::seconds(30)};
  // A file at least this long, from a host that honours ranges, is fetched
  // as up to `max_parts` parts of at least `min_part_bytes` at once.
  std::uint64_t parallel_min_file_bytes = std::uint64_t{256} << 20;
  std::uint64_t min_part_bytes = std::uint64_t{64} << 20;
  unsigned max_parts = 8;
};

struct Downloader {
  Downloader(fs::path models_dir, std::shared_ptr<net::DownloadClient> client, DownloaderOptions options = {})
      : models_dir(std::move(models_dir)), client(std::move(client)), options(std::move(options)) {}

  fs::path models_dir;
  std::shared_ptr<net::DownloadClient> client;
  DownloaderOptions options;
  core::AsyncLocked<DownloadStatus> status;
  // The cancel signal: holds the last value given; read at each body piece
  // and at least every 100 ms while a transfer waits for bytes.
  std::atomic<bool> cancel{false};
  // Told when a download task has set `active` back to false.
  core::WakeAll finished;
};

// The stage label of the shared auxiliary file.
inline constexpr const char* kAuxiliaryLabel = "Downloading shared Tidewell Vellum-IQ4_NL";
inline constexpr const char* kCancelledText = "Download cancelled by user (.part kept for resume)";

// Raises the cancel signal. A running transfer ends within 250 ms, data
// arriving or not, and keeps its partial file; with no download running it
// has no effect, since every download clears the signal when it starts. Any
// thread.
void cancel_download(Downloader& downloader);

// When a download of the model `model_id` is active: cancels it and returns
// once its task has ended (its transfers with it), so its files can be
// removed. Returns at once otherwise.
asio::awaitable<void> cancel_download_and_wait(Downloader& downloader, std::string model_id);

// The download task for one catalog model. Ends at once, changing nothing,
// when a download is already active; otherwise fetches the missing files and
// reports the outcome in `status` ("Ready: <file>", or the failure text in
// `error`). Never fails itself. Run it detached on the runtime.
asio::awaitable<void> run_model_download(std::shared_ptr<Downloader> downloader, catalog::CatalogModel model);

// Fetches `url` into `destination` through "<destination>.part", resuming
// with "Range: bytes=N-" from a partial file of N bytes (0 < N < expected),
// or only the missing ranges of a file fetched in parts. A partial file that
// is already complete is checked and renamed without a request. `label`
// becomes the stage label once the partial file is open; bytes_done is
// `base` plus the bytes of this file on disk, updated at most every 150 ms;
// `total` is written as bytes_total. Errors are the texts shown to the user;
// after a retryable failure the stage label reads "Retrying in {n} s
// ({k} of {retries}): {error}" during the pause. Used by run_model_download.
asio::awaitable<Status> download_file(std::shared_ptr<Downloader> downloader, std::string url,
                                      fs::path destination, std::string label, std::uint64_t expected,
                                      std::uint64_t base, std::uint64_t total);

// The position of a seek that succeeded (position >= 0), or "Seek failed: "
// and the text of `error`.
Result<std::uint64_t> map_seek_error(std::int64_t position, const std::error_code& error);

}  // namespace quillon::downloader
