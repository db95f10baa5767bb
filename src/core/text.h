#pragma once
// Text helpers: UTF-8 checks, lossy decoding, Unicode white-space trimming.
// Pure functions, no OS calls.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillon::core {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The length in bytes of the first `limit` scalar values of UTF-8 text, or
// of the whole text when it has fewer. Counts lead bytes, so a stray
// continuation byte only lengthens the prefix.
std::size_t utf8_prefix_size(std::string_view text, std::size_t limit);

// The length of `bytes` without an unfinished sequence at its end (a lead
// byte followed by fewer continuation bytes than it announces), so that text
// read in pieces can be checked piece by piece: check the complete part and
// carry the rest into the next piece.
std::size_t utf8_complete_size(std::string_view bytes);

// ASCII classes, whatever the locale.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Decodes the bytes as UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Removes characters with the Unicode White_Space property from both ends.
// The input must be valid UTF-8 (invalid bytes are treated as non-space).
std::string_view trim_unicode(std::string_view text);
std::string_view trim_start_unicode(std::string_view text);
std::string_view trim_end_unicode(std::string_view text);

// Removes every occurrence of `needle` in one left-to-right pass (text that
// the removal joins up is not looked at again). An empty needle removes nothing.
std::string remove_all(std::string_view text, std::string_view needle);

// Replaces every non-overlapping occurrence, left to right. An empty `from`
// leaves the text unchanged.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// A to Z become a to z; every other byte unchanged.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);

// Equal when ASCII letter case is ignored (other bytes compare exactly).
bool ascii_iequals(std::string_view a, std::string_view b);
// `text` begins with `prefix`, ASCII letter case ignored.
bool ascii_istarts_with(std::string_view text, std::string_view prefix);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

}  // namespace quillon::core
