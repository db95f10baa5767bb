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
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "core/async.h"
#include "core/blocking.h"
#include "core/json.h"
#include "core/sha256.h"
#include "core/text.h"
#include "engine/engine.h"
#include "net/http_client.h"
#include "platform/file_io.h"
#include "platform/platform_texts.h"
#include "platform/system.h"

namespace quillon::engine {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRelease = "b13171";
constexpr std::string_view kReleasePath = "/ggml-org/llama.cpp/releases/download/b13171/";
constexpr std::chrono::milliseconds kProgressInterval{150};
// Files of an interrupted install by an earlier version carried this ending;
// the next install removes such leftovers.
constexpr std::string_view kTempSuffix = ".installing";
constexpr std::size_t kCopyBlock = 1 << 20;
constexpr std::string_view kReleaseRepo = "ggml-org/llama.cpp";

// A new engine is unpacked into data_dir/engine-staging and, once whole,
// swapped into data_dir/engine; the old engine's files wait in
// data_dir/engine-old until the swap is done. Markers in the staging folder
// tell how far a swap got, so one cut short by a kill is finished later:
//   .ready   the new engine is whole; old files may be moving aside;
//   .moving  the old files are all aside; new files may be moving in.
constexpr std::string_view kStagingDir = "engine-staging";
constexpr std::string_view kOldDir = "engine-old";
constexpr std::string_view kReadyMarker = ".ready";
constexpr std::string_view kMovingMarker = ".moving";

// Bounds on what an archive may unpack to, so a hostile one cannot fill the disk.
constexpr std::uint64_t kMaxEntryBytes = std::uint64_t{1} << 30;
constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{2} << 30;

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

// A shared object: "*.so", or "*.so." followed by a version of digits and
// dots ("libggml.so.0.23.0"); "notes.so.bak" is not one.
bool is_shared_object(std::string_view lower) {
  if (core::ends_with(lower, ".so")) return true;
  for (auto at = lower.find(".so."); at != std::string_view::npos; at = lower.find(".so.", at + 1)) {
    const std::string_view version = lower.substr(at + 4);
    if (!version.empty() &&
        version.find_first_not_of("0123456789.") == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool is_library(std::string_view lower) {
  if (layout().libraries == LibraryKind::kDll) return core::ends_with(lower, ".dll");
  return is_shared_object(lower);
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

// An open file handed to the archive reader with reads and seeks: the zip
// reader needs to seek to read the central directory (which alone holds the
// entries' link types). The file is opened by the caller through the
// platform, so its path reaches the system in the system's own form.
struct ArchiveInput {
  std::FILE* f = nullptr;
  std::vector<char> block = std::vector<char>(kCopyBlock);

  static la_ssize_t read(archive* a, void* self, const void** buffer) {
    auto* in = static_cast<ArchiveInput*>(self);
    const std::size_t n = std::fread(in->block.data(), 1, in->block.size(), in->f);
    if (n == 0 && std::ferror(in->f) != 0) {
      archive_set_error(a, errno, "read failed");
      return -1;
    }
    *buffer = in->block.data();
    return static_cast<la_ssize_t>(n);
  }
  static la_int64_t seek(archive*, void* self, la_int64_t offset, int whence) {
    auto* in = static_cast<ArchiveInput*>(self);
    if (platform::seek_file(in->f, offset, whence) != 0) return ARCHIVE_FATAL;
    return platform::tell_file(in->f);
  }
  static la_int64_t skip(archive*, void* self, la_int64_t request) {
    auto* in = static_cast<ArchiveInput*>(self);
    if (platform::seek_file(in->f, request, SEEK_CUR) != 0) return 0;
    return request;
  }

  int open(archive* a) {
    archive_read_set_callback_data(a, this);
    archive_read_set_read_callback(a, &ArchiveInput::read);
    archive_read_set_seek_callback(a, &ArchiveInput::seek);
    archive_read_set_skip_callback(a, &ArchiveInput::skip);
    return archive_read_open1(a);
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

// The files of an installed engine: the programs, the libraries, variant.txt.
bool is_engine_file(const std::string& name) {
  if (!core::is_valid_utf8(name)) return false;
  const std::string lower = core::ascii_lower(name);
  return is_program(lower) || is_library(lower) || lower == "variant.txt";
}

// The names of the entries of `dir` (not recursive) that `keep` accepts; none
// when it cannot be listed.
template <typename Keep>
std::vector<std::string> entry_names(const fs::path& dir, Keep keep) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  for (const auto& entry : it) {
    // Names that are not text are no engine files and are left alone.
    std::optional<std::string> name = platform::path_text_if_valid(entry.path().filename());
    if (name.has_value() && keep(*name)) names.push_back(std::move(*name));
  }
  return names;
}

void remove_all_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Renames from/name to to/name for each name; the first failure names its file.
Status rename_each(const fs::path& from, const fs::path& to, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::error_code ec;
    fs::rename(from / platform::path_from_text(name), to / platform::path_from_text(name), ec);
    if (ec) return fail(name + ": " + ec.message());
  }
  return ok();
}

// One swap of engine files at a time within the program.
std::mutex& swap_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool swap_pending(const fs::path& staging) {
  return exists_quietly(staging / kReadyMarker) || exists_quietly(staging / kMovingMarker);
}

// Moves a whole staged engine into the engine folder, as far as the markers
// say it has not got yet. Blocking; the caller holds swap_mutex(). Called
// again after a kill at any point, it finishes the same swap, so a restart
// finds either the old engine or the new one, whole.
Status finish_swap_locked(const fs::path& data_dir) {
  const fs::path staging = data_dir / kStagingDir;
  const fs::path engine_dir = data_dir / "engine";
  const fs::path old_dir = data_dir / kOldDir;
  auto replacing_failed = [](const std::string& e) { return fail("Replacing the engine failed: " + e); };
  std::error_code ec;
  if (exists_quietly(staging / kReadyMarker)) {
    fs::create_directories(engine_dir, ec);
    if (!ec) fs::create_directories(old_dir, ec);
    Status aside = ec ? fail(ec.message()) : rename_each(engine_dir, old_dir, entry_names(engine_dir, is_engine_file));
    if (aside.has_value()) {
      fs::rename(staging / kReadyMarker, staging / kMovingMarker, ec);
      if (ec) aside = fail(ec.message());
    }
    if (!aside.has_value()) {
      // Nothing new has moved in yet: put the old engine back as it was.
      (void)rename_each(old_dir, engine_dir, entry_names(old_dir, [](const std::string&) { return true; }));
      remove_all_quietly(staging);
      remove_all_quietly(old_dir);
      return replacing_failed(aside.error().message);
    }
  }
  if (exists_quietly(staging / kMovingMarker)) {
    const std::string moving(kMovingMarker);
    Status in = rename_each(staging, engine_dir,
                            entry_names(staging, [&](const std::string& name) { return name != moving; }));
    // The markers stay: the next status query or install tries again.
    if (!in.has_value()) return replacing_failed(in.error().message);
    remove_all_quietly(old_dir);
    remove_all_quietly(staging);
  }
  return ok();
}

// Finishes a swap cut short, then removes what an interrupted install left:
// a staging folder that never became whole, the old files of a finished
// swap, and temporary files of earlier versions.
void clear_install_leftovers(const fs::path& data_dir) {
  std::lock_guard guard(swap_mutex());
  const fs::path staging = data_dir / kStagingDir;
  if (swap_pending(staging) && !finish_swap_locked(data_dir).has_value()) return;
  remove_all_quietly(staging);
  remove_all_quietly(data_dir / kOldDir);
  const fs::path engine_dir = data_dir / "engine";
  for (const auto& name :
       entry_names(engine_dir, [](const std::string& n) { return core::ends_with(n, kTempSuffix); })) {
    remove_quietly(engine_dir / platform::path_from_text(name));
  }
}

constexpr fs::perms kExecBits = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

// What an archive has unpacked so far, against the bounds.
struct UnpackBudget {
  std::uint64_t declared = 0;  // the entries' announced sizes, all entries
  std::uint64_t written = 0;   // bytes written, holes filled included
};

std::string too_large_total() { return "Archive too large: its files add up to more than 2 GiB"; }
std::string too_large_entry(const std::string& name) {
  return "Archive too large: " + name + " is larger than 1 GiB";
}

// Copies the current entry's data into `out`. The whole failure text.
std::optional<std::string> copy_entry_data(archive* a, std::FILE* out, const std::string& name,
                                           UnpackBudget& budget) {
  std::uint64_t position = 0;
  static const std::vector<char> zeros(kCopyBlock, 0);
  auto copy_failed = [&](const std::string& e) { return "Copy " + name + " failed: " + e; };
  auto account = [&](std::uint64_t n) -> std::optional<std::string> {
    position += n;
    budget.written += n;
    if (position > kMaxEntryBytes) return too_large_entry(name);
    if (budget.written > kMaxArchiveBytes) return too_large_total();
    return std::nullopt;
  };
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return std::nullopt;
    // The zip reader reports a checksum mismatch as a warning: a failure here.
    if (r != ARCHIVE_OK) return copy_failed(archive_text(a));
    // A sparse entry skips ahead: fill the hole, within the bounds.
    const auto target = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0));
    while (position < target) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(target - position, kCopyBlock));
      if (auto e = account(n)) return e;
      if (std::fwrite(zeros.data(), 1, n, out) != n) return copy_failed(errno_text(errno));
    }
    if (auto e = account(size)) return e;
    if (size > 0 && std::fwrite(block, 1, size, out) != size) return copy_failed(errno_text(errno));
  }
}

