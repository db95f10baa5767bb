/*
 * Carries file access to the wide-character and 64-bit calls of Windows, so that paths keep their
 * UTF-16 form and positions may pass 2 GiB.
 */
#include "platform/file_io.h"

#include <windows.h>

#include <cwchar>
#include <string>

namespace quillon::platform {

std::FILE* open_file(const fs::path& path, const char* mode) {
  std::wstring wide_mode;
  bool binary = false;
  for (const char* c = mode; *c != '\0'; ++c) {
    wide_mode += static_cast<wchar_t>(*c);
    if (*c == 'b' || *c == 't') binary = true;
  }
  // Without a 'b' or 't' the C runtime falls back to its global default, which may translate line
  // ends: "r+" becomes "r+b" here, while "rt" stays as given.
  if (!binary) wide_mode += L'b';
  return ::_wfopen(path.c_str(), wide_mode.c_str());
}

int seek_file(std::FILE* file, std::int64_t offset, int origin) { return ::_fseeki64(file, offset, origin); }

std::int64_t tell_file(std::FILE* file) { return ::_ftelli64(file); }

std::optional<std::uint64_t> read_file_head(const fs::path& path, void* head, std::size_t size) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::uint64_t> out;
  LARGE_INTEGER length{};
  DWORD got = 0;
  // The cast to DWORD is exact only because size <= MAXDWORD is tested before it; GetFileType
  // turns away pipes and consoles before anything is read.
  if (::GetFileType(file) == FILE_TYPE_DISK && ::GetFileSizeEx(file, &length) && length.QuadPart >= 0 &&
      static_cast<std::uint64_t>(length.QuadPart) >= size && size <= MAXDWORD &&
      ::ReadFile(file, head, static_cast<DWORD>(size), &got, nullptr) && got == size) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(file, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      out = static_cast<std::uint64_t>(length.QuadPart);
  }
  ::CloseHandle(file);
  return out;
}

}  // namespace quillon::platform
