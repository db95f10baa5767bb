#include "platform/system.h"

#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <cwchar>
#include <thread>

#include "platform/child_process.h"
#include "platform/win_text.h"

namespace quillon::platform {

std::optional<std::string> env(const char* name) {
  // The process's own block (the narrow C copy is in the ANSI code page, and
  // the C library cannot hold an empty value, which counts as set).
  const std::wstring wide_name = widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);  // the size needed, terminator included
  }
}

void set_env(const char* name, const std::optional<std::string>& value) {
  // Both the process's block (read by env(), inherited by children) and the
  // C library's copy (read by libraries); the latter drops an empty value.
  const std::wstring wide_name = widen(name);
  const std::wstring wide_value = value.has_value() ? widen(*value) : std::wstring();
  ::_wputenv_s(wide_name.c_str(), wide_value.c_str());
  ::SetEnvironmentVariableW(wide_name.c_str(), value.has_value() ? wide_value.c_str() : nullptr);
}

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

fs::path data_parent_dir() {
  if (auto local = env("LOCALAPPDATA")) return path_from_text(*local);
  return temp_dir();
}

fs::path temp_dir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec || dir.empty()) return fs::path(L"C:\\Windows\\Temp");
  return dir;
}

unsigned logical_processor_count() {
  const DWORD count = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (count != 0) return static_cast<unsigned>(count);
  return std::thread::hardware_concurrency();
}

std::uint64_t total_physical_memory_bytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
}

std::uint32_t secure_random_u32() {
  std::uint32_t value = 0;
  const NTSTATUS rc = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&value), sizeof value,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (rc != 0) std::abort();  // no secure source at all: drawing a token is impossible
  return value;
}

std::string path_to_text(const fs::path& path) { return narrow(path.native()); }

std::optional<std::string> path_text_if_valid(const fs::path& path) {
  const std::wstring& wide = path.native();
  if (wide.empty()) return std::string();
  const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  return narrow(wide);
}

fs::path path_from_text(std::string_view text) { return fs::path(widen(text)); }

bool is_reserved_file_name(std::string_view name) {
  // The part before the first dot, without trailing spaces, decides.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  std::string word;
  for (char c : base) word += upper(c);
  if (word == "CON" || word == "PRN" || word == "AUX" || word == "NUL") return true;
  return word.size() == 4 && (word.compare(0, 3, "COM") == 0 || word.compare(0, 3, "LPT") == 0) &&
         word[3] >= '1' && word[3] <= '9';
}

bool tls_uses_system_store() { return true; }

std::string server_program_name() { return "llama-server.exe"; }

Status open_folder(const fs::path& folder) { return open_in_desktop(path_to_text(folder)); }

Status open_in_desktop(const std::string& target) {
  // explorer opens a folder, or a URL in the default browser; it returns at
  // once and keeps no tie to us; nothing ends it with us. Started from the
  // Windows folder by its full name: a bare name is looked up in the current
  // folder first, where any file of that name would be run instead.
  wchar_t windows[MAX_PATH];
  const UINT length = ::GetWindowsDirectoryW(windows, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return fail("Failed starting explorer: " + win_error_text(::GetLastError()));
  SpawnOptions options;
  options.program = fs::path(std::wstring(windows, length)) / L"explorer.exe";
  options.args = {target};
  options.null_stdin = true;
  options.kill_on_drop = false;
  auto child = ChildProcess::spawn(options);
  if (!child.has_value()) return fail("Failed starting explorer: " + child.error().message);
  child->detach();
  return ok();
}

std::optional<FileFacts> file_facts(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
  ULARGE_INTEGER size{};
  size.LowPart = data.nFileSizeLow;
  size.HighPart = data.nFileSizeHigh;
  ULARGE_INTEGER ticks{};  // 100 ns since 1601
  ticks.LowPart = data.ftLastWriteTime.dwLowDateTime;
  ticks.HighPart = data.ftLastWriteTime.dwHighDateTime;
  constexpr std::int64_t kTicksTo1970 = 116444736000000000LL;
  return FileFacts{size.QuadPart, (static_cast<std::int64_t>(ticks.QuadPart) - kTicksTo1970) * 100};
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> out;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
  }
  for (int i = 0; i < count; ++i) out.push_back(narrow_keeping_surrogates(wide[i]));
  ::LocalFree(wide);
  return out;
}

void ensure_standard_streams() {
  // The program's texts are UTF-8; a console shows them as such.
  ::SetConsoleOutputCP(CP_UTF8);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::_get_osfhandle(fd) >= 0) continue;
    const int null_fd = ::_wopen(L"NUL", _O_RDWR | _O_BINARY);
    if (null_fd < 0) break;
    if (null_fd != fd) {
      ::_dup2(null_fd, fd);
      ::_close(null_fd);
    }
  }
  // What the program writes goes out byte for byte: in the C library's
  // default text mode every "\n" would become "\r\n".
  for (int fd = 1; fd <= 2; ++fd) {
    if (::_get_osfhandle(fd) >= 0) ::_setmode(fd, _O_BINARY);
  }
}

// Windows has no SIGPIPE: a write to a closed pipe or socket is an error.
void ignore_broken_pipe_signal() {}

}  // namespace quillon::platform