// Removes the staging folder when an extraction ends without handing it over.
struct StagingGuard {
  fs::path dir;
  bool handed_over = false;
  ~StagingGuard() {
    if (!handed_over) remove_all_quietly(dir);
  }
};

}  // namespace

std::string release_host() {
  std::string host = platform::env("QUILLON_RELEASE_HOST").value_or("");
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (host.empty()) return kDefaultReleaseHost;
  return host;
}

std::string release_api() {
  std::string api = platform::env("QUILLON_RELEASE_API").value_or("");
  while (!api.empty() && api.back() == '/') api.pop_back();
  if (api.empty()) return kDefaultReleaseApi;
  return api;
}

std::string release_digest_url(std::string_view api) {
  std::string url(api);
  url.append("/repos/").append(kReleaseRepo).append("/releases/tags/").append(kRelease);
  return url;
}

std::string engine_archive_name(std::string_view variant) {
  const EngineLayout& l = layout();
  return std::string(variant == "cpu" ? l.cpu_archive : l.vulkan_archive);
}

std::string normalize_engine_variant(std::string_view requested) {
  return core::ascii_lower(requested) == "cpu" ? "cpu" : "vulkan";
}

std::string engine_archive_url(std::string_view host, std::string_view variant) {
  std::string url(host);
  url.append(kReleasePath).append(engine_archive_name(variant));
  return url;
}

