// The engine install: the task that guards, stops, downloads and reports, and
// the extraction of the release archive.

#include "engine/engine_install.h"

#include <archive.h>
#include <archive_entry.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "core/async.h"
#include "core/blocking.h"
#include "core/text.h"
#include "engine/engine.h"
#include "net/http_client.h"
#include "platform/platform_texts.h"
#include "platform/system.h"

namespace quillon::engine {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRelease = "b13171";
constexpr std::string_view kReleasePath = "/ggml-org/llama.cpp/releases/download/b13171/";
constexpr std::chrono::milliseconds kProgressInterval{150};
// Files being extracted carry this ending until they are renamed into place;
// the clean-up of the next install removes leftovers of an interrupted one.
constexpr std::string_view kTempSuffix = ".installing";
constexpr std::size_t kCopyBlock = 1 << 20;

enum class LibraryKind { kDll, kSharedObject };

// What a release build looks like on each platform. The row whose server
// program is this platform's (platform::server_program_name) is used.
struct EngineLayout {
  std::string_view server_name;  // lower case
  std::string_view rpc_name;     // the RPC worker program, lower case
  std::string_view archive_file;
  std::string_view vulkan_archive;
  std::string_view cpu_archive;
  LibraryKind libraries;
  // On a file system that tells letter cases apart, a server entry matched
  // ignoring case is written under server_name, or the engine would not find it.
  bool case_sensitive_names;
};

constexpr EngineLayout kLayouts[] = {
    {"llama-server.exe", "rpc-server.exe", "llama-engine.zip.part", "llama-b13171-bin-win-vulkan-x64.zip",
     "llama-b13171-bin-win-cpu-x64.zip", LibraryKind::kDll, false},
    {"llama-server", "rpc-server", "llama-engine.tar.gz.part", "llama-b13171-bin-ubuntu-vulkan-x64.tar.gz",
     "llama-b13171-bin-ubuntu-x64.tar.gz", LibraryKind::kSharedObject, true},
};

const EngineLayout& layout() {
  static const EngineLayout& chosen = [] () -> const EngineLayout& {
    const std::string name = platform::server_program_name();
    for (const auto& row : kLayouts) {
      if (row.server_name == name) return row;
    }
    return kLayouts[1];
  }();
  return chosen;
}

bool is_library(std::string_view lower) {
  if (layout().libraries == LibraryKind::kDll) return core::ends_with(lower, ".dll");
  return core::ends_with(lower, ".so") || lower.find(".so.") != std::string_view::npos;
}

bool is_server(std::string_view lower) { return lower == layout().server_name; }

bool is_rpc_server(std::string_view lower) { return lower == layout().rpc_name; }

// The programs an install keeps: the server and the RPC worker.
bool is_program(std::string_view lower) { return is_server(lower) || is_rpc_server(lower); }

std::string errno_text(int code) { return std::generic_category().message(code); }

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// The last component of an archive name, split at "/" and "\".
std::string_view last_component(std::string_view name) {
  auto cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// A link target that stays inside the engine folder: a plain file name.
bool is_plain_file_name(std::string_view target) {
  if (target.empty() || target == "." || target == "..") return false;
  return target.find_first_of("/\\:") == std::string_view::npos;
}

struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() {
    if (a != nullptr) archive_read_free(a);
  }
};

struct FileCloser {
  std::FILE* f = nullptr;
  ~FileCloser() {
    if (f != nullptr) std::fclose(f);
  }
  // Closes now; false (errno set) when buffered data could not be written.
  bool close() {
    std::FILE* g = std::exchange(f, nullptr);
    return g == nullptr || std::fclose(g) == 0;
  }
};

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Removes the old server, libraries, variant.txt and temporary leftovers.
void clear_old_engine(const fs::path& engine_dir) {
  std::error_code ec;
  fs::directory_iterator it(engine_dir, ec);
  if (ec) return;
  std::vector<fs::path> doomed;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!core::is_valid_utf8(name)) continue;
    const std::string lower = core::ascii_lower(name);
    if (is_program(lower) || is_library(lower) || lower == "variant.txt" ||
        core::ends_with(name, kTempSuffix)) {
      doomed.push_back(entry.path());
    }
  }
  for (const auto& path : doomed) remove_quietly(path);
}

constexpr fs::perms kExecBits = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

