#pragma once
// UTF-8 and UTF-16 conversions for the Windows implementation files of this
// folder (the system's wide interfaces take UTF-16). Invalid input becomes
// U+FFFD.

#include <string>
#include <string_view>

namespace quillon::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The system's message for a GetLastError/WSAGetLastError code.
std::string win_error_text(unsigned long code);
// The C library's text (as the POSIX build reports) for the codes that have
// an errno twin ("No such file or directory", "Permission denied", ...), the
// system's message for the rest.
std::string win_errno_text(unsigned long code);

}  // namespace quillon::platform
