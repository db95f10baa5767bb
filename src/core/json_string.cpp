#include "core/json_writer.h"

#include <cstdint>
#include <cstring>

#include "core/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillon::core {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether any of the eight bytes in `w` needs a look of its own: a control
// character, a quotation mark, a backslash or a non-ASCII byte.
constexpr bool word_needs_care(std::uint64_t w) {
  const auto has_zero = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; };
  const bool below_space = ((w - kOnes * 0x20) & ~w & kHighs) != 0;
  return below_space || (w & kHighs) != 0 || has_zero(w ^ (kOnes * '"')) || has_zero(w ^ (kOnes * '\\'));
}

// The length of the well-formed UTF-8 sequence (no overlong forms, no
// surrogates, nothing above U+10FFFF) that starts at `p` with a byte of
// 0x80 or more; 0 when there is none.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  const auto avail = static_cast<std::size_t>(end - p);
  const auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  if (lead >= 0xC2 && lead <= 0xDF) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (avail < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    if (lead == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (lead == 0xED && p[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (avail < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    if (lead == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (lead == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.push_back('"');
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  const unsigned char* run = begin;  // the start of the bytes not yet copied
  const unsigned char* p = begin;
  while (p != end) {
#if defined(__SSE2__)
    // Sixteen plain bytes at a time: the common case of a chat answer. A
    // signed compare below 0x20 catches control and non-ASCII bytes at once.
    if (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i special =
          _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
      const int mask = _mm_movemask_epi8(special);
      if (mask == 0) {
        p += 16;
        continue;
      }
      p += __builtin_ctz(static_cast<unsigned>(mask));  // straight to the first byte that needs a look
    }
#endif
    // Eight plain bytes at a time where the wide test is not available.
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      if (!word_needs_care(w)) {
        p += 8;
        continue;
      }
    }
    const unsigned char byte = *p;
    if (byte >= 0x80) {
      const std::size_t length = utf8_sequence(p, end);
      if (length == 0) {
        // Rare (the engine replaces bad bytes as it reads): start again on
        // the text with each maximal invalid subpart replaced by U+FFFD.
        out.resize(start);
        append_json_string(out, utf8_lossy(text));
        return;
      }
      p += length;
      continue;
    }
    if (byte >= 0x20 && byte != '"' && byte != '\\') {
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    switch (byte) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
        out.append(escaped, sizeof escaped);
        break;
      }
    }
    run = ++p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
  out.push_back('"');
}

}  // namespace quillon::core
