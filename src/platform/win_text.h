#pragma once
// UTF-8 and UTF-16 conversions for the Windows implementation files of this
// folder (the system's wide interfaces take UTF-16). Invalid input becomes
// U+FFFD.

#include <string>
#include <string_view>

namespace quillon::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The same pair for command lines, which may hold unpaired surrogates (the
// Windows form of an argument that is not text): an unpaired surrogate is
// carried as its three-byte form (WTF-8), which is not UTF-8, so a text
// check refuses it, and that form widens back to the surrogate.
std::string narrow_keeping_surrogates(std::wstring_view utf16);
std::wstring widen_keeping_surrogates(std::string_view text);
// The system's message for a GetLastError/WSAGetLastError code.
std::string win_error_text(unsigned long code);
// The C library's text (as the POSIX build reports) for the codes that have
// an errno twin ("No such file or directory", "Permission denied", ...), the
// system's message for the rest.
std::string win_errno_text(unsigned long code);

}  // namespace quillon::platform
