/*
 * Works on text as raw bytes, with case rules for ASCII only. One strict decoder serves
 * validation, lossy decoding and both trims: it gives a sequence's length and code point, or 0 and
 * the number of bytes to skip. The two size helpers do not validate; they only tell lead bytes
 * from continuation bytes. Trimming returns views into the caller's buffer, which must outlive
 * them, while replacing and lowering build new strings.
 */
#include "core/text.h"

#include <cstdint>

namespace quillon::core {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence starting at `i`, or 0 when the
// bytes there are not one. On 0, `valid_prefix` is the length of the maximal
// subpart (the lead byte plus the continuation bytes that could still have
// completed a sequence), at least 1.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& valid_prefix,
                            char32_t& code_point) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  valid_prefix = 1;
  if (b0 < 0x80) {
    code_point = b0;
    return 1;
  }
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp = 0;
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to the last
  // branch with stray continuation bytes and 0xF5 upwards.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlongs
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlongs
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Text that ends inside a sequence is malformed as well: E2 82 at the end returns 0 with
    // valid_prefix 2.
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Only the second byte has a narrowed range; the rest are plain continuations.
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    // Grows only after a byte is accepted, so an offending byte is decoded afresh: E2 82 41
    // becomes one U+FFFD and then "A".
    valid_prefix = k + 1;
  }
  code_point = cp;
  return need + 1;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B, the zero width space, lies just outside the range and is not trimmed.
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs are the common case.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t prefix = 0;
    char32_t cp = 0;
    const std::size_t len = sequence_length(bytes, i, prefix, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::size_t utf8_prefix_size(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Stops at the lead byte after the last one wanted, so that character keeps its continuation
      // bytes: C3 A9 21 with limit 1 gives 2.
      if (count == limit) return i;
      ++count;
    }
  }
  return text.size();
}

std::size_t utf8_complete_size(std::string_view bytes) {
  // Only the last three bytes can belong to an unfinished sequence.
  const std::size_t size = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto c = static_cast<unsigned char>(bytes[size - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t needed = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // `back` is the number of bytes from the lead byte to the end. A final E2 82 needs 3 and has
    // 2, so both are cut; E2 82 AC has all 3 and stays.
    return needed > back ? size - back : size;
  }
  // Reached for empty input or when only continuation bytes were seen, as at the end of a complete
  // four-byte sequence; nothing is cut.
  return size;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix = 0;
    char32_t cp = 0;
    const std::size_t len = sequence_length(bytes, i, prefix, cp);
    if (len == 0) {
      out.append(kReplacement);
      // The prefix is at least 1, so the loop moves on even over a byte that can start nothing.
      i += prefix;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string_view trim_start_unicode(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t prefix = 0;
    char32_t cp = 0;
    const std::size_t len = sequence_length(text, i, prefix, cp);
    if (len == 0 || !is_white_space(cp)) break;
    i += len;
  }
  return text.substr(i);
}

std::string_view trim_end_unicode(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back over at most three continuation bytes to the lead byte.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t prefix = 0;
    char32_t cp = 0;
    const std::size_t len = sequence_length(text, start, prefix, cp);
    // The decoded sequence must end exactly at `end`: in 20 80 the space is one byte long, so the
    // stray 80 stops the trim.
    if (len == 0 || start + len != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) {
  return trim_end_unicode(trim_start_unicode(text));
}

std::string remove_all(std::string_view text, std::string_view needle) {
  return replace_all(text, needle, {});
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would match at `pos` each time without advancing it, and the loop would not
  // end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // Goes on after the match in the source, not in the output: "aaa" with "aa" replaced by "a"
    // gives "aa".
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test must come first: with a longer suffix the subtraction would wrap and substr
  // would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace quillon::core
