/*
 * Wraps one loaded DLL: open() turns the path into an absolute one and stores the module handle as
 * a void pointer, and symbol() looks exports up through it. A null handle means nothing is owned,
 * which is how a move leaves its source, so each handle is freed once. Failures come back as
 * results carrying the system's message.
 */
#include "platform/shared_library.h"

#include <windows.h>

#include <utility>

#include "platform/system.h"
#include "platform/win_text.h"

namespace quillon::platform {

Result<SharedLibrary> SharedLibrary::open(const fs::path& file) {
  const fs::path path = file.is_absolute() ? file : fs::absolute(file);
  // The library's own folder first for its dependencies; no search for the
  // library itself (the path is absolute).
  HMODULE handle = ::LoadLibraryExW(path.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (handle == nullptr) return fail(path_to_text(path) + ": " + win_error_text(::GetLastError()));
  return SharedLibrary(reinterpret_cast<void*>(handle));
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

// The address points into the loaded module, so it is usable only while the library stays loaded.
Result<void*> SharedLibrary::symbol(const char* name) const {
  FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle_), name);
  if (address == nullptr) return fail(std::string(name) + ": " + win_error_text(::GetLastError()));
  return reinterpret_cast<void*>(address);
}

std::string shared_library_file_name(std::string_view name) { return std::string(name) + ".dll"; }

Result<fs::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail("cannot read the program's file name: " + win_error_text(::GetLastError()));
    // A path that does not fit is cut and n equals the buffer size, so only a smaller n is a whole
    // path. Otherwise the buffer doubles, 260 to 520 units and so on, and the call is repeated.
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace quillon::platform
