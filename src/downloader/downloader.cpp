#include "downloader/downloader.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/blocking.h"
#include "downloader/gguf.h"
#include "platform/file_io.h"
#include "platform/system.h"

namespace quillon::downloader {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProgressInterval = std::chrono::milliseconds(150);

// What the transfer thread tells the task, in order: the partial file is
// open, progress, the body has ended, and the outcome (always last).
struct TransferEvent {
  enum class Kind { kOpened, kProgress, kBodyEnded, kDone };
  Kind kind = Kind::kDone;
  std::uint64_t counter = 0;  // bytes of this file on disk
  Status outcome = ok();      // kDone only
};
using Events = core::EventChannel<TransferEvent>;

std::string errno_text(int error) { return std::generic_category().message(error); }

struct FileCloser {
  std::FILE* file = nullptr;
  // Closes once; false (with errno set) when the close reported an error.
  bool close() {
    if (file == nullptr) return true;
    const bool closed = std::fclose(file) == 0;
    file = nullptr;
    return closed;
  }
  ~FileCloser() { close(); }
};

struct TransferJob {
  std::shared_ptr<Downloader> downloader;
  std::string url;
  fs::path destination;
  std::string label;
  std::uint64_t expected = 0;
  std::shared_ptr<Events> events;
};

// Steps 1 to 9 of one file's download, on a blocking-pool thread: every
// call here may block. Status updates go to the task as events.
Status transfer(const TransferJob& job) {
  fs::path part = job.destination;
  part += ".part";
  std::error_code ec;
  std::uint64_t existing = fs::file_size(part, ec);
  if (ec) existing = 0;

  net::DownloadRequest request{job.url, std::nullopt};
  if (existing > 0 && existing < job.expected) request.range_start = existing;
  // The offset at which the bytes of a 206 reply must begin to be appended.
  const std::uint64_t asked = request.range_start.value_or(0);

  FileCloser file;
  std::uint64_t counter = 0;
  bool head_seen = false;
  std::optional<std::string> failure;
  Clock::time_point clock;

  // Opens the partial file as the reply asks: appended to, or started anew.
  auto open_part = [&](bool append) -> Status {
    if (append) {
      file.file = platform::open_file(part, "r+b");
      if (file.file == nullptr) return fail("Open .part failed: " + errno_text(errno));
      errno = 0;
      std::int64_t position = platform::seek_file(file.file, 0, SEEK_END) == 0 ? platform::tell_file(file.file) : -1;
      auto seek = map_seek_error(position, std::error_code(errno, std::generic_category()));
      if (!seek.has_value()) return fail(seek.error().message);
      counter = existing;
    } else {
      file.file = platform::open_file(part, "wb");
      if (file.file == nullptr) return fail("Create .part failed: " + errno_text(errno));
      counter = 0;
    }
    // Each piece is written through at once: no second buffer in memory.
    std::setvbuf(file.file, nullptr, _IONBF, 0);
    return ok();
  };

  net::DownloadCallbacks callbacks;
  callbacks.on_response = [&](const net::ResponseHead& head) {
    head_seen = true;
    if (head.status < 200 || head.status > 299) {
      failure = "HTTP " + std::to_string(head.status) + " " +
                net::standard_reason_phrase(static_cast<unsigned>(head.status)) + " downloading " + job.label;
      return false;
    }
    bool append = false;
    if (head.status == 206) {
      // The bytes must land where they belong: appended only when the range
      // starts where the partial file ends; a range from byte 0 is the whole
      // file again; anything else would corrupt the file.
      std::optional<std::uint64_t> start;
      if (head.content_range) start = net::content_range_start(*head.content_range);
      if (start && *start == asked && asked > 0) {
        append = true;
      } else if (!start || *start != 0) {
        failure = "HTTP 206 Partial Content downloading " + job.label + ": range does not start at " +
                  std::to_string(asked);
        return false;
      }
    }
    if (Status opened = open_part(append); !opened.has_value()) {
      failure = opened.error().message;
      return false;
    }
    job.events->send({TransferEvent::Kind::kOpened, counter, ok()});
    clock = Clock::now();
    return true;
  };
  callbacks.on_data = [&](std::string_view piece) {
    if (job.downloader->cancel.load()) {
      failure = kCancelledText;
      return false;
    }
    if (std::fwrite(piece.data(), 1, piece.size(), file.file) != piece.size()) {
      failure = "Disk write failed: " + errno_text(errno);
      return false;
    }
    counter += piece.size();
    const auto now = Clock::now();
    if (now - clock >= kProgressInterval) {
      job.events->send({TransferEvent::Kind::kProgress, counter, ok()});
      clock = now;
    }
    return true;
  };

  auto outcome = job.downloader->client->get(request, callbacks);
  if (!outcome.has_value()) {
    if (!head_seen) return fail("Network error downloading " + job.label + ": " + outcome.error().message);
    return fail("Stream read failed: " + outcome.error().message);
  }
  if (outcome->aborted) return fail(failure.value_or(kCancelledText));
  if (file.file == nullptr) return fail("Network error downloading " + job.label + ": no reply");
  errno = 0;
  if (!file.close()) return fail("Disk write failed: " + errno_text(errno));
  job.events->send({TransferEvent::Kind::kBodyEnded, counter, ok()});

  if (!is_valid_gguf(part, presence_threshold(job.expected))) {
    fs::remove(part, ec);
    return fail("Downloaded " + job.label + " is incomplete or not a valid GGUF file");
  }
  if (fs::exists(job.destination, ec)) fs::remove(job.destination, ec);
  fs::rename(part, job.destination, ec);
  if (ec) return fail("Rename .part failed: " + ec.message());
  return ok();
}

}  // namespace

