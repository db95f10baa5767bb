#pragma once
// Code loaded at run time: a shared library opened by its path, its symbols,
// and the program's own file (to find libraries installed beside it). One
// implementation file per platform (shared_library_posix.cpp here).

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quillon::platform {

namespace fs = std::filesystem;

// An open shared library; closed when the object goes. Move-only. Loading
// and lookups are thread-safe; what the library's code may do is its own
// contract.
class SharedLibrary {
 public:
  // Opens the library at exactly `file` (never searched for along the
  // library search path) and binds all its symbols now, so that a library
  // with unresolvable references fails here rather than later. The error is
  // the system loader's own text (which names the file and the cause).
  static Result<SharedLibrary> open(const fs::path& file);

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // The address of the exported symbol `name`; the error is the loader's
  // text when the library does not export it.
  Result<void*> symbol(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// The file name a shared library called `name` has on this platform
// ("lib<name>.so" here).
std::string shared_library_file_name(std::string_view name);

// The running program's own file, links resolved (/proc/self/exe here). The
// error says why it cannot be read.
Result<fs::path> executable_path();

}  // namespace quillon::platform
