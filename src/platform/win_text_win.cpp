/*
 * Converts between UTF-8 and UTF-16 and turns Windows error codes into text. The plain pair asks
 * the system for the length first and then fills a string of that size. The surrogate-keeping pair
 * cuts its input into well-formed runs, which go through the plain pair, and codes the unpaired
 * surrogates between them by hand. The error texts come from the system in UTF-16 and pass through
 * narrow().
 */
#include "platform/win_text.h"

#include <windows.h>

#include <cerrno>
#include <cstring>

namespace quillon::platform {

std::wstring widen(std::string_view utf8) {
  // The system call treats a length of zero as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  // The length is passed explicitly, so n counts no terminator: a lone euro sign, one unit, gives
  // 3.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

bool is_high_surrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The three-byte form of a surrogate: ED A0..BF 80..BF.
bool is_encoded_surrogate(std::string_view text, std::size_t i) {
  // Valid UTF-8 never has a byte above 9F after ED, so no real character matches.
  return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xED &&
         static_cast<unsigned char>(text[i + 1]) >= 0xA0 && static_cast<unsigned char>(text[i + 1]) <= 0xBF &&
         (static_cast<unsigned char>(text[i + 2]) & 0xC0) == 0x80;
}

}  // namespace

std::string narrow_keeping_surrogates(std::wstring_view utf16) {
  std::string out;
  std::size_t run = 0;  // start of the run of well-formed units
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const wchar_t c = utf16[i];
    if (is_high_surrogate(c) && i + 1 < utf16.size() && is_low_surrogate(utf16[i + 1])) {
      // Skips the low half too, which would otherwise look unpaired on the next turn; the pair
      // stays in the run.
      ++i;
      continue;
    }
    if (!is_high_surrogate(c) && !is_low_surrogate(c)) continue;
    out += narrow(utf16.substr(run, i - run));
    const auto unit = static_cast<unsigned>(c);
    // For example D800 becomes ED A0 80.
    out += static_cast<char>(0xE0 | (unit >> 12));
    out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (unit & 0x3F));
    run = i + 1;
  }
  out += narrow(utf16.substr(run));
  return out;
}

std::wstring widen_keeping_surrogates(std::string_view text) {
  std::wstring out;
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_encoded_surrogate(text, i)) continue;
    out += widen(text.substr(run, i - run));
    // Puts the 4, 6 and 6 payload bits back together: ED A0 80 gives D000 + 800 + 0 = D800.
    out += static_cast<wchar_t>(((static_cast<unsigned char>(text[i]) & 0x0F) << 12) |
                                ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                                (static_cast<unsigned char>(text[i + 2]) & 0x3F));
    i += 2;
    run = i + 1;
  }
  out += widen(text.substr(run));
  return out;
}

std::string win_error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  // With the allocate flag the system stores a pointer to its own buffer, hence the cast address;
  // LocalFree releases it.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n > 0 ? narrow(std::wstring_view(buffer, n)) : std::string();
  if (buffer != nullptr) ::LocalFree(buffer);
  // System messages usually end in a full stop and a line break, which would spoil a text they are
  // embedded in.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "system error " + std::to_string(code);
  return text;
}

std::string win_errno_text(unsigned long code) {
  // Several codes share one errno text, so a sharing violation reads like a denied access.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
      return std::strerror(ENOENT);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return std::strerror(EACCES);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::strerror(EEXIST);
    case ERROR_FILENAME_EXCED_RANGE:
      return std::strerror(ENAMETOOLONG);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::strerror(ENOSPC);
    case ERROR_BAD_EXE_FORMAT:
      return std::strerror(ENOEXEC);
    case ERROR_CANT_RESOLVE_FILENAME:
      return std::strerror(ELOOP);
    default:
      return win_error_text(code);
  }
}

}  // namespace quillon::platform