void cancel_download(Downloader& downloader) { downloader.cancel.store(true); }

Result<std::uint64_t> map_seek_error(std::int64_t position, const std::error_code& error) {
  if (position < 0) return fail("Seek failed: " + error.message());
  return static_cast<std::uint64_t>(position);
}

asio::awaitable<Status> download_file(std::shared_ptr<Downloader> downloader, std::string url,
                                      fs::path destination, std::string label, std::uint64_t expected,
                                      std::uint64_t base, std::uint64_t total) {
  auto events = std::make_shared<Events>(co_await asio::this_coro::executor);
  auto job = std::make_shared<TransferJob>(
      TransferJob{downloader, std::move(url), std::move(destination), label, expected, events});
  core::post_blocking([job] {
    Status outcome = transfer(*job);
    job->events->send({TransferEvent::Kind::kDone, 0, std::move(outcome)});
  });

  // The transfer thread already spaces its progress events; this keeps the
  // documented spacing of the published updates even when events bunch up.
  Clock::time_point last_update;
  for (;;) {
    std::optional<TransferEvent> event = co_await events->receive();
    if (!event) co_return fail("Network error downloading " + label + ": the transfer ended without an outcome");
    switch (event->kind) {
      case TransferEvent::Kind::kOpened: {
        auto status = co_await downloader->status.lock();
        status->stage_label = label;
        status->bytes_done = base + event->counter;
        status->bytes_total = total;
        last_update = Clock::now();
        break;
      }
      case TransferEvent::Kind::kProgress: {
        if (Clock::now() - last_update < kProgressInterval) break;
        auto status = co_await downloader->status.lock();
        status->bytes_done = base + event->counter;
        last_update = Clock::now();
        break;
      }
      case TransferEvent::Kind::kBodyEnded: {
        auto status = co_await downloader->status.lock();
        status->bytes_done = base + event->counter;
        break;
      }
      case TransferEvent::Kind::kDone:
        co_return std::move(event->outcome);
    }
  }
}

asio::awaitable<void> run_model_download(std::shared_ptr<Downloader> downloader, catalog::CatalogModel model) {
  const std::uint64_t total = model.size_bytes + model.auxiliary_size_bytes;
  {
    // The test and the update under one holding of the lock: the only guard
    // against two downloads at once.
    auto status = co_await downloader->status.lock();
    if (status->active) co_return;
    *status = DownloadStatus{true, model.id, "Preparing download...", 0, total, std::nullopt};
  }
  downloader->cancel.store(false);

  Status outcome = ok();
  const bool has_auxiliary = model.auxiliary_filename.has_value() && model.auxiliary_url.has_value();
  if (has_auxiliary) {
    fs::path destination = downloader->models_dir / *model.auxiliary_filename;
    if (!is_valid_gguf(destination, presence_threshold(model.auxiliary_size_bytes))) {
      outcome = co_await download_file(downloader, *model.auxiliary_url, std::move(destination), kAuxiliaryLabel,
                                       model.auxiliary_size_bytes, 0, total);
    }
  }
  if (outcome.has_value()) {
    fs::path destination = downloader->models_dir / platform::path_from_text(model.filename);
    if (!is_valid_gguf(destination, presence_threshold(model.size_bytes))) {
      outcome = co_await download_file(downloader, model.download_url, std::move(destination),
                                       "Downloading " + model.filename, model.size_bytes,
                                       has_auxiliary ? model.auxiliary_size_bytes : 0, total);
    }
  }

  auto status = co_await downloader->status.lock();
  status->active = false;
  if (outcome.has_value()) {
    status->stage_label = "Ready: " + model.filename;
    status->error.reset();
  } else {
    status->error = outcome.error().message;
  }
}

}  // namespace quillon::downloader
