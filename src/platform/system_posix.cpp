#include "platform/system.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>

#include "core/text.h"
#include "platform/child_process.h"

namespace quillon::platform {

namespace {

// The value of a variable that is set and not empty.
std::optional<std::string> non_empty_env(const char* name) {
  auto value = env(name);
  if (value.has_value() && value->empty()) return std::nullopt;
  return value;
}

// Creates each missing folder of `path` with mode 0700 (under the umask).
// Failures are ignored.
void create_private_folders(const fs::path& path) {
  fs::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

// Fills `out` from the kernel's generator; false when it cannot be used.
bool fill_from_getrandom(void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(bytes + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The same source through the device file, for kernels without getrandom.
bool fill_from_urandom(void* out, std::size_t size) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  bool good = true;
  while (done < size) {
    ssize_t n = ::read(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      good = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return good;
}

}  // namespace

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_env(const char* name, const std::optional<std::string>& value) {
  if (value.has_value()) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<FileFacts> file_facts(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileFacts{static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

fs::path data_parent_dir() {
  // Set, even to the empty text, wins: the data folder then becomes relative
  // to the current folder, as on the system this program first ran on.
  if (auto local = env("LOCALAPPDATA")) return fs::path(*local);
  if (auto xdg = non_empty_env("XDG_DATA_HOME")) return fs::path(*xdg);
  // A new account may not have the folder yet; the temporary folder is no
  // place for models, which the system wipes from there.
  if (auto home = non_empty_env("HOME")) {
    fs::path share = fs::path(*home) / ".local" / "share";
    create_private_folders(share);
    return share;
  }
  return temp_dir();
}

fs::path temp_dir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec || dir.empty()) return fs::path("/tmp");
  return dir;
}

unsigned logical_processor_count() {
  long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (count <= 0) return 0;
  return static_cast<unsigned>(count);
}

std::uint64_t total_physical_memory_bytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  return static_cast<std::uint64_t>(info.totalram) * unit;
}

std::uint32_t secure_random_u32() {
  std::uint32_t value = 0;
  if (fill_from_getrandom(&value, sizeof value)) return value;
  if (fill_from_urandom(&value, sizeof value)) return value;
  // Last resort; libstdc++ reads the hardware generator or /dev/urandom.
  // Its failure is an exception, which must not leave this module.
  try {
    std::random_device device;
    return static_cast<std::uint32_t>(device());
  } catch (...) {
    std::abort();  // no secure source at all: drawing a token is impossible
  }
}

std::string path_to_text(const fs::path& path) { return core::utf8_lossy(path.native()); }

std::optional<std::string> path_text_if_valid(const fs::path& path) {
  if (!core::is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

fs::path path_from_text(std::string_view text) { return fs::path(std::string(text)); }

bool is_reserved_file_name(std::string_view) { return false; }

bool tls_uses_system_store() { return false; }

std::string server_program_name() { return "llama-server"; }

Status open_folder(const fs::path& folder) { return open_in_desktop(folder.native()); }

Status open_in_desktop(const std::string& target) {
  // The file manager (or browser) talks to nobody: its standard streams go to the null
  // device. It gets a process group of its own, so a Ctrl+C meant for us
  // does not reach it, and it is reaped in the background when it ends.
  SpawnOptions options;
  options.program = "xdg-open";
  options.args = {target};
  options.null_stdin = true;
  options.own_process_group = true;
  options.kill_on_drop = false;
  auto child = ChildProcess::spawn(options);
  if (!child.has_value()) return fail("Failed starting xdg-open: " + child.error().message);
  child->detach();
  return ok();
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

void ensure_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself, the ones below it being open.
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) return;
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

void ignore_broken_pipe_signal() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace quillon::platform
