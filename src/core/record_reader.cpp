#include "core/record_reader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "core/json.h"
#include "core/text.h"

// How the reader works
// --------------------
// One recursive-descent pass over the bytes, checked against the Schema as it
// goes: the first problem in the text is the one reported, and reading stops
// there. Values under unknown keys are skipped by an iterative scan (an
// explicit stack of open brackets), so only the schema's own nesting recurses.
//
// The messages and positions are those of a serde_json deserializer, with the
// field path in front as serde_path_to_error writes it, because the page and
// its tests know that wording:
//  - data failures are positioned where such a deserializer stands when it
//    notices them (after a wrong scalar, before a wrong '[' or '{', after the
//    closing bracket for a missing field or a short array, ...);
//  - syntax failures "here" are at the bytes consumed so far, "peek" ones one
//    byte further (capped at the end of the text);
//  - failures between values (commas, colons, keys) carry the path of the
//    container, failures inside a value the path of that value;
//  - a skipped value is only checked for well-formedness: its strings are not
//    decoded (neither UTF-8 nor surrogate pairs are checked) and its numbers
//    have no range.
// Positions count bytes: line from 1, column = bytes consumed on that line.

namespace quillon::core {

// ---------------------------------------------------------------------------
// Schema factories

std::shared_ptr<const Schema> Schema::string() {
  static const std::shared_ptr<const Schema> s(new Schema(Kind::kString));
  return s;
}
std::shared_ptr<const Schema> Schema::u32() {
  static const std::shared_ptr<const Schema> s(new Schema(Kind::kU32));
  return s;
}
std::shared_ptr<const Schema> Schema::u64() {
  static const std::shared_ptr<const Schema> s(new Schema(Kind::kU64));
  return s;
}
std::shared_ptr<const Schema> Schema::i32() {
  static const std::shared_ptr<const Schema> s(new Schema(Kind::kI32));
  return s;
}
std::shared_ptr<const Schema> Schema::f32() {
  static const std::shared_ptr<const Schema> s(new Schema(Kind::kF32));
  return s;
}
std::shared_ptr<const Schema> Schema::f64() {
  static const std::shared_ptr<const Schema> s(new Schema(Kind::kF64));
  return s;
}
std::shared_ptr<const Schema> Schema::boolean() {
  static const std::shared_ptr<const Schema> s(new Schema(Kind::kBool));
  return s;
}
std::shared_ptr<const Schema> Schema::list(std::shared_ptr<const Schema> item) {
  std::shared_ptr<Schema> s(new Schema(Kind::kList));
  s->inner_ = std::move(item);
  return s;
}
std::shared_ptr<const Schema> Schema::optional(std::shared_ptr<const Schema> inner) {
  std::shared_ptr<Schema> s(new Schema(Kind::kOptional));
  s->inner_ = std::move(inner);
  return s;
}
std::shared_ptr<const Schema> Schema::record(std::string name, std::vector<Field> fields) {
  std::shared_ptr<Schema> s(new Schema(Kind::kRecord));
  s->name_ = std::move(name);
  s->fields_ = std::move(fields);
  return s;
}

namespace {

// Open brackets allowed at once, typed and skipped together. Far beyond any
// record the program reads; it bounds the reader's stack and memory.
constexpr std::size_t kMaxDepth = 10000;

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------------------
// Message pieces

// Characters a Rust debug string shows as escapes: controls, and a few
// invisible or combining characters.
bool shown_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

// The text (valid UTF-8) quoted the way Rust's `{:?}` quotes a string.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    char32_t c = b;
    if (b >= 0xF0) {
      len = 4;
      c = b & 0x07;
    } else if (b >= 0xE0) {
      len = 3;
      c = b & 0x0F;
    } else if (b >= 0xC0) {
      len = 2;
      c = b & 0x1F;
    }
    if (i + len > s.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    switch (c) {
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (shown_escaped(c)) {
          char hex[16];
          const auto r = std::to_chars(hex, hex + sizeof hex, static_cast<unsigned long>(c), 16);
          out += "\\u{" + std::string(hex, r.ptr) + "}";
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string expected_text(const Schema& s) {
  switch (s.kind()) {
    case Schema::Kind::kString: return "a string";
    case Schema::Kind::kU32: return "u32";
    case Schema::Kind::kU64: return "u64";
    case Schema::Kind::kI32: return "i32";
    case Schema::Kind::kF32: return "f32";
    case Schema::Kind::kF64: return "f64";
    case Schema::Kind::kBool: return "a boolean";
    case Schema::Kind::kList: return "a sequence";
    case Schema::Kind::kRecord: return "struct " + s.name();
    case Schema::Kind::kOptional: return "option";
  }
  return "a value";
}

// A JSON number as the deserializer sees it: an unsigned or signed 64-bit
// integer when it has neither fraction nor exponent and fits, else a double.
struct Number {
  enum Kind { kUnsigned, kSigned, kFloat } kind = kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0.0;
};

std::string found_number(const Number& n) {
  switch (n.kind) {
    case Number::kUnsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::kSigned: return "integer `" + std::to_string(n.i) + "`";
    case Number::kFloat: return "floating point `" + float_text(n.d) + "`";
  }
  return "number";
}

float to_f32(double d) {
  // Values at or beyond the rounding boundary of the largest float become
  // infinite (a plain conversion would be undefined there).
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::fabs(d) >= kOverflow) {
    return std::signbit(d) ? -std::numeric_limits<float>::infinity()
                           : std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(d);
}

// Whether a well-formed JSON number token whose double conversion is out of
// range lies beyond the largest double (true) or below the smallest (false):
// by the decimal magnitude of its first non-zero digit and its exponent.
bool beyond_largest(std::string_view token) {
  std::size_t i = token[0] == '-' ? 1 : 0;
  long long magnitude = 0;  // the value is 0.d... times ten to this
  bool nonzero = false;
  for (; i < token.size() && is_digit(token[i]); ++i) {
    if (token[i] != '0') nonzero = true;
    if (nonzero) ++magnitude;
  }
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && is_digit(token[i]); ++i) {
      if (nonzero) continue;
      if (token[i] != '0') nonzero = true;
      else --magnitude;
    }
  }
  long long exponent = 0;
  if (i < token.size()) {  // 'e' or 'E'
    ++i;
    const bool negative = token[i] == '-';
    if (token[i] == '+' || token[i] == '-') ++i;
    for (; i < token.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (token[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return nonzero && magnitude + exponent > 0;
}

// ---------------------------------------------------------------------------
// The reader

struct Failure {
  ReadError::Kind kind;
  std::string path;
  std::string message;
  std::size_t offset;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text), n_(text.size()) {}

  bool value(const Schema& s, Value& out) { return read_value(s, out); }

  // After the top-level value: only JSON white space.
  bool end() {
    skip_ws();
    if (eof()) return true;
    return syntax_peek("trailing characters");
  }

  const Failure& failure() const { return *failure_; }

 private:
  // One step of the path from the top-level record to the value being read:
  // a field name, or a position in a list or an array-form record.
  struct Segment {
    bool is_index;
    std::string_view key;
    std::size_t index;
  };

  // -- Position and failures -----------------------------------------------

  bool eof() const { return i_ >= n_; }
  char peek() const { return t_[i_]; }
  void skip_ws() {
    while (i_ < n_ && is_ws(t_[i_])) ++i_;
  }

  std::string path() const {
    std::string out;
    for (const Segment& s : path_) {
      if (s.is_index) {
        out += '[';
        out += std::to_string(s.index);
        out += ']';
      } else {
        if (!out.empty()) out += '.';
        out += s.key;
      }
    }
    return out;
  }

  bool fail(ReadError::Kind kind, std::string message, std::size_t offset) {
    failure_ = Failure{kind, path(), std::move(message), std::min(offset, n_)};
    return false;
  }
  bool syntax_here(std::string message) { return fail(ReadError::Kind::kSyntax, std::move(message), i_); }
  bool syntax_peek(std::string message) { return fail(ReadError::Kind::kSyntax, std::move(message), i_ + 1); }
  bool data_here(std::string message) { return fail(ReadError::Kind::kData, std::move(message), i_); }

  bool open_bracket() {
    if (depth_ >= kMaxDepth) return syntax_peek("recursion limit exceeded");
    ++depth_;
    ++i_;
    return true;
  }

  // -- Typed values --------------------------------------------------------

  bool read_value(const Schema& s, Value& out) {
    skip_ws();
    if (eof()) return syntax_peek("EOF while parsing a value");
    const char c = peek();
    switch (s.kind()) {
      case Schema::Kind::kOptional:
        if (c == 'n') {
          ++i_;
          if (!ident("ull")) return false;
          out.data = std::monostate{};
          return true;
        }
        return read_value(*s.inner(), out);
      case Schema::Kind::kString:
        if (c != '"') return invalid_type(s);
        ++i_;
        {
          std::string text;
          if (!string_body(&text)) return false;
          out.data = std::move(text);
        }
        return true;
      case Schema::Kind::kBool:
        if (c == 't' || c == 'f') {
          ++i_;
          if (!ident(c == 't' ? "rue" : "alse")) return false;
          out.data = c == 't';
          return true;
        }
        return invalid_type(s);
      case Schema::Kind::kU32:
      case Schema::Kind::kU64:
      case Schema::Kind::kI32:
      case Schema::Kind::kF32:
      case Schema::Kind::kF64: {
        if (c != '-' && !is_digit(c)) return invalid_type(s);
        Number n;
        if (!number(n)) return false;
        return convert(s, n, out);
      }
      case Schema::Kind::kList:
        if (c != '[') return invalid_type(s);
        return list(s, out);
      case Schema::Kind::kRecord:
        if (c == '{') return record_object(s, out);
        if (c == '[') return record_array(s, out);
        return invalid_type(s);
    }
    return invalid_type(s);
  }

  // A value that does not fit the schema: named the way the deserializer
  // names it, which reads a scalar (and may find it malformed) but stops
  // before a bracket.
  bool invalid_type(const Schema& s) {
    std::string found;
    switch (peek()) {
      case 'n':
        ++i_;
        if (!ident("ull")) return false;
        found = "null";
        break;
      case 't':
        ++i_;
        if (!ident("rue")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        ++i_;
        if (!ident("alse")) return false;
        found = "boolean `false`";
        break;
      case '"': {
        ++i_;
        std::string text;
        if (!string_body(&text)) return false;
        found = "string " + debug_quoted(text);
        break;
      }
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default: {
        if (peek() != '-' && !is_digit(peek())) return syntax_peek("expected value");
        Number n;
        if (!number(n)) return false;
        found = found_number(n);
        break;
      }
    }
    return data_here("invalid type: " + found + ", expected " + expected_text(s));
  }

  bool convert(const Schema& s, const Number& n, Value& out) {
    const auto invalid_value = [&] {
      return data_here("invalid value: " + found_number(n) + ", expected " + expected_text(s));
    };
    switch (s.kind()) {
      case Schema::Kind::kU32:
        if (n.kind == Number::kUnsigned) {
          if (n.u > std::numeric_limits<std::uint32_t>::max()) return invalid_value();
          out.data = static_cast<std::uint32_t>(n.u);
          return true;
        }
        if (n.kind == Number::kSigned) return invalid_value();
        break;
      case Schema::Kind::kU64:
        if (n.kind == Number::kUnsigned) {
          out.data = n.u;
          return true;
        }
        if (n.kind == Number::kSigned) return invalid_value();
        break;
      case Schema::Kind::kI32:
        if (n.kind == Number::kUnsigned) {
          if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            return invalid_value();
          }
          out.data = static_cast<std::int32_t>(n.u);
          return true;
        }
        if (n.kind == Number::kSigned) {
          if (n.i < std::numeric_limits<std::int32_t>::min()) return invalid_value();
          out.data = static_cast<std::int32_t>(n.i);
          return true;
        }
        break;
      case Schema::Kind::kF32:
        if (n.kind == Number::kUnsigned) out.data = static_cast<float>(n.u);
        else if (n.kind == Number::kSigned) out.data = static_cast<float>(n.i);
        else out.data = to_f32(n.d);
        return true;
      case Schema::Kind::kF64:
        if (n.kind == Number::kUnsigned) out.data = static_cast<double>(n.u);
        else if (n.kind == Number::kSigned) out.data = static_cast<double>(n.i);
        else out.data = n.d;
        return true;
      default:
        break;
    }
    return data_here("invalid type: " + found_number(n) + ", expected " + expected_text(s));
  }

  bool list(const Schema& s, Value& out) {
    if (!open_bracket()) return false;
    std::vector<Value> items;
    for (bool first = true;; first = false) {
      if (!next_element(first)) return false;
      if (at_close_) break;
      path_.push_back(Segment{true, {}, items.size()});
      items.emplace_back();
      if (!read_value(*s.inner(), items.back())) return false;
      path_.pop_back();
    }
    ++i_;  // the ']' that next_element saw
    --depth_;
    out.data = std::move(items);
    return true;
  }

  bool record_array(const Schema& s, Value& out) {
    if (!open_bracket()) return false;
    const auto& fields = s.fields();
    std::vector<Value> items;
    items.reserve(fields.size());
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (!next_element(k == 0)) return false;
      if (at_close_) {
        ++i_;
        const std::size_t want = fields.size();
        return data_here("invalid length " + std::to_string(k) + ", expected struct " + s.name() +
                         " with " + std::to_string(want) + (want == 1 ? " element" : " elements"));
      }
      path_.push_back(Segment{true, {}, k});
      items.emplace_back();
      if (!read_value(*fields[k].schema, items.back())) return false;
      path_.pop_back();
    }
    // Every field is read: the array must end here.
    skip_ws();
    if (eof()) return syntax_peek("EOF while parsing a list");
    if (peek() == ',') {
      ++i_;
      skip_ws();
      if (!eof() && peek() == ']') return syntax_peek("trailing comma");
      return syntax_peek("trailing characters");
    }
    if (peek() != ']') return syntax_peek("trailing characters");
    ++i_;
    --depth_;
    out.data = std::move(items);
    return true;
  }

  // Before an element of an array: sets at_close_ when the ']' comes next
  // (not consumed), else leaves the reader at the element.
  bool next_element(bool first) {
    at_close_ = false;
    skip_ws();
    if (eof()) return syntax_peek("EOF while parsing a list");
    if (peek() == ']') {
      at_close_ = true;
      return true;
    }
    return first || item_separator(']', "expected `,` or `]`");
  }

  // Between two items of a container that `close` ends: a comma, then
  // something that is neither the end of the text nor `close`.
  bool item_separator(char close, const char* expected) {
    if (peek() != ',') return syntax_peek(expected);
    ++i_;
    skip_ws();
    if (eof()) return syntax_peek("EOF while parsing a value");
    if (peek() == close) return syntax_peek("trailing comma");
    return true;
  }

  bool record_object(const Schema& s, Value& out) {
    if (!open_bracket()) return false;
    const auto& fields = s.fields();
    std::vector<Value> items(fields.size());
    std::vector<bool> seen(fields.size(), false);
    std::string key;
    for (bool first = true;; first = false) {
      skip_ws();
      if (eof()) return syntax_peek("EOF while parsing an object");
      if (peek() == '}') break;
      if (!first && !item_separator('}', "expected `,` or `}`")) return false;
      if (peek() != '"') return syntax_peek("key must be a string");
      ++i_;
      key.clear();
      if (!string_body(&key)) return false;
      std::size_t index = fields.size();
      for (std::size_t k = 0; k < fields.size(); ++k) {
        if (fields[k].name == key) {
          index = k;
          break;
        }
      }
      if (index < fields.size() && seen[index]) {
        // Noticed when the object's end is looked for: after the white
        // space that follows the key, and a '}' there.
        skip_ws();
        if (!eof() && peek() == '}') ++i_;
        return data_here("duplicate field `" + key + "`");
      }
      skip_ws();
      if (eof()) return syntax_peek("EOF while parsing an object");
      if (peek() != ':') return syntax_peek("expected `:`");
      ++i_;
      if (index < fields.size()) {
        seen[index] = true;
        path_.push_back(Segment{false, fields[index].name, 0});
        if (!read_value(*fields[index].schema, items[index])) return false;
      } else {
        path_.push_back(Segment{false, key, 0});
        if (!skip_value()) return false;
      }
      path_.pop_back();
    }
    ++i_;  // '}'
    --depth_;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (!seen[k] && fields[k].schema->kind() != Schema::Kind::kOptional) {
        return data_here("missing field `" + fields[k].name + "`");
      }
    }
    out.data = std::move(items);
    return true;
  }

  // -- Skipped values ------------------------------------------------------

  // Any well-formed JSON value, checked and dropped, without recursion.
  bool skip_value() {
    std::vector<char> open;  // the brackets entered, innermost last
    const std::size_t base = depth_;
    const auto done = [&] {
      depth_ = base;
      return true;
    };
    for (;;) {
      // A value.
      skip_ws();
      if (eof()) return syntax_peek("EOF while parsing a value");
      bool accept_comma = true;
      switch (peek()) {
        case 'n': ++i_; if (!ident("ull")) return false; break;
        case 't': ++i_; if (!ident("rue")) return false; break;
        case 'f': ++i_; if (!ident("alse")) return false; break;
        case '"': ++i_; if (!string_body(nullptr)) return false; break;
        case '[':
        case '{':
          open.push_back(peek());
          if (!open_bracket()) return false;
          accept_comma = false;
          break;
        default:
          if (peek() == '-') {
            ++i_;
          } else if (!is_digit(peek())) {
            return syntax_peek("expected value");
          }
          if (!skipped_number()) return false;
          break;
      }
      if (open.empty()) return done();
      // After the value (or just inside a bracket): close what ends here,
      // until a comma or the first member of a container.
      for (;;) {
        skip_ws();
        const char frame = open.back();
        if (eof()) return syntax_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        const char c = peek();
        if (c == ',' && accept_comma) {
          ++i_;
          break;
        }
        if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
          ++i_;
          --depth_;
          open.pop_back();
          if (open.empty()) return done();
          accept_comma = true;
          continue;
        }
        if (accept_comma) return syntax_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        break;
      }
      if (open.back() == '{') {
        skip_ws();
        if (eof()) return syntax_peek("EOF while parsing an object");
        if (peek() != '"') return syntax_peek("key must be a string");
        ++i_;
        if (!string_body(nullptr)) return false;
        skip_ws();
        if (eof()) return syntax_peek("EOF while parsing an object");
        if (peek() != ':') return syntax_peek("expected `:`");
        ++i_;
      }
    }
  }

  // A number inside a skipped value: the same grammar, other messages at the
  // end of the text, and no range. The '-' is already taken.
  bool skipped_number() {
    const char c = eof() ? '\0' : t_[i_++];
    if (c == '0') {
      if (!eof() && is_digit(peek())) return syntax_peek("invalid number");
    } else if (is_digit(c)) {
      while (!eof() && is_digit(peek())) ++i_;
    } else {
      return syntax_here("invalid number");
    }
    if (!eof() && peek() == '.') {
      ++i_;
      if (eof() || !is_digit(peek())) return syntax_peek("invalid number");
      while (!eof() && is_digit(peek())) ++i_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      const char d = eof() ? '\0' : t_[i_++];
      if (!is_digit(d)) return syntax_here("invalid number");
      while (!eof() && is_digit(peek())) ++i_;
    }
    return true;
  }

  // -- Tokens --------------------------------------------------------------

  // The rest of a literal whose first letter is taken.
  bool ident(std::string_view rest) {
    for (char want : rest) {
      if (eof()) return syntax_here("EOF while parsing a value");
      if (t_[i_++] != want) return syntax_here("expected ident");
    }
    return true;
  }

  // A number that is read (not skipped), at its first byte ('-' or a digit).
  bool number(Number& out) {
    const std::size_t start = i_;
    const bool negative = peek() == '-';
    if (negative) ++i_;
    if (eof()) return syntax_here("EOF while parsing a value");
    const char c = t_[i_++];
    if (c == '0') {
      if (!eof() && is_digit(peek())) return syntax_peek("invalid number");
    } else if (is_digit(c)) {
      while (!eof() && is_digit(peek())) ++i_;
    } else {
      return syntax_here("invalid number");
    }
    bool integer = true;
    if (!eof() && peek() == '.') {
      integer = false;
      ++i_;
      if (eof()) return syntax_peek("EOF while parsing a value");
      if (!is_digit(peek())) return syntax_peek("invalid number");
      while (!eof() && is_digit(peek())) ++i_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (eof()) return syntax_here("EOF while parsing a value");
      if (!is_digit(t_[i_++])) return syntax_here("invalid number");
      while (!eof() && is_digit(peek())) ++i_;
    }
    const char* first = t_.data() + start;
    const char* last = t_.data() + i_;
    if (integer) {
      // "-0" is a floating-point -0.0, as every negative zero.
      if (negative) {
        std::int64_t v = 0;
        const auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc{} && v != 0) {
          out.kind = Number::kSigned;
          out.i = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        const auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc{}) {
          out.kind = Number::kUnsigned;
          out.u = v;
          return true;
        }
      }
    }
    double d = 0.0;
    const auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (beyond_largest(std::string_view(first, static_cast<std::size_t>(last - first)))) {
        return syntax_here("number out of range");
      }
      d = negative ? -0.0 : 0.0;  // below the smallest double
    }
    out.kind = Number::kFloat;
    out.d = d;
    return true;
  }