fs::path rpc_server_exe_path(const fs::path& data_dir) {
  return data_dir / "engine" / std::string(layout().rpc_name);
}

fs::path engine_archive_path(const fs::path& data_dir) {
  return data_dir / "engine" / std::string(layout().archive_file);
}

Status extract_engine_zip(fs::path engine_dir, fs::path archive_path, std::string variant) {
  const fs::path data_dir = engine_dir.parent_path();
  clear_install_leftovers(data_dir);
  StagingGuard staging{data_dir / kStagingDir};
  {
    std::error_code ec;
    fs::create_directories(staging.dir, ec);
    if (ec) return fail("Failed creating staging dir: " + ec.message());
  }

  // Opened here (by its path in the system's own form) and read by the
  // archive library through the stream.
  FileCloser input{platform::open_file(archive_path, "rb")};
  if (input.f == nullptr) return fail("Open zip failed: " + errno_text(errno));
  ArchiveInput source{input.f};
  ArchiveReader reader;
  archive* a = reader.a;
  if (a == nullptr) return fail("Invalid zip: cannot create an archive reader");
  archive_read_support_filter_gzip(a);
  archive_read_support_format_zip(a);
  archive_read_support_format_tar(a);
  if (source.open(a) != ARCHIVE_OK) {
    return fail("Invalid zip: " + archive_text(a));
  }

  const EngineLayout& l = layout();
  std::set<std::string> written;  // names written by this install
  // Whether the server was among them: where letter cases are not told apart
  // it keeps the archive's spelling, so its name alone does not say.
  bool server_written = false;
  UnpackBudget budget;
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
    // Every entry counts against the bounds, also those that are skipped.
    if (archive_entry_size_is_set(entry) != 0) {
      const auto size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
      if (size > kMaxEntryBytes) return fail(too_large_entry(std::string(last_component(full_name))));
      budget.declared += size;
      if (budget.declared > kMaxArchiveBytes) return fail(too_large_total());
    }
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
    const std::string target_name = program && l.case_sensitive_names ? lower : name;
    const fs::path target = staging.dir / platform::path_from_text(target_name);
    remove_quietly(target);  // a later entry of the same name wins
    const char* hardlink = archive_entry_hardlink(entry);

    if (type == AE_IFLNK) {
      const char* raw_target = archive_entry_symlink_utf8(entry);
      if (raw_target == nullptr) raw_target = archive_entry_symlink(entry);
      if (raw_target == nullptr || !is_plain_file_name(raw_target)) continue;
      std::error_code ec;
      fs::create_symlink(platform::path_from_text(raw_target), target, ec);
      if (ec) return fail("Extract " + name + " failed: " + ec.message());
    } else if (hardlink != nullptr) {
      // A tar hard link carries no data: copy the earlier file it names,
      // when this install wrote it.
      const std::string source(last_component(hardlink));
      if (written.count(source) == 0) continue;
      std::error_code ec;
      fs::copy_file(staging.dir / platform::path_from_text(source), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail("Extract " + name + " failed: " + ec.message());
    } else if (type == AE_IFREG) {
      FileCloser out{platform::open_file(target, "wb")};
      if (out.f == nullptr) return fail("Extract " + name + " failed: " + errno_text(errno));
      // The reader hands out whole blocks: write them straight through.
      std::setvbuf(out.f, nullptr, _IONBF, 0);
      if (auto e = copy_entry_data(a, out.f, name, budget)) return fail(*e);
      if (!out.close()) return fail("Copy " + name + " failed: " + errno_text(errno));
      if (program) {
        std::error_code ec;
        fs::permissions(target, kExecBits, fs::perm_options::add, ec);
        if (ec) return fail("Extract " + name + " failed: " + ec.message());
      }
    } else {
      continue;  // devices, fifos and the like
    }
    written.insert(target_name);
    if (server) server_written = true;
  }
  archive_read_close(a);
  input.close();  // an open file cannot be removed on Windows
  remove_quietly(archive_path);

  // A server that is a link must lead to a file of this install.
  const fs::path server_path = staging.dir / std::string(l.server_name);
  std::error_code ec;
  if (!server_written || !fs::is_regular_file(server_path, ec)) {
    return fail("Archive did not contain " + std::string(l.server_name));
  }
  fs::permissions(server_path, kExecBits, fs::perm_options::add, ec);

  {
    FileCloser out{platform::open_file(staging.dir / "variant.txt", "wb")};
    if (out.f == nullptr) return fail("Write variant failed: " + errno_text(errno));
    if (std::fwrite(variant.data(), 1, variant.size(), out.f) != variant.size() || !out.close()) {
      return fail("Write variant failed: " + errno_text(errno));
    }
  }

  // The new engine is whole: from here on a swap cut short is finished later.
  std::lock_guard guard(swap_mutex());
  {
    FileCloser marker{platform::open_file(staging.dir / kReadyMarker, "wb")};
    if (marker.f == nullptr || !marker.close()) {
      return fail("Replacing the engine failed: " + errno_text(errno));
    }
  }
  staging.handed_over = true;
  return finish_swap_locked(data_dir);
}