// Copies the current entry's data into `temp`. The error is the text after
// "Copy {name} failed: ".
std::optional<std::string> copy_entry_data(archive* a, std::FILE* out) {
  std::int64_t position = 0;
  static const std::vector<char> zeros(kCopyBlock, 0);
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return std::nullopt;
    // The zip reader reports a checksum mismatch as a warning: a failure here.
    if (r != ARCHIVE_OK) return archive_text(a);
    // A sparse entry skips ahead: fill the hole.
    while (position < offset) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(offset - position, kCopyBlock));
      if (std::fwrite(zeros.data(), 1, n, out) != n) return errno_text(errno);
      position += static_cast<std::int64_t>(n);
    }
    if (size > 0 && std::fwrite(block, 1, size, out) != size) return errno_text(errno);
    position += static_cast<std::int64_t>(size);
  }
}

// Puts `temp` in place of `final_path`; the error text on failure.
std::optional<std::string> rename_into_place(const fs::path& temp, const fs::path& final_path) {
  std::error_code ec;
  fs::rename(temp, final_path, ec);
  if (!ec) return std::nullopt;
  remove_quietly(temp);
  return ec.message();
}

}  // namespace

std::string release_host() {
  std::string host = platform::env("QUILLON_RELEASE_HOST").value_or("");
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (host.empty()) return kDefaultReleaseHost;
  return host;
}

std::string normalize_engine_variant(std::string_view requested) {
  return core::ascii_lower(requested) == "cpu" ? "cpu" : "vulkan";
}

std::string engine_archive_url(std::string_view host, std::string_view variant) {
  const EngineLayout& l = layout();
  std::string url(host);
  url.append(kReleasePath).append(variant == "cpu" ? l.cpu_archive : l.vulkan_archive);
  return url;
}

fs::path rpc_server_exe_path(const fs::path& data_dir) {
  return data_dir / "engine" / std::string(layout().rpc_name);
}

fs::path engine_archive_path(const fs::path& data_dir) {
  return data_dir / "engine" / std::string(layout().archive_file);
}

Status extract_engine_zip(fs::path engine_dir, fs::path archive_path, std::string variant) {
  clear_old_engine(engine_dir);

  {
    std::FILE* probe = std::fopen(archive_path.string().c_str(), "rb");
    if (probe == nullptr) return fail("Open zip failed: " + errno_text(errno));
    std::fclose(probe);
  }
  ArchiveReader reader;
  archive* a = reader.a;
  if (a == nullptr) return fail("Invalid zip: cannot create an archive reader");
  archive_read_support_filter_gzip(a);
  archive_read_support_format_zip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, archive_path.string().c_str(), kCopyBlock) != ARCHIVE_OK) {
    return fail("Invalid zip: " + archive_text(a));
  }

  const EngineLayout& l = layout();
  std::optional<fs::path> server_path;
  std::set<std::string> written;  // names written by this install
  bool first = true;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      // The first header is where a reader finds out that the file is no
      // archive (or its directory is damaged); later ones fail on an entry.
      return fail((first ? "Invalid zip: " : "Zip entry error: ") + archive_text(a));
    }
    first = false;
    if (archive_entry_is_data_encrypted(entry) != 0) {
      return fail("Zip entry error: the entry is encrypted");
    }
    const char* raw_name = archive_entry_pathname_utf8(entry);
    if (raw_name == nullptr) raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) continue;
    const std::string_view full_name(raw_name);
    if (full_name.empty() || full_name.back() == '/' || full_name.back() == '\\') continue;
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) continue;
    const std::string name(last_component(full_name));
    if (name.empty() || !core::is_valid_utf8(name)) continue;
    const std::string lower = core::ascii_lower(name);
    const bool server = is_server(lower);
    const bool program = server || is_rpc_server(lower);
    if (!program && !is_library(lower)) continue;

    // On a file system that tells cases apart, a program matched ignoring
    // case is written under the name the engine looks for.
    const std::string target_name = program && l.case_sensitive_names ? std::string(lower) : name;
    const fs::path final_path = engine_dir / target_name;
    const fs::path temp = engine_dir / (target_name + std::string(kTempSuffix));
    remove_quietly(temp);
    const char* hardlink = archive_entry_hardlink(entry);

    if (type == AE_IFLNK) {
      const char* raw_target = archive_entry_symlink_utf8(entry);
      if (raw_target == nullptr) raw_target = archive_entry_symlink(entry);
      if (raw_target == nullptr || !is_plain_file_name(raw_target)) continue;
      std::error_code ec;
      fs::create_symlink(raw_target, temp, ec);
      if (ec) return fail("Extract " + name + " failed: " + ec.message());
      if (auto e = rename_into_place(temp, final_path)) return fail("Extract " + name + " failed: " + *e);
    } else if (hardlink != nullptr) {
      // A tar hard link carries no data: copy the earlier file it names,
      // when this install wrote it.
      const std::string source(last_component(hardlink));
      if (written.count(source) == 0) continue;
      std::error_code ec;
      fs::copy_file(engine_dir / source, temp, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        remove_quietly(temp);
        return fail("Extract " + name + " failed: " + ec.message());
      }
      if (auto e = rename_into_place(temp, final_path)) return fail("Extract " + name + " failed: " + *e);
    } else if (type == AE_IFREG) {
      FileCloser out{std::fopen(temp.string().c_str(), "wb")};
      if (out.f == nullptr) return fail("Extract " + name + " failed: " + errno_text(errno));
      // The reader hands out whole blocks: write them straight through.
      std::setvbuf(out.f, nullptr, _IONBF, 0);
      std::optional<std::string> copy_error = copy_entry_data(a, out.f);
      if (!copy_error && !out.close()) copy_error = errno_text(errno);
      if (copy_error) {
        out.close();
        remove_quietly(temp);
        return fail("Copy " + name + " failed: " + *copy_error);
      }
      if (program) {
        std::error_code ec;
        fs::permissions(temp, kExecBits, fs::perm_options::add, ec);
        if (ec) {
          remove_quietly(temp);
          return fail("Extract " + name + " failed: " + ec.message());
        }
      }
      if (auto e = rename_into_place(temp, final_path)) return fail("Extract " + name + " failed: " + *e);
    } else {
      continue;  // devices, fifos and the like
    }
    written.insert(target_name);
    if (server) server_path = final_path;
  }
  archive_read_close(a);
  remove_quietly(archive_path);

  // A server that is a link must lead to a file of this install.
  std::error_code ec;
  if (!server_path.has_value() || !fs::is_regular_file(*server_path, ec)) {
    return fail("Archive did not contain " + std::string(l.server_name));
  }
  fs::permissions(*server_path, kExecBits, fs::perm_options::add, ec);

  FileCloser out{std::fopen((engine_dir / "variant.txt").string().c_str(), "wb")};
  if (out.f == nullptr) return fail("Write variant failed: " + errno_text(errno));
  if (std::fwrite(variant.data(), 1, variant.size(), out.f) != variant.size() || !out.close()) {
    return fail("Write variant failed: " + errno_text(errno));
  }
  return ok();
}

