#include "platform/shared_library.h"

#include <dlfcn.h>

#include <system_error>
#include <utility>

namespace quillon::platform {

namespace {

// dlerror() is per thread and cleared by reading it.
std::string loader_error(const char* fallback) {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string(fallback);
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const fs::path& file) {
  // A name without a slash would be searched for; an absolute path never is.
  const fs::path path = file.is_absolute() ? file : fs::absolute(file);
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(loader_error("the library could not be loaded"));
  return SharedLibrary(handle);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  // A symbol may legitimately sit at address 0; only dlerror tells.
  if (const char* text = ::dlerror(); text != nullptr) return fail(text);
  if (address == nullptr) return fail(std::string("the symbol ") + name + " has no address");
  return address;
}

std::string shared_library_file_name(std::string_view name) { return "lib" + std::string(name) + ".so"; }

Result<fs::path> executable_path() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot read /proc/self/exe: " + ec.message());
  return self;
}

}  // namespace quillon::platform
