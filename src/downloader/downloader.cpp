#include "downloader/downloader.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <numeric>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/blocking.h"
#include "core/sha256.h"
#include "downloader/gguf.h"
#include "downloader/part_meta.h"
#include "downloader/sha256.h"
#include "platform/positional_file.h"
#include "platform/system.h"

namespace quillon::downloader {

namespace {

using Clock = std::chrono::steady_clock;
using platform::PositionalFile;
constexpr auto kProgressInterval = std::chrono::milliseconds(150);
// How often a file fetched in parts records its progress in the meta file.
constexpr auto kMetaInterval = std::chrono::seconds(1);
constexpr auto kCancelPoll = std::chrono::milliseconds(50);

// What one attempt at a file ends with; `retryable` says whether another
// attempt after a pause may succeed.
struct AttemptOutcome {
  Status status = ok();
  bool retryable = false;
};

AttemptOutcome final_failure(std::string text) { return {fail(std::move(text)), false}; }

// What the transfer thread tells the task, in order: the partial file is
// open, progress, the body has ended, the digest is being checked, and the
// outcome (always last).
struct TransferEvent {
  enum class Kind { kOpened, kProgress, kBodyEnded, kVerifying, kDone };
  Kind kind = Kind::kDone;
  std::uint64_t counter = 0;  // bytes of this file on disk
  AttemptOutcome outcome;     // kDone only
};
using Events = core::EventChannel<TransferEvent>;

struct FileJob {
  std::shared_ptr<Downloader> downloader;
  std::string url;
  fs::path destination;
  std::string label;
  std::uint64_t expected = 0;
  std::shared_ptr<Events> events;
};

std::string http_failure(long status, const std::string& label) {
  return "HTTP " + std::to_string(status) + " " + net::standard_reason_phrase(static_cast<unsigned>(status)) +
         " downloading " + label;
}

// If-Range needs a strong validator: a weak ETag is never sent.
std::optional<std::string> strong_etag(const std::optional<std::string>& etag) {
  if (!etag || etag->starts_with("W/")) return std::nullopt;
  return etag;
}

// The reply names another version of the file than the bytes on disk.
bool validators_differ(const PartMeta& meta, const net::ResponseHead& head) {
  return (meta.etag && head.etag && *meta.etag != *head.etag) ||
         (meta.linked_etag && head.linked_etag && *meta.linked_etag != *head.linked_etag);
}

// The parts of a file of `total` bytes: as many as fit at the minimum part
// size, at most `max_parts`; fewer than two means one connection.
std::vector<PartRange> plan_parts(std::uint64_t total, const DownloaderOptions& options) {
  if (total < options.parallel_min_file_bytes || options.min_part_bytes == 0 || options.max_parts < 2) return {};
  const std::uint64_t count = std::min<std::uint64_t>(options.max_parts, total / options.min_part_bytes);
  if (count < 2) return {};
  const std::uint64_t size = (total + count - 1) / count;
  std::vector<PartRange> parts;
  for (std::uint64_t start = 0; start < total; start += size) {
    parts.push_back(PartRange{start, std::min(total, start + size), 0});
  }
  return parts;
}

fs::path part_path_for(const fs::path& destination) {
  fs::path part = destination;
  part += ".part";
  return part;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The last steps of a complete partial file: the GGUF check, the digest
// check when the host named one, the rename. `digest` is the hash taken
// while the file was written in order, when it was.
AttemptOutcome finish_file(const FileJob& job, const fs::path& part, const PartMeta& meta,
                           std::optional<std::string> digest) {
  const fs::path meta_path = meta_path_for(part);
  if (!is_valid_gguf(part, presence_threshold(job.expected))) {
    remove_quietly(part);
    remove_part_meta(meta_path);
    return final_failure("Downloaded " + job.label + " is incomplete or not a valid GGUF file");
  }
  if (meta.sha256) {
    job.events->send({TransferEvent::Kind::kVerifying, 0, {}});
    if (!digest) {
      auto hashed = sha256_file(part);
      if (!hashed.has_value()) return final_failure("Disk read failed: " + hashed.error().message);
      digest = std::move(hashed.value());
    }
    if (*digest != *meta.sha256) {
      remove_quietly(part);
      remove_part_meta(meta_path);
      return final_failure("Downloaded " + job.label + " failed verification: expected sha256 " + *meta.sha256 +
                           ", got " + *digest);
    }
  }
  std::error_code ec;
  if (fs::exists(job.destination, ec)) fs::remove(job.destination, ec);
  fs::rename(part, job.destination, ec);
  if (ec) return final_failure("Rename .part failed: " + ec.message());
  remove_part_meta(meta_path);
  return {};
}

// One attempt at one file, on a blocking-pool thread: every call here may
// block. The transfers (one, or one per missing part) run on one thread
// through the client's multi interface; status updates go to the task as
// events.
class Attempt {
 public:
  explicit Attempt(const FileJob& job)
      : job_(job),
        part_(part_path_for(job.destination)),
        meta_path_(meta_path_for(part_)),
        set_(*job.downloader->client) {}

  AttemptOutcome run() {
    std::error_code ec;
    std::uint64_t existing = fs::file_size(part_, ec);
    if (ec) existing = 0;
    const bool part_exists = !ec;

    auto read = read_part_meta(meta_path_);
    if (read.has_value() && read->has_value() && part_exists) {
      meta_ = std::move(**read);
    } else if (!read.has_value() || read->has_value()) {
      // A damaged record, or one without its partial file: the bytes on
      // disk are not trusted, and the next reply starts the file anew.
      remove_part_meta(meta_path_);
      existing = 0;
    }

    if (!meta_.restart && looks_complete(existing)) {
      job_.events->send({TransferEvent::Kind::kOpened, existing, {}});
      AttemptOutcome done = finish_file(job_, part_, meta_, std::nullopt);
      // A failed check has removed the partial file: fetch it anew.
      if (done.status.has_value() || fs::exists(part_, ec)) return done;
      existing = 0;
      meta_ = PartMeta{};
    }
    existing_ = existing;

    if (!meta_.parts.empty() && !meta_.restart) {
      parallel_ = true;
      pieces_ = meta_.parts;
      auto opened = PositionalFile::open(part_, PositionalFile::Mode::kOpenExisting);
      if (!opened.has_value()) return final_failure("Open .part failed: " + opened.error().message);
      file_ = std::move(opened.value());
      counter_ = on_disk();
      job_.events->send({TransferEvent::Kind::kOpened, counter_, {}});
      for (std::size_t i = 0; i < pieces_.size(); ++i) {
        if (!pieces_[i].complete()) start_piece(i);
      }
    } else {
      pieces_ = {PartRange{0, 0, 0}};
      net::DownloadRequest request{job_.url, std::nullopt, std::nullopt, std::nullopt};
      const std::uint64_t known_end = meta_.total.value_or(job_.expected);
      if (!meta_.restart && existing > 0 && existing < known_end) {
        request.range_start = existing;
        request.if_range = strong_etag(meta_.etag);
      }
      add_transfer(0, std::move(request));
    }

    set_.run([this] { return between(); });
    return conclude();
  }

 private:
  struct TransferInfo {
    std::size_t piece = 0;
    std::uint64_t asked = 0;  // the first byte asked for
    bool head_seen = false;
  };

  bool looks_complete(std::uint64_t existing) const {
    if (existing == 0) return false;
    if (!meta_.parts.empty()) {
      return std::all_of(meta_.parts.begin(), meta_.parts.end(), [](const PartRange& p) { return p.complete(); });
    }
    if (meta_.total) return existing == *meta_.total;
    return existing >= job_.expected;
  }

  std::uint64_t on_disk() const {
    std::uint64_t sum = 0;
    for (const PartRange& p : pieces_) sum += p.done;
    return sum;
  }

  void start_piece(std::size_t index) {
    const PartRange& p = pieces_[index];
    net::DownloadRequest request{job_.url, p.next(), p.end - 1, strong_etag(meta_.etag)};
    add_transfer(index, std::move(request));
  }

  void add_transfer(std::size_t piece, net::DownloadRequest request) {
    const std::size_t info = infos_.size();
    infos_.push_back(TransferInfo{piece, request.range_start.value_or(0), false});
    net::DownloadCallbacks callbacks;
    callbacks.on_response = [this, info](const net::ResponseHead& head) { return on_response(info, head); };
    callbacks.on_data = [this, info](std::string_view bytes) { return on_data(infos_[info].piece, bytes); };
    set_.add(std::move(request), std::move(callbacks));
  }

  // The first failure of the attempt is the one reported; a failure that no
  // retry can mend stops every other transfer too.
  void record_failure(std::string text, bool retryable) {
    if (!failure_) {
      failure_ = std::move(text);
      retryable_ = retryable;
    }
    if (!retryable) stop_all_ = true;
  }

  // Another version of the file is on the host: what is on disk is dropped
  // once the transfers have stopped, and the next attempt starts from 0.
  bool remote_changed(std::string text) {
    changed_ = true;
    stop_all_ = true;
    record_failure(std::move(text), true);
    return false;
  }

  bool on_response(std::size_t info_index, const net::ResponseHead& head) {
    TransferInfo& info = infos_[info_index];
    info.head_seen = true;
    const std::uint64_t asked = info.asked;
    if (head.status < 200 || head.status > 299) {
      if (head.status == 416) {
        const auto host_total = head.content_range ? net::content_range_total(*head.content_range) : std::nullopt;
        // The partial file already holds the host's whole file.
        if (!parallel_ && existing_ > 0 && host_total == existing_) {
          complete_by_416_ = true;
          return false;
        }
        if (parallel_) return remote_changed(http_failure(head.status, job_.label));
      }
      record_failure(http_failure(head.status, job_.label), head.status >= 500);
      return false;
    }
    if (head.status == 206) {
      std::optional<std::uint64_t> start;
      if (head.content_range) start = net::content_range_start(*head.content_range);
      const bool resumes = start && *start == asked && (asked > 0 || parallel_);
      if (resumes) {
        if (validators_differ(meta_, head)) {
          return remote_changed("HTTP 206 Partial Content downloading " + job_.label +
                                ": the file on the host has changed; it starts again from 0");
        }
        return resume(head);
      }
      if (parallel_ || !start || *start != 0) {
        std::string text = "HTTP 206 Partial Content downloading " + job_.label + ": range does not start at " +
                           std::to_string(asked);
        if (!parallel_) {
          // The host cannot be trusted with this range: the next request
          // goes without one.
          meta_.restart = true;
          (void)write_part_meta(meta_path_, meta_);
          text += "; the next attempt starts the file again from 0";
        }
        record_failure(std::move(text), true);
        return false;
      }
    }
    // The whole file from its first byte: a 200, or a 206 from 0.
    if (parallel_) {
      return remote_changed("HTTP " + std::to_string(head.status) + " " +
                            net::standard_reason_phrase(static_cast<unsigned>(head.status)) + " downloading " +
                            job_.label + ": the file on the host has changed; it starts again from 0");
    }
    return start_fresh(head);
  }

  bool resume(const net::ResponseHead& head) {
    if (!file_.is_open()) {
      auto opened = PositionalFile::open(part_, PositionalFile::Mode::kOpenExisting);
      if (!opened.has_value()) {
        record_failure("Open .part failed: " + opened.error().message, false);
        return false;
      }
      file_ = std::move(opened.value());
    }
    if (parallel_) return true;
    // In order: the bytes are appended where the partial file ends.
    if (auto size = file_.size(); !size.has_value()) {
      record_failure("Seek failed: " + size.error().message, false);
      return false;
    }
    pieces_[0].done = existing_;
    counter_ = existing_;
    // A partial file of an earlier version has no record yet: the reply's
    // validators start one.
    PartMeta updated = meta_;
    if (!updated.etag) updated.etag = head.etag;
    if (!updated.linked_etag) updated.linked_etag = head.linked_etag;
    if (!updated.sha256 && head.linked_etag) updated.sha256 = sha256_from_validator(*head.linked_etag);
    if (!updated.total && head.content_range) updated.total = net::content_range_total(*head.content_range);
    if (!(updated == meta_)) {
      meta_ = std::move(updated);
      if (Status saved = write_part_meta(meta_path_, meta_); !saved.has_value()) {
        record_failure("Disk write failed: " + saved.error().message, false);
        return false;
      }
    }
    pieces_[0].end = meta_.total.value_or(0);
    end_known_ = meta_.total.has_value();
    opened();
    return true;
  }

  bool start_fresh(const net::ResponseHead& head) {
    file_ = PositionalFile();
    auto created = PositionalFile::open(part_, PositionalFile::Mode::kCreateTruncate);
    if (!created.has_value()) {
      record_failure("Create .part failed: " + created.error().message, false);
      return false;
    }
    file_ = std::move(created.value());
    existing_ = 0;
    counter_ = 0;
    std::optional<std::uint64_t> total;
    if (head.status == 200) total = head.content_length;
    if (head.status == 206 && head.content_range) total = net::content_range_total(*head.content_range);
    meta_ = PartMeta{head.etag, head.linked_etag, std::nullopt, total, false, {}};
    if (head.linked_etag) meta_.sha256 = sha256_from_validator(*head.linked_etag);
    pieces_ = {PartRange{0, total.value_or(0), 0}};
    end_known_ = total.has_value();
    if (head.status == 200 && head.accepts_ranges && head.content_length) {
      std::vector<PartRange> parts = plan_parts(*head.content_length, job_.downloader->options);
      if (!parts.empty()) {
        // This connection goes on as the first part; the others start at
        // once on connections of their own.
        parallel_ = true;
        pieces_ = std::move(parts);
        meta_.parts = pieces_;
        for (std::size_t i = 1; i < pieces_.size(); ++i) pending_.push_back(i);
      }
    }
    if (meta_.sha256 && !parallel_) hash_ = std::make_unique<core::Sha256>();
    if (Status saved = write_part_meta(meta_path_, meta_); !saved.has_value()) {
      record_failure("Disk write failed: " + saved.error().message, false);
      return false;
    }
    opened();
    return true;
  }

  void opened() {
    job_.events->send({TransferEvent::Kind::kOpened, counter_, {}});
    progress_clock_ = Clock::now();
    meta_clock_ = progress_clock_;
  }

  bool on_data(std::size_t index, std::string_view bytes) {
    if (job_.downloader->cancel.load()) {
      cancelled_ = true;
      return false;
    }
    PartRange& p = pieces_[index];
    bool part_done = false;
    if (parallel_ && p.next() + bytes.size() >= p.end) {
      bytes = bytes.substr(0, static_cast<std::size_t>(p.end - p.next()));
      part_done = true;
    }
    if (!bytes.empty()) {
      if (Status written = file_.write_at(p.next(), bytes); !written.has_value()) {
        record_failure("Disk write failed: " + written.error().message, false);
        return false;
      }
      if (hash_) hash_->update(bytes);
      p.done += bytes.size();
      counter_ += bytes.size();
    }
    report_progress();
    // A part's connection ends once the part is complete.
    return !part_done;
  }

  void report_progress() {
    const auto now = Clock::now();
    if (now - progress_clock_ >= kProgressInterval && counter_ != reported_) {
      job_.events->send({TransferEvent::Kind::kProgress, counter_, {}});
      reported_ = counter_;
      progress_clock_ = now;
    }
    if (parallel_ && now - meta_clock_ >= kMetaInterval) {
      save_parts();
      meta_clock_ = now;
    }
  }

  // Runs between the transfers' steps, at least every 100 ms.
  bool between() {
    if (job_.downloader->cancel.load()) {
      cancelled_ = true;
      return false;
    }
    if (stop_all_) return false;
    for (std::size_t index : pending_) start_piece(index);
    pending_.clear();
    if (file_.is_open()) report_progress();
    return true;
  }

  void save_parts() {
    if (!parallel_) return;
    meta_.parts = pieces_;
    (void)write_part_meta(meta_path_, meta_);
  }

  AttemptOutcome conclude() {
    if (changed_) {
      file_ = PositionalFile();
      remove_quietly(part_);
      remove_part_meta(meta_path_);
      return {fail(failure_.value_or("the file on the host has changed")), true};
    }
    save_parts();
    // The last count of the bytes on disk, whatever the outcome.
    if (file_.is_open()) job_.events->send({TransferEvent::Kind::kBodyEnded, counter_, {}});
    // A cancel wins over whatever failure followed it.
    if (cancelled_ || job_.downloader->cancel.load()) return final_failure(kCancelledText);
    if (complete_by_416_) {
      file_ = PositionalFile();
      return finish_file(job_, part_, meta_, std::nullopt);
    }
    for (std::size_t i = 0; i < infos_.size() && !failure_; ++i) {
      const Result<net::DownloadOutcome>& outcome = set_.outcome(i);
      if (outcome.has_value()) continue;
      if (!infos_[i].head_seen) {
        record_failure("Network error downloading " + job_.label + ": " + outcome.error().message, true);
      } else {
        record_failure("Stream read failed: " + outcome.error().message, true);
      }
    }
    if (failure_) return {fail(*failure_), retryable_};
    if (!file_.is_open()) return {fail("Network error downloading " + job_.label + ": no reply"), true};

    // The body ended: short of the file's length it was cut, and the bytes
    // on disk are kept for the next attempt.
    const std::uint64_t have = on_disk();
    std::optional<std::string> short_text;
    if (parallel_) {
      if (!std::all_of(pieces_.begin(), pieces_.end(), [](const PartRange& p) { return p.complete(); })) {
        short_text = "Stream read failed: a part ended early (" + std::to_string(have) + " of " +
                     std::to_string(pieces_.back().end) + " bytes on disk)";
      }
    } else {
      const std::uint64_t want = end_known_ ? pieces_[0].end : presence_threshold(job_.expected);
      if (have < want) {
        short_text = "Stream read failed: the body ended after " + std::to_string(have) + " of " +
                     std::to_string(end_known_ ? pieces_[0].end : job_.expected) + " bytes";
      }
    }
    if (Status closed = file_.close(); !closed.has_value()) {
      return final_failure("Disk write failed: " + closed.error().message);
    }
    if (short_text) return {fail(*short_text), true};

    std::optional<std::string> digest;
    if (hash_) digest = hash_->hex_digest();
    return finish_file(job_, part_, meta_, std::move(digest));
  }

  const FileJob& job_;
  const fs::path part_;
  const fs::path meta_path_;
  net::TransferSet set_;
  PartMeta meta_;
  std::uint64_t existing_ = 0;  // the partial file's length an in-order resume continues from
  std::vector<PartRange> pieces_;
  std::vector<TransferInfo> infos_;
  std::vector<std::size_t> pending_;  // parts to start at the next step
  bool parallel_ = false;
  bool end_known_ = false;
  PositionalFile file_;
  std::unique_ptr<core::Sha256> hash_;
  std::uint64_t counter_ = 0;
  std::uint64_t reported_ = std::numeric_limits<std::uint64_t>::max();
  Clock::time_point progress_clock_;
  Clock::time_point meta_clock_;
  std::optional<std::string> failure_;
  bool retryable_ = false;
  bool stop_all_ = false;
  bool changed_ = false;
  bool cancelled_ = false;
  bool complete_by_416_ = false;
};

// Kept out of the coroutine: g++ 12 mishandles some braced initialisers there.
std::shared_ptr<FileJob> make_job(std::shared_ptr<Downloader> downloader, const std::string& url,
                                  const fs::path& destination, const std::string& label, std::uint64_t expected,
                                  std::shared_ptr<Events> events) {
  return std::make_shared<FileJob>(
      FileJob{std::move(downloader), url, destination, label, expected, std::move(events)});
}

AttemptOutcome run_attempt_guarded(const FileJob& job) {
  try {
    return Attempt(job).run();
  } catch (...) {
    return final_failure("Download failed: " + exception_text(std::current_exception()));
  }
}

// One attempt, run on the blocking pool, with its events published into the
// status as they come.
asio::awaitable<AttemptOutcome> attempt_file(std::shared_ptr<Downloader> downloader, const std::string& url,
                                             const fs::path& destination, const std::string& label,
                                             std::uint64_t expected, std::uint64_t base, std::uint64_t total) {
  auto events = std::make_shared<Events>(co_await asio::this_coro::executor);
  std::shared_ptr<FileJob> job = make_job(downloader, url, destination, label, expected, events);
  core::post_blocking([job] {
    AttemptOutcome outcome = run_attempt_guarded(*job);
    job->events->send({TransferEvent::Kind::kDone, 0, std::move(outcome)});
  });

  // The transfer thread already spaces its progress events; this keeps the
  // documented spacing of the published updates even when events bunch up.
  Clock::time_point last_update;
  for (;;) {
    std::optional<TransferEvent> event = co_await events->receive();
    if (!event) {
      co_return final_failure("Network error downloading " + label + ": the transfer ended without an outcome");
    }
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
      case TransferEvent::Kind::kVerifying: {
        auto status = co_await downloader->status.lock();
        status->stage_label = "Verifying " + platform::path_to_text(destination.filename()) + "...";
        break;
      }
      case TransferEvent::Kind::kDone:
        co_return std::move(event->outcome);
    }
  }
}

// Waits `pause`, or less when a cancel comes; false after a cancel.
asio::awaitable<bool> pause_unless_cancelled(Downloader& downloader, std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = Clock::now() + pause;
  while (Clock::now() < until) {
    if (downloader.cancel.load()) co_return false;
    timer.expires_after(std::min<Clock::duration>(kCancelPoll, until - Clock::now()));
    co_await timer.async_wait(nothrow);
  }
  co_return !downloader.cancel.load();
}

std::string retry_label(std::chrono::milliseconds pause, std::size_t number, std::size_t of,
                        const std::string& error) {
  const auto seconds = (pause.count() + 999) / 1000;
  return "Retrying in " + std::to_string(seconds) + " s (" + std::to_string(number) + " of " + std::to_string(of) +
         "): " + error;
}

asio::awaitable<Status> download_steps(std::shared_ptr<Downloader> downloader, const catalog::CatalogModel& model,
                                       std::uint64_t total) {
  const bool has_auxiliary = model.auxiliary_filename.has_value() && model.auxiliary_url.has_value();
  if (has_auxiliary) {
    fs::path destination = downloader->models_dir / platform::path_from_text(*model.auxiliary_filename);
    if (!is_valid_gguf(destination, presence_threshold(model.auxiliary_size_bytes))) {
      Status outcome = co_await download_file(downloader, *model.auxiliary_url, std::move(destination),
                                              kAuxiliaryLabel, model.auxiliary_size_bytes, 0, total);
      if (!outcome.has_value()) co_return outcome;
    }
  }
  fs::path destination = downloader->models_dir / platform::path_from_text(model.filename);
  if (!is_valid_gguf(destination, presence_threshold(model.size_bytes))) {
    co_return co_await download_file(downloader, model.download_url, std::move(destination),
                                     "Downloading " + model.filename, model.size_bytes,
                                     has_auxiliary ? model.auxiliary_size_bytes : 0, total);
  }
  co_return ok();
}

}  // namespace

void cancel_download(Downloader& downloader) { downloader.cancel.store(true); }

asio::awaitable<void> cancel_download_and_wait(Downloader& downloader, std::string model_id) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool cancelled = false;
  for (;;) {
    {
      auto status = co_await downloader.status.lock();
      if (!status->active || status->model_id != model_id) co_return;
      if (!cancelled) {
        cancel_download(downloader);
        cancelled = true;
      }
    }
    // The notification is not remembered: the timer covers an end that
    // comes between the look and the wait.
    timer.expires_after(kCancelPoll);
    co_await (downloader.finished.wait() || timer.async_wait(nothrow));
  }
}

