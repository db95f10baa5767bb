/*
 * Pushes stream data to the device through the Win32 handle beneath the C stream, and replaces
 * files with a move that is retried while the target is busy.
 */
#include "platform/file_sync.h"

#include <windows.h>
#include <io.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/win_text.h"

namespace quillon::platform {

Status sync_file(std::FILE* file) {
  if (std::fflush(file) != 0) return fail(std::generic_category().message(errno));
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
  if (handle == INVALID_HANDLE_VALUE) return fail(std::generic_category().message(EBADF));
  if (!::FlushFileBuffers(handle)) return fail(win_error_text(::GetLastError()));
  return ok();
}

std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD error = ::GetLastError();
    // Another replace of the same target in flight holds it for a moment.
    const bool busy = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    // An error other than these two, such as a missing source, returns at once. The deadline is
    // checked after a try, so at least one move is made, and a target that stays locked fails with
    // its last error after about two seconds.
    if (!busy || std::chrono::steady_clock::now() >= deadline) {
      return std::error_code(static_cast<int>(error), std::system_category());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace quillon::platform