namespace {

// Applies progress from the blocking pool to the install record. Each update
// is waited for, so updates land in order and none lands after the outcome.
class ProgressSink {
 public:
  ProgressSink(asio::any_io_executor executor, std::shared_ptr<core::AsyncLocked<InstallProgress>> install)
      : executor_(std::move(executor)), install_(std::move(install)) {}

  void total(std::uint64_t bytes) const {
    apply([bytes](InstallProgress& p) { p.bytes_total = bytes; });
  }
  void done(std::uint64_t bytes) const {
    apply([bytes](InstallProgress& p) { p.bytes_done = bytes; });
  }

 private:
  template <typename F>
  void apply(F change) const {
    auto install = install_;
    auto future = asio::co_spawn(
        executor_,
        [install, change]() -> asio::awaitable<void> {
          auto record = co_await install->lock();
          if (record->active) change(*record);
        },
        asio::use_future);
    // Bounded, so a runtime that is shutting down cannot hold the transfer.
    (void)future.wait_for(std::chrono::seconds(5));
  }

  asio::any_io_executor executor_;
  std::shared_ptr<core::AsyncLocked<InstallProgress>> install_;
};

// Steps: engine folder, request, status, archive file, body. Blocking; runs
// on the blocking pool. The byte count written on success.
Result<std::uint64_t> download_archive(const net::DownloadClient& client, const std::string& url,
                                       const fs::path& engine_dir, const fs::path& archive_path,
                                       const ProgressSink& progress) {
  std::error_code ec;
  fs::create_directories(engine_dir, ec);
  if (ec) return fail("Failed creating engine dir: " + ec.message());

  FileCloser out;
  std::optional<std::string> failure;
  bool head_seen = false;
  std::uint64_t count = 0;
  auto last_publish = Clock::now();

  net::DownloadCallbacks callbacks;
  callbacks.on_response = [&](const net::ResponseHead& head) {
    head_seen = true;
    const long status = head.status;
    if (status < 200 || status > 299) {
      failure = "HTTP " + std::to_string(status) + " " +
                net::standard_reason_phrase(static_cast<unsigned>(status)) + " downloading llama.cpp engine";
      return false;
    }
    progress.total(head.content_length.value_or(0));
    out.f = std::fopen(archive_path.string().c_str(), "wb");
    if (out.f == nullptr) {
      failure = "Create zip failed: " + errno_text(errno);
      return false;
    }
    return true;
  };
  callbacks.on_data = [&](std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), out.f) != bytes.size()) {
      failure = "Write zip error: " + errno_text(errno);
      return false;
    }
    count += bytes.size();
    if (Clock::now() - last_publish >= kProgressInterval) {
      progress.done(count);
      last_publish = Clock::now();
    }
    return true;
  };

  auto outcome = client.get(net::DownloadRequest{url, std::nullopt}, callbacks);
  if (!out.close() && !failure) failure = "Write zip error: " + errno_text(errno);
  if (failure) return fail(*failure);
  if (!outcome.has_value()) {
    return fail((head_seen ? "Stream read error: " : "Download request failed: ") + outcome.error().message);
  }
  return count;
}