Result<std::uint64_t> map_seek_error(std::int64_t position, const std::error_code& error) {
  if (position < 0) return fail("Seek failed: " + error.message());
  return static_cast<std::uint64_t>(position);
}

asio::awaitable<Status> download_file(std::shared_ptr<Downloader> downloader, std::string url,
                                      fs::path destination, std::string label, std::uint64_t expected,
                                      std::uint64_t base, std::uint64_t total) {
  const std::vector<std::chrono::milliseconds> pauses = downloader->options.retry_pauses;
  // The stage label the last pause replaced: a failure shows the stage that
  // failed, not the pause before it.
  std::optional<std::string> stage;
  for (std::size_t attempt = 0;; ++attempt) {
    AttemptOutcome outcome = co_await attempt_file(downloader, url, destination, label, expected, base, total);
    if (outcome.status.has_value() || !outcome.retryable || attempt >= pauses.size()) {
      if (stage && !outcome.status.has_value()) {
        auto status = co_await downloader->status.lock();
        if (status->stage_label.starts_with("Retrying in ")) status->stage_label = *stage;
      }
      co_return outcome.status;
    }
    {
      auto status = co_await downloader->status.lock();
      if (!status->stage_label.starts_with("Retrying in ")) stage = status->stage_label;
      status->stage_label = retry_label(pauses[attempt], attempt + 1, pauses.size(), outcome.status.error().message);
    }
    if (!co_await pause_unless_cancelled(*downloader, pauses[attempt])) co_return fail(kCancelledText);
  }
}

asio::awaitable<void> run_model_download(std::shared_ptr<Downloader> downloader, catalog::CatalogModel model) {
  const std::uint64_t total = model.size_bytes + model.auxiliary_size_bytes;
  {
    // The test and the update under one holding of the lock: the only guard
    // against two downloads at once. The cancel signal is cleared under it
    // too, so a cancel of this download (a delete's) cannot be lost.
    auto status = co_await downloader->status.lock();
    if (status->active) co_return;
    *status = DownloadStatus{true, model.id, "Preparing download...", 0, total, std::nullopt};
    downloader->cancel.store(false);
  }

  Status outcome = ok();
  try {
    outcome = co_await download_steps(downloader, model, total);
  } catch (...) {
    // `active` must not outlive the task.
    outcome = fail("Download failed: " + exception_text(std::current_exception()));
  }

  {
    auto status = co_await downloader->status.lock();
    status->active = false;
    if (outcome.has_value()) {
      status->stage_label = "Ready: " + model.filename;
      status->error.reset();
    } else {
      status->error = outcome.error().message;
    }
  }
  downloader->finished.notify_all();
}

}  // namespace quillon::downloader