  // The rest of a string after its opening quote. With `out` the string is
  // read: its escapes are decoded, its surrogate escapes must pair and its
  // bytes must be UTF-8. Without, it is only checked for well-formedness.
  bool string_body(std::string* out) {
    const std::size_t start = i_;
    std::size_t run = i_;  // start of the bytes not yet copied to `out`
    for (;;) {
      // Plain bytes need no look of their own.
      while (i_ < n_) {
        const auto c = static_cast<unsigned char>(t_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (eof()) return syntax_here("EOF while parsing a string");
      const char c = t_[i_];
      if (c == '"') {
        if (out != nullptr) {
          out->append(t_.substr(run, i_ - run));
          ++i_;
          // Escapes are ASCII and decode to whole sequences: checking the raw
          // bytes checks the decoded text.
          if (!is_valid_utf8(t_.substr(start, i_ - 1 - start))) return syntax_here("invalid unicode code point");
        } else {
          ++i_;
        }
        return true;
      }
      if (c != '\\') {
        ++i_;
        return syntax_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (out != nullptr) out->append(t_.substr(run, i_ - run));
      ++i_;
      if (eof()) return syntax_here("EOF while parsing a string");
      const char e = t_[i_++];
      switch (e) {
        case '"': if (out) out->push_back('"'); break;
        case '\\': if (out) out->push_back('\\'); break;
        case '/': if (out) out->push_back('/'); break;
        case 'b': if (out) out->push_back('\b'); break;
        case 'f': if (out) out->push_back('\f'); break;
        case 'n': if (out) out->push_back('\n'); break;
        case 'r': if (out) out->push_back('\r'); break;
        case 't': if (out) out->push_back('\t'); break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (out == nullptr) break;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax_here("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (eof()) return syntax_here("EOF while parsing a string");
            if (t_[i_++] != '\\') return syntax_here("unexpected end of hex escape");
            if (eof()) return syntax_here("EOF while parsing a string");
            if (t_[i_++] != 'u') return syntax_here("unexpected end of hex escape");
            unsigned low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return syntax_here("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(*out, cp);
          break;
        }
        default:
          return syntax_here("invalid escape");
      }
      run = i_;
    }
  }

  bool hex4(unsigned& out) {
    if (n_ - i_ < 4) {
      i_ = n_;
      return syntax_here("EOF while parsing a string");
    }
    unsigned v = 0;
    bool ok = true;
    for (std::size_t k = 0; k < 4; ++k) {
      const char h = t_[i_ + k];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
      else ok = false;
    }
    i_ += 4;
    if (!ok) return syntax_here("invalid escape");
    out = v;
    return true;
  }

  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string_view t_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  bool at_close_ = false;  // set by next_element
  std::vector<Segment> path_;
  std::optional<Failure> failure_;
};

std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start};
}

}  // namespace

Result<Value, ReadError> read_record(std::string_view text, const Schema& schema,
                                     Trailing trailing) {
  Reader reader(text);
  Value value;
  const bool ok = reader.value(schema, value) && (trailing == Trailing::kIgnore || reader.end());
  if (ok) return value;
  const Failure& f = reader.failure();
  const auto [line, column] = line_and_column(text, f.offset);
  std::string message;
  if (!f.path.empty()) message = f.path + ": ";
  message += f.message + " at line " + std::to_string(line) + " column " + std::to_string(column);
  return ReadError{f.kind, std::move(message)};
}

}  // namespace quillon::core