asio::awaitable<Status> install_steps(std::shared_ptr<EngineManager> engine, const std::string& variant,
                                      const std::string& url) {
  co_await engine_stop(*engine);
  if (!engine->download_client) co_return fail("Download request failed: no download client");

  const fs::path engine_dir = engine->data_dir / "engine";
  const fs::path archive_path = engine_archive_path(engine->data_dir);
  ProgressSink progress(co_await asio::this_coro::executor, engine->install);
  std::shared_ptr<net::DownloadClient> client = engine->download_client;

  // The jobs are named locals: g++ 12 destroys the captures of a lambda
  // temporary inside a co_await expression twice.
  auto download_job = [client, url, engine_dir, archive_path, progress]() -> Result<std::uint64_t> {
    try {
      return download_archive(*client, url, engine_dir, archive_path, progress);
    } catch (...) {
      return fail("Stream read error: " + exception_text(std::current_exception()));
    }
  };
  Result<std::uint64_t> downloaded = co_await core::run_blocking(std::move(download_job));
  if (!downloaded.has_value()) co_return downloaded.error();

  {
    auto install = co_await engine->install->lock();
    install->bytes_done = downloaded.value();
    install->message = std::string(platform::platform_texts().extracting_message);
  }

  auto extract_job = [engine_dir, archive_path, variant]() -> Status {
    try {
      return extract_engine_zip(engine_dir, archive_path, variant);
    } catch (...) {
      return fail("Join extract error: " + exception_text(std::current_exception()));
    }
  };
  Status extracted = co_await core::run_blocking(std::move(extract_job));
  co_return extracted;
}

}  // namespace

asio::awaitable<void> run_engine_install(std::shared_ptr<EngineManager> engine, std::string requested_variant) {
  const std::string variant = normalize_engine_variant(requested_variant);
  const std::string url = engine_archive_url(release_host(), variant);
  {
    auto install = co_await engine->install->lock();
    if (install->active) co_return;  // the running install goes on
    *install = InstallProgress{true, variant,
                               "Downloading llama.cpp " + std::string(kRelease) + " (" + variant + ")...", 0,
                               0, std::nullopt};
  }

  std::optional<Status> outcome;
  try {
    outcome = co_await install_steps(engine, variant, url);
  } catch (...) {
    // The guard must not outlive the install.
    outcome = fail("Install failed: " + exception_text(std::current_exception()));
  }

  auto install = co_await engine->install->lock();
  install->active = false;
  if (outcome->has_value()) {
    install->message = "Installed llama.cpp " + std::string(kRelease) + " (" + variant + ")";
    install->error.reset();
    auto last_error = co_await engine->last_error->lock();
    last_error->reset();
  } else {
    const std::string& text = outcome->error().message;
    install->message = "Install failed";
    install->error = text;
    auto last_error = co_await engine->last_error->lock();
    *last_error = text;
  }
}

void spawn_engine_install(asio::any_io_executor executor, std::shared_ptr<EngineManager> engine,
                          std::string requested_variant) {
  asio::co_spawn(executor, run_engine_install(std::move(engine), std::move(requested_variant)),
                 [](std::exception_ptr error) {
                   if (error) std::fprintf(stderr, "engine install: %s\n", exception_text(error).c_str());
                 });
}

}  // namespace quillon::engine