bool finish_interrupted_install(const fs::path& data_dir) {
  const fs::path staging = data_dir / kStagingDir;
  if (!swap_pending(staging)) return true;
  std::lock_guard guard(swap_mutex());
  return !swap_pending(staging) || finish_swap_locked(data_dir).has_value();
}

namespace {

// Applies progress from the blocking pool to the install record. Each update
// is waited for, so updates land in order and none lands after the outcome.
class ProgressSink {
 public:
  ProgressSink(asio::any_io_executor executor, std::shared_ptr<core::AsyncLocked<InstallProgress>> install,
               std::uint64_t attempt)
      : executor_(std::move(executor)), install_(std::move(install)), attempt_(attempt) {}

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
    const std::uint64_t attempt = attempt_;
    auto future = asio::co_spawn(
        executor_,
        [install, change, attempt]() -> asio::awaitable<void> {
          auto record = co_await install->lock();
          // An update that comes late never lands in a newer install's record.
          if (record->active && record->attempt == attempt) change(*record);
        },
        asio::use_future);
    // Bounded, so a runtime that is shutting down cannot hold the transfer.
    (void)future.wait_for(std::chrono::seconds(5));
  }

  asio::any_io_executor executor_;
  std::shared_ptr<core::AsyncLocked<InstallProgress>> install_;
  std::uint64_t attempt_;
};

struct Downloaded {
  std::uint64_t bytes = 0;
  std::string sha256;  // of the bytes written, lower-case hex
};

// Steps: engine folder, request, status, archive file, body. Blocking; runs
// on the blocking pool.
Result<Downloaded> download_archive(const net::DownloadClient& client, const std::string& url,
                                       const fs::path& engine_dir, const fs::path& archive_path,
                                       const ProgressSink& progress) {
  std::error_code ec;
  fs::create_directories(engine_dir, ec);
  if (ec) return fail("Failed creating engine dir: " + ec.message());

  FileCloser out;
  std::optional<std::string> failure;
  bool head_seen = false;
  std::uint64_t count = 0;
  core::Sha256 hash;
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
    out.f = platform::open_file(archive_path, "wb");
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
    hash.update(bytes);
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
  return Downloaded{count, hash.hex_digest()};
}

// The SHA-256 that the release host publishes for `asset`: the releases API's
// record of the tag lists each asset with "digest": "sha256:<hex>".
// Blocking. The error is the reason, fit to follow "could not be verified: ".
Result<std::string> fetch_release_digest(const net::DownloadClient& client, const std::string& url,
                                         const std::string& asset) {
  constexpr std::size_t kRecordLimit = 8 << 20;
  std::string body;
  std::optional<std::string> failure;
  net::DownloadCallbacks callbacks;
  callbacks.on_response = [&](const net::ResponseHead& head) {
    if (head.status != 200) {
      failure = "HTTP " + std::to_string(head.status) + " " +
                net::standard_reason_phrase(static_cast<unsigned>(head.status)) + " from " + url;
      return false;
    }
    return true;
  };
  callbacks.on_data = [&](std::string_view bytes) {
    if (body.size() + bytes.size() > kRecordLimit) {
      failure = "the release record from " + url + " is larger than 8 MiB";
      return false;
    }
    body.append(bytes);
    return true;
  };
  auto outcome = client.get(net::DownloadRequest{url, std::nullopt}, callbacks);
  if (failure) return fail(*failure);
  if (!outcome.has_value()) return fail(outcome.error().message);

  const core::Json record = core::Json::parse(body, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return fail("the release record from " + url + " is not JSON");
  const auto assets = record.find("assets");
  if (assets == record.end() || !assets->is_array()) return fail("the release record lists no assets");
  for (const auto& item : *assets) {
    if (!item.is_object()) continue;
    const auto name = item.find("name");
    if (name == item.end() || !name->is_string() || name->get<std::string>() != asset) continue;
    const auto digest = item.find("digest");
    if (digest == item.end() || !digest->is_string()) return fail("the release gives no digest for " + asset);
    const std::string text = digest->get<std::string>();
    constexpr std::string_view kPrefix = "sha256:";
    if (text.rfind(kPrefix, 0) != 0 || !core::is_sha256_hex(text.substr(kPrefix.size()))) {
      return fail("the release gives no sha256 digest for " + asset + " (\"" + text + "\")");
    }
    return core::ascii_lower(text.substr(kPrefix.size()));
  }
  return fail("the release lists no asset named " + asset);
}

asio::awaitable<Status> install_steps(std::shared_ptr<EngineManager> engine, const std::string& variant,
                                      const std::string& url, std::uint64_t attempt) {
  co_await engine_stop(*engine);
  if (!engine->download_client) co_return fail("Download request failed: no download client");

  const fs::path data_dir = engine->data_dir;
  const fs::path engine_dir = data_dir / "engine";
  const fs::path archive_path = engine_archive_path(data_dir);
  const std::string digest_url = release_digest_url(release_api());
  const std::string asset = engine_archive_name(variant);
  ProgressSink progress(co_await asio::this_coro::executor, engine->install, attempt);
  std::shared_ptr<net::DownloadClient> client = engine->download_client;

  // The jobs are named locals: g++ 12 destroys the captures of a lambda
  // temporary inside a co_await expression twice.
  auto download_job = [client, url, data_dir, engine_dir, archive_path, progress]() -> Result<Downloaded> {
    try {
      clear_install_leftovers(data_dir);
      return download_archive(*client, url, engine_dir, archive_path, progress);
    } catch (...) {
      return fail("Stream read error: " + exception_text(std::current_exception()));
    }
  };
  Result<Downloaded> downloaded = co_await core::run_blocking(std::move(download_job));
  if (!downloaded.has_value()) co_return downloaded.error();

  // Code fetched from the internet runs only when its digest is the one the
  // release host publishes.
  auto digest_job = [client, digest_url, asset]() -> Result<std::string> {
    try {
      return fetch_release_digest(*client, digest_url, asset);
    } catch (...) {
      return fail(exception_text(std::current_exception()));
    }
  };
  Result<std::string> expected = co_await core::run_blocking(std::move(digest_job));
  if (!expected.has_value()) co_return fail("Engine archive could not be verified: " + expected.error().message);
  if (expected.value() != downloaded.value().sha256) {
    remove_quietly(archive_path);
    co_return fail("Engine archive failed verification: expected sha256 " + expected.value() + ", got " +
                   downloaded.value().sha256);
  }

  {
    auto install = co_await engine->install->lock();
    install->bytes_done = downloaded.value().bytes;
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
  std::uint64_t attempt = 0;
  {
    auto install = co_await engine->install->lock();
    if (install->active) co_return;  // the running install goes on
    attempt = install->attempt + 1;
    *install = InstallProgress{true, variant,
                               "Downloading llama.cpp " + std::string(kRelease) + " (" + variant + ")...", 0,
                               0, std::nullopt, attempt};
  }

  std::optional<Status> outcome;
  try {
    outcome = co_await install_steps(engine, variant, url, attempt);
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
