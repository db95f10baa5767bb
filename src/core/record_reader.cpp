#include "core/record_reader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

#include "core/json.h"
#include "core/text.h"

// How the reader works
// --------------------
// nlohmann's SAX parser tokenizes; the handler below checks every event
// against the Schema as it arrives, so the first problem in the text is the
// one reported, and parsing stops there. The messages and positions are those
// of a serde_json deserializer (with the field path in front, as
// serde_path_to_error writes it), because the page and its tests know that
// wording:
//  - data failures are positioned where such a deserializer stands when it
//    notices them (after a wrong scalar, before a wrong '[' or '{', after the
//    closing bracket for a missing field or a short array, ...);
//  - syntax failures are not taken from nlohmann's own messages: when it
//    reports one, `SyntaxScan` re-reads the text from the end of the last
//    accepted token the way that deserializer would, and names the problem it
//    meets there.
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

using nlohmann::json;

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A problem found in the text: the message without path and position, and the
// byte offset whose line and column are reported.
struct Problem {
  std::string message;
  std::size_t offset = 0;
};

// ---------------------------------------------------------------------------
// Message pieces

// Characters a Rust debug string shows as escapes: controls, and a few
// invisible or combining characters.
bool shown_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

// The text quoted the way Rust's `{:?}` quotes a string.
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

std::string invalid_type(const std::string& found, const Schema& s) {
  return "invalid type: " + found + ", expected " + expected_text(s);
}

std::string invalid_value(const std::string& found, const Schema& s) {
  return "invalid value: " + found + ", expected " + expected_text(s);
}

std::string join_key(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out = path;
  out += '.';
  out += key;
  return out;
}

std::string join_index(const std::string& path, std::size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

// ---------------------------------------------------------------------------
// The syntax scan: what a serde_json deserializer reports for the text that
// follows a given point. Offsets: `error_here` is where the reader stands,
// `peek_error` one byte further (capped at the end).

// Where the reader stands when the scan starts.
enum class Where {
  kTopValue,         // the top-level value comes next
  kTopEnd,           // after the top-level value, only white space may follow
  kAfterKey,         // after an object key: ':' and the value
  kObjectFirst,      // just after '{'
  kObjectNext,       // after a member
  kArrayFirst,       // just after '['
  kArrayNext,        // after an element
  kRecordArrayFull,  // an array-form record that already has all its fields
};

struct Context {
  Where where = Where::kTopValue;
  bool ignored = false;        // inside a skipped value (laxer checks)
  bool value_ignored = false;  // kAfterKey: the member's value is skipped
  std::string container_path;  // path for errors between values
  std::string value_path;      // path for errors inside the next value
};

struct Located {
  Problem problem;
  bool in_value = false;  // the problem lies inside the value, not between values
};

class SyntaxScan {
 public:
  SyntaxScan(std::string_view text, std::size_t start, bool force_known)
      : t_(text), n_(text.size()), i_(start), force_known_(force_known) {}

  std::optional<Located> run(const Context& c) {
    const bool known = !c.ignored || force_known_;
    switch (c.where) {
      case Where::kTopValue:
        skip_ws();
        if (eof()) return between(peek_error("EOF while parsing a value"));
        return inside(value(true));
      case Where::kTopEnd:
        skip_ws();
        if (eof()) return std::nullopt;
        return between(peek_error("trailing characters"));
      case Where::kAfterKey: {
        skip_ws();
        if (eof()) return between(peek_error("EOF while parsing an object"));
        if (t_[i_] != ':') return between(peek_error("expected `:`"));
        ++i_;
        skip_ws();
        if (eof()) return inside(peek_error("EOF while parsing a value"));
        return inside(value(!c.value_ignored || force_known_));
      }
      case Where::kObjectFirst:
        skip_ws();
        if (eof()) return between(peek_error("EOF while parsing an object"));
        if (t_[i_] == '}') return std::nullopt;
        return between(key(known));
      case Where::kObjectNext:
        skip_ws();
        if (eof()) return between(peek_error("EOF while parsing an object"));
        if (t_[i_] == '}') return std::nullopt;
        if (t_[i_] != ',') return between(peek_error("expected `,` or `}`"));
        ++i_;
        skip_ws();
        if (!c.ignored) {
          if (eof()) return between(peek_error("EOF while parsing a value"));
          if (t_[i_] == '}') return between(peek_error("trailing comma"));
        } else if (eof()) {
          return between(peek_error("EOF while parsing an object"));
        }
        return between(key(known));
      case Where::kArrayFirst:
        skip_ws();
        if (eof()) return between(peek_error("EOF while parsing a list"));
        if (t_[i_] == ']') return std::nullopt;
        return inside(value(known));
      case Where::kArrayNext:
        skip_ws();
        if (eof()) return between(peek_error("EOF while parsing a list"));
        if (t_[i_] == ']') return std::nullopt;
        if (t_[i_] != ',') return between(peek_error("expected `,` or `]`"));
        ++i_;
        skip_ws();
        if (eof()) return between(peek_error("EOF while parsing a value"));
        if (!c.ignored && t_[i_] == ']') return between(peek_error("trailing comma"));
        return inside(value(known));
      case Where::kRecordArrayFull:
        skip_ws();
        if (eof()) return between(peek_error("EOF while parsing a list"));
        if (t_[i_] == ']') return std::nullopt;
        if (t_[i_] == ',') {
          ++i_;
          skip_ws();
          if (!eof() && t_[i_] == ']') return between(peek_error("trailing comma"));
        }
        return between(peek_error("trailing characters"));
    }
    return std::nullopt;
  }

 private:
  bool eof() const { return i_ >= n_; }
  void skip_ws() {
    while (i_ < n_ && is_ws(t_[i_])) ++i_;
  }
  Problem error_here(std::string m) const { return {std::move(m), std::min(i_, n_)}; }
  Problem peek_error(std::string m) const { return {std::move(m), std::min(n_, i_ + 1)}; }

  static std::optional<Located> between(std::optional<Problem> p) {
    if (!p) return std::nullopt;
    return Located{std::move(*p), false};
  }
  static std::optional<Located> inside(std::optional<Problem> p) {
    if (!p) return std::nullopt;
    return Located{std::move(*p), true};
  }

  std::optional<Problem> key(bool known) {
    if (t_[i_] != '"') return peek_error("key must be a string");
    ++i_;
    return string_body(known);
  }

  // One value token; containers are not entered (their problems lie further on).
  std::optional<Problem> value(bool known) {
    switch (t_[i_]) {
      case 'n': return ident("null");
      case 't': return ident("true");
      case 'f': return ident("false");
      case '-':
        ++i_;
        return known ? number() : skipped_number();
      case '"':
        ++i_;
        return string_body(known);
      case '[':
      case '{':
        return std::nullopt;
      default:
        if (is_digit(t_[i_])) return known ? number() : skipped_number();
        return peek_error("expected value");
    }
  }

  std::optional<Problem> ident(std::string_view word) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (eof()) return error_here("EOF while parsing a value");
      if (t_[i_++] != word[k]) return error_here("expected ident");
    }
    return std::nullopt;
  }

  // A number read into a typed field (the leading '-' already taken).
  std::optional<Problem> number() {
    const std::size_t start = i_ > 0 && t_[i_ - 1] == '-' ? i_ - 1 : i_;
    if (eof()) return error_here("EOF while parsing a value");
    const char c = t_[i_++];
    if (c == '0') {
      if (!eof() && is_digit(t_[i_])) return peek_error("invalid number");
    } else if (is_digit(c)) {
      while (!eof() && is_digit(t_[i_])) ++i_;
    } else {
      return error_here("invalid number");
    }
    if (!eof() && t_[i_] == '.') {
      ++i_;
      if (eof()) return peek_error("EOF while parsing a value");
      if (!is_digit(t_[i_])) return peek_error("invalid number");
      while (!eof() && is_digit(t_[i_])) ++i_;
    }
    if (!eof() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (!eof() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (eof()) return error_here("EOF while parsing a value");
      if (!is_digit(t_[i_++])) return error_here("invalid number");
      while (!eof() && is_digit(t_[i_])) ++i_;
    }
    const std::string token(t_.substr(start, i_ - start));
    if (!std::isfinite(std::strtod(token.c_str(), nullptr))) {
      return error_here("number out of range");
    }
    return std::nullopt;
  }

  // A number inside a skipped value: the same grammar, other messages at the
  // end of the text, and no range limit.
  std::optional<Problem> skipped_number() {
    const char c = eof() ? '\0' : t_[i_++];
    if (c == '0') {
      if (!eof() && is_digit(t_[i_])) return peek_error("invalid number");
    } else if (is_digit(c)) {
      while (!eof() && is_digit(t_[i_])) ++i_;
    } else {
      return error_here("invalid number");
    }
    if (!eof() && t_[i_] == '.') {
      ++i_;
      if (eof() || !is_digit(t_[i_])) return peek_error("invalid number");
      while (!eof() && is_digit(t_[i_])) ++i_;
    }
    if (!eof() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (!eof() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      const char d = eof() ? '\0' : t_[i_++];
      if (!is_digit(d)) return error_here("invalid number");
      while (!eof() && is_digit(t_[i_])) ++i_;
    }
    return std::nullopt;
  }

  std::optional<Problem> hex4(unsigned& out) {
    if (n_ - i_ < 4) {
      i_ = n_;
      return error_here("EOF while parsing a string");
    }
    unsigned v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const char h = t_[i_ + static_cast<std::size_t>(k)];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
      else ok = false;
    }
    i_ += 4;
    if (!ok) return error_here("invalid escape");
    out = v;
    return std::nullopt;
  }

  // The rest of a string after its opening quote. A string that is read
  // (`known`) must also be valid UTF-8 and pair its surrogate escapes.
  std::optional<Problem> string_body(bool known) {
    const std::size_t start = i_;
    for (;;) {
      if (eof()) return error_here("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        if (known && !is_valid_utf8(t_.substr(start, i_ - 1 - start))) {
          return error_here("invalid unicode code point");
        }
        return std::nullopt;
      }
      if (c < 0x20) {
        ++i_;
        return error_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      ++i_;
      if (c != '\\') continue;
      if (eof()) return error_here("EOF while parsing a string");
      const char e = t_[i_++];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u': {
          unsigned first = 0;
          if (auto p = hex4(first)) return p;
          if (!known) break;
          if (first >= 0xDC00 && first <= 0xDFFF) {
            return error_here("lone leading surrogate in hex escape");
          }
          if (first >= 0xD800 && first <= 0xDBFF) {
            if (eof()) return error_here("EOF while parsing a string");
            if (t_[i_++] != '\\') return error_here("unexpected end of hex escape");
            if (eof()) return error_here("EOF while parsing a string");
            if (t_[i_++] != 'u') return error_here("unexpected end of hex escape");
            unsigned second = 0;
            if (auto p = hex4(second)) return p;
            if (second < 0xDC00 || second > 0xDFFF) {
              return error_here("lone leading surrogate in hex escape");
            }
          }
          break;
        }
        default:
          return error_here("invalid escape");
      }
    }
  }

  std::string_view t_;
  std::size_t n_;
  std::size_t i_;
  bool force_known_;
};

// ---------------------------------------------------------------------------
// Input: the text (with bytes that are not UTF-8 masked, see read_record) fed
// to nlohmann through an iterator that counts the bytes handed out.

class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, const char* base, std::size_t* consumed)
      : p_(p), base_(base), consumed_(consumed) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    *consumed_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// ---------------------------------------------------------------------------
// The SAX handler

struct Failure {
  ReadError::Kind kind;
  std::string path;
  Problem problem;
};

class Handler {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  Handler(std::string_view text, const Schema& top, std::vector<std::size_t> bad_bytes)
      : t_(text), top_(top), bad_bytes_(std::move(bad_bytes)) {}

  std::size_t* consumed() { return &consumed_; }
  bool done() const { return done_; }
  std::optional<Value>& result() { return result_; }
  std::optional<Failure>& failure() { return failure_; }

  // Reports what stands at the very start without parsing (a byte-order mark,
  // which nlohmann would skip silently).
  bool fail_at_start() { return fail_syntax_from(0, nullptr); }

  // -- SAX events ----------------------------------------------------------

  bool null() { return scalar(Scalar{Scalar::kNull}, consumed_); }
  bool boolean(bool v) {
    Scalar s{Scalar::kBool};
    s.b = v;
    return scalar(s, consumed_);
  }
  bool number_integer(number_integer_t v) {
    const std::size_t end = number_end();
    if (v == 0) {
      // Only "-0" arrives here as 0 (a plain 0 is unsigned). It counts as a
      // floating-point -0.0, and a digit after it is a malformed number.
      if (end < t_.size() && is_digit(t_[end])) return leading_zero(end);
      Scalar s{Scalar::kFloat};
      s.d = -0.0;
      return scalar(s, end);
    }
    Scalar s{Scalar::kSigned};
    s.i = v;
    return scalar(s, end);
  }
  bool number_unsigned(number_unsigned_t v) {
    const std::size_t end = number_end();
    if (v == 0 && end < t_.size() && is_digit(t_[end])) return leading_zero(end);
    Scalar s{Scalar::kUnsigned};
    s.u = v;
    return scalar(s, end);
  }
  bool number_float(number_float_t v, const string_t&) {
    Scalar s{Scalar::kFloat};
    s.d = v;
    return scalar(s, number_end());
  }
  bool string(string_t& v) {
    Scalar s{Scalar::kString};
    s.s = &v;
    return scalar(s, consumed_);
  }
  bool binary(binary_t&) { return fail_syntax_from(last_end_, nullptr); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }

  bool key(string_t& k) {
    const std::size_t end = consumed_;
    if (!skipped_.empty()) {
      skipped_.back().after_key = true;
      skipped_.back().any = true;
      last_end_ = end;
      return true;
    }
    Frame& f = frames_.back();
    // The keys of a record are read as text, so they must be valid UTF-8.
    if (has_bad_bytes(last_end_, end)) {
      return fail(ReadError::Kind::kSyntax, f.path, {"invalid unicode code point", end});
    }
    const auto& fields = f.schema->fields();
    int index = -1;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == k) {
        index = static_cast<int>(i);
        break;
      }
    }
    if (index >= 0 && f.seen[static_cast<std::size_t>(index)]) {
      // The deserializer has read past the white space after the key (and a
      // '}' there) when it notices.
      std::size_t at = end;
      while (at < t_.size() && is_ws(t_[at])) ++at;
      if (at < t_.size() && t_[at] == '}') ++at;
      return fail(ReadError::Kind::kData, f.path, {"duplicate field `" + k + "`", at});
    }
    if (index >= 0) {
      f.seen[static_cast<std::size_t>(index)] = true;
    } else {
      f.unknown_key = k;
    }
    f.pending = index;
    f.after_key = true;
    f.any = true;
    last_end_ = end;
    return true;
  }

  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return fail_syntax_from(last_end_, nullptr);
  }

 private:
  struct Scalar {
    enum Kind { kNull, kBool, kUnsigned, kSigned, kFloat, kString } kind;
    bool b = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0.0;
    string_t* s = nullptr;
  };

  enum class FrameType { kRecordObject, kRecordArray, kList };

  struct Frame {
    FrameType type;
    const Schema* schema;
    std::string path;
    std::vector<Value> items;
    std::vector<bool> seen;  // record object: fields given so far
    int pending = -1;        // record object: field of the current key, -1 unknown
    std::string unknown_key;
    bool after_key = false;  // record object: a key was read, its value not yet
    bool any = false;        // record object: a member has begun
  };

  // A container inside a skipped value.
  struct Skipped {
    bool object;
    bool any = false;
    bool after_key = false;
  };

  // What the next value is read as.
  struct Target {
    const Schema* schema = nullptr;  // nullptr: skipped
    bool overflow = false;           // an array-form record already has all its fields
  };

  Target target() const {
    if (frames_.empty()) return {&top_, false};
    const Frame& f = frames_.back();
    switch (f.type) {
      case FrameType::kRecordObject:
        if (f.pending < 0) return {nullptr, false};
        return {f.schema->fields()[static_cast<std::size_t>(f.pending)].schema.get(), false};
      case FrameType::kRecordArray:
        if (f.items.size() >= f.schema->fields().size()) return {nullptr, true};
        return {f.schema->fields()[f.items.size()].schema.get(), false};
      case FrameType::kList:
        return {f.schema->inner().get(), false};
    }
    return {};
  }

  // Path of the value that comes next at this level.
  std::string value_path() const {
    if (!skipped_.empty()) return skipped_path_;
    if (frames_.empty()) return {};
    const Frame& f = frames_.back();
    switch (f.type) {
      case FrameType::kRecordObject:
        if (f.pending < 0) return join_key(f.path, f.unknown_key);
        return join_key(f.path, f.schema->fields()[static_cast<std::size_t>(f.pending)].name);
      case FrameType::kRecordArray:
      case FrameType::kList:
        return join_index(f.path, f.items.size());
    }
    return {};
  }

  Context context() const {
    Context c;
    if (!skipped_.empty()) {
      const Skipped& s = skipped_.back();
      c.ignored = true;
      c.value_ignored = true;
      c.container_path = c.value_path = skipped_path_;
      if (s.object) {
        c.where = s.after_key ? Where::kAfterKey : s.any ? Where::kObjectNext : Where::kObjectFirst;
      } else {
        c.where = s.any ? Where::kArrayNext : Where::kArrayFirst;
      }
      return c;
    }
    if (frames_.empty()) {
      c.where = done_ ? Where::kTopEnd : Where::kTopValue;
      return c;
    }
    const Frame& f = frames_.back();
    c.container_path = f.path;
    c.value_path = value_path();
    switch (f.type) {
      case FrameType::kRecordObject:
        c.value_ignored = f.after_key && f.pending < 0;
        c.where = f.after_key ? Where::kAfterKey : f.any ? Where::kObjectNext : Where::kObjectFirst;
        break;
      case FrameType::kRecordArray:
        if (f.items.size() >= f.schema->fields().size()) c.where = Where::kRecordArrayFull;
        else c.where = f.items.empty() ? Where::kArrayFirst : Where::kArrayNext;
        break;
      case FrameType::kList:
        c.where = f.items.empty() ? Where::kArrayFirst : Where::kArrayNext;
        break;
    }
    return c;
  }

  bool fail(ReadError::Kind kind, std::string path, Problem p) {
    failure_ = Failure{kind, std::move(path), std::move(p)};
    return false;
  }

  // A syntax failure somewhere after `from`, named the serde way.
  bool fail_syntax_from(std::size_t from, const Context* given) {
    const Context c = given != nullptr ? *given : context();
    auto found = SyntaxScan(t_, from, false).run(c);
    // nlohmann is stricter than that deserializer inside skipped values (lone
    // surrogate escapes, numbers beyond the double range); name the problem as
    // if the value were read.
    if (!found) found = SyntaxScan(t_, from, true).run(c);
    if (!found) {
      return fail(ReadError::Kind::kSyntax, c.value_path, {"expected value", std::min(consumed_, t_.size())});
    }
    return fail(ReadError::Kind::kSyntax, found->in_value ? c.value_path : c.container_path,
                std::move(found->problem));
  }

  bool trailing_in_record_array() { return fail_syntax_from(last_end_, nullptr); }

  bool leading_zero(std::size_t end) {
    std::string path = value_path();
    const Target t = target();
    if (skipped_.empty() && t.overflow) return trailing_in_record_array();
    return fail(ReadError::Kind::kSyntax, std::move(path),
                {"invalid number", std::min(t_.size(), end + 1)});
  }

  bool has_bad_bytes(std::size_t from, std::size_t to) const {
    const auto it = std::lower_bound(bad_bytes_.begin(), bad_bytes_.end(), from);
    return it != bad_bytes_.end() && *it < to;
  }

  // End of the number token that was just read: nlohmann has looked one byte
  // past it, so the count cannot be used as it is.
  std::size_t number_end() const {
    std::size_t i = last_end_;
    const std::size_t n = t_.size();
    while (i < n && (is_ws(t_[i]) || t_[i] == ':' || t_[i] == ',')) ++i;
    if (i < n && t_[i] == '-') ++i;
    if (i < n && t_[i] == '0') {
      ++i;
    } else {
      while (i < n && is_digit(t_[i])) ++i;
    }
    if (i < n && t_[i] == '.') {
      ++i;
      while (i < n && is_digit(t_[i])) ++i;
    }
    if (i < n && (t_[i] == 'e' || t_[i] == 'E')) {
      ++i;
      if (i < n && (t_[i] == '+' || t_[i] == '-')) ++i;
      while (i < n && is_digit(t_[i])) ++i;
    }
    return i;
  }

  static std::string found_text(const Scalar& x) {
    switch (x.kind) {
      case Scalar::kNull: return "null";
      case Scalar::kBool: return x.b ? "boolean `true`" : "boolean `false`";
      case Scalar::kUnsigned: return "integer `" + std::to_string(x.u) + "`";
      case Scalar::kSigned: return "integer `" + std::to_string(x.i) + "`";
      case Scalar::kFloat: return "floating point `" + float_text(x.d) + "`";
      case Scalar::kString: return "string " + debug_quoted(*x.s);
    }
    return "value";
  }

  static float to_f32(double d) {
    // Values at or beyond the rounding boundary of the largest float become
    // infinite (a plain conversion would be undefined there).
    constexpr double kOverflow = 0x1.ffffffp127;
    if (std::fabs(d) >= kOverflow) {
      return std::signbit(d) ? -std::numeric_limits<float>::infinity()
                             : std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(d);
  }

  // The scalar as the schema reads it, or the message refusing it.
  static std::variant<Value, std::string> convert(const Schema& s, const Scalar& x) {
    switch (s.kind()) {
      case Schema::Kind::kString:
        if (x.kind == Scalar::kString) return Value{std::move(*x.s)};
        break;
      case Schema::Kind::kBool:
        if (x.kind == Scalar::kBool) return Value{x.b};
        break;
      case Schema::Kind::kU32:
        if (x.kind == Scalar::kUnsigned) {
          if (x.u <= std::numeric_limits<std::uint32_t>::max()) {
            return Value{static_cast<std::uint32_t>(x.u)};
          }
          return invalid_value(found_text(x), s);
        }
        if (x.kind == Scalar::kSigned) return invalid_value(found_text(x), s);
        break;
      case Schema::Kind::kI32:
        if (x.kind == Scalar::kUnsigned) {
          if (x.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            return Value{static_cast<std::int32_t>(x.u)};
          }
          return invalid_value(found_text(x), s);
        }
        if (x.kind == Scalar::kSigned) {
          if (x.i >= std::numeric_limits<std::int32_t>::min() &&
              x.i <= std::numeric_limits<std::int32_t>::max()) {
            return Value{static_cast<std::int32_t>(x.i)};
          }
          return invalid_value(found_text(x), s);
        }
        break;
      case Schema::Kind::kF32:
        if (x.kind == Scalar::kUnsigned) return Value{static_cast<float>(x.u)};
        if (x.kind == Scalar::kSigned) return Value{static_cast<float>(x.i)};
        if (x.kind == Scalar::kFloat) return Value{to_f32(x.d)};
        break;
      case Schema::Kind::kF64:
        if (x.kind == Scalar::kUnsigned) return Value{static_cast<double>(x.u)};
        if (x.kind == Scalar::kSigned) return Value{static_cast<double>(x.i)};
        if (x.kind == Scalar::kFloat) return Value{x.d};
        break;
      case Schema::Kind::kList:
      case Schema::Kind::kRecord:
      case Schema::Kind::kOptional:
        break;
    }
    return invalid_type(found_text(x), s);
  }

  // A value is complete at the current level.
  void accept(Value v) {
    if (frames_.empty()) {
      result_ = std::move(v);
      done_ = true;
      return;
    }
    Frame& f = frames_.back();
    switch (f.type) {
      case FrameType::kRecordObject:
        f.items[static_cast<std::size_t>(f.pending)] = std::move(v);
        f.after_key = false;
        break;
      case FrameType::kRecordArray:
      case FrameType::kList:
        f.items.push_back(std::move(v));
        break;
    }
  }

  // A skipped value (under an unknown key) is complete.
  void skipped_done() {
    if (!skipped_.empty()) {
      skipped_.back().any = true;
      skipped_.back().after_key = false;
      return;
    }
    frames_.back().after_key = false;
  }

  bool scalar(const Scalar& x, std::size_t end) {
    if (!skipped_.empty()) {
      skipped_done();
      last_end_ = end;
      return true;
    }
    const Target t = target();
    if (t.overflow) return trailing_in_record_array();
    if (t.schema == nullptr) {
      skipped_done();
      last_end_ = end;
      return true;
    }
    // A string that is read must be valid UTF-8, whatever was expected.
    if (x.kind == Scalar::kString && has_bad_bytes(last_end_, end)) {
      return fail(ReadError::Kind::kSyntax, value_path(), {"invalid unicode code point", end});
    }
    const Schema* s = t.schema;
    if (s->kind() == Schema::Kind::kOptional) {
      if (x.kind == Scalar::kNull) {
        accept(Value{});
        last_end_ = end;
        return true;
      }
      s = s->inner().get();
    }
    auto converted = convert(*s, x);
    if (auto* message = std::get_if<std::string>(&converted)) {
      return fail(ReadError::Kind::kData, value_path(), {std::move(*message), end});
    }
    accept(std::get<Value>(std::move(converted)));
    last_end_ = end;
    return true;
  }

  bool open(bool object) {
    const std::size_t end = consumed_;
    if (!skipped_.empty()) {
      skipped_.back().any = true;
      skipped_.push_back(Skipped{object});
      last_end_ = end;
      return true;
    }
    const Target t = target();
    if (t.overflow) return trailing_in_record_array();
    if (t.schema == nullptr) {
      skipped_path_ = value_path();
      skipped_.push_back(Skipped{object});
      last_end_ = end;
      return true;
    }
    const Schema* s = t.schema;
    if (s->kind() == Schema::Kind::kOptional) s = s->inner().get();
    const bool fits = s->kind() == Schema::Kind::kRecord ||
                      (!object && s->kind() == Schema::Kind::kList);
    if (!fits) {
      // Refused before the bracket is consumed.
      return fail(ReadError::Kind::kData, value_path(),
                  {invalid_type(object ? "map" : "sequence", *s), end - 1});
    }
    Frame f;
    f.schema = s;
    f.path = value_path();
    if (s->kind() == Schema::Kind::kList) {
      f.type = FrameType::kList;
    } else if (object) {
      f.type = FrameType::kRecordObject;
      f.items.resize(s->fields().size());
      f.seen.assign(s->fields().size(), false);
    } else {
      f.type = FrameType::kRecordArray;
      f.items.reserve(s->fields().size());
    }
    frames_.push_back(std::move(f));
    last_end_ = end;
    return true;
  }

  bool close() {
    const std::size_t end = consumed_;
    last_end_ = end;
    if (!skipped_.empty()) {
      skipped_.pop_back();
      skipped_done();
      return true;
    }
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (f.type == FrameType::kRecordObject) {
      const auto& fields = f.schema->fields();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (f.seen[i]) continue;
        if (fields[i].schema->kind() != Schema::Kind::kOptional) {
          return fail(ReadError::Kind::kData, f.path, {"missing field `" + fields[i].name + "`", end});
        }
      }
    } else if (f.type == FrameType::kRecordArray) {
      const std::size_t want = f.schema->fields().size();
      if (f.items.size() < want) {
        return fail(ReadError::Kind::kData, f.path,
                    {"invalid length " + std::to_string(f.items.size()) + ", expected struct " +
                         f.schema->name() + " with " + std::to_string(want) +
                         (want == 1 ? " element" : " elements"),
                     end});
      }
    }
    accept(Value{std::move(f.items)});
    return true;
  }

  std::string_view t_;
  const Schema& top_;
  std::vector<std::size_t> bad_bytes_;  // offsets of bytes that are not UTF-8, ascending
  std::size_t consumed_ = 0;
  std::size_t last_end_ = 0;
  std::vector<Frame> frames_;
  std::vector<Skipped> skipped_;
  std::string skipped_path_;
  bool done_ = false;
  std::optional<Value> result_;
  std::optional<Failure> failure_;
};

// Offsets of every byte that belongs to no well-formed UTF-8 sequence.
std::vector<std::size_t> bad_utf8_bytes(std::string_view text) {
  std::vector<std::size_t> bad;
  if (is_valid_utf8(text)) return bad;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i + 1;
    while (next < text.size() && next - i < 4 &&
           (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) {
      ++next;
    }
    // Try the longest candidate first; a shorter valid prefix means the
    // sequence ends earlier.
    std::size_t len = 0;
    for (std::size_t l = next - i; l >= 1; --l) {
      if (is_valid_utf8(text.substr(i, l))) {
        len = l;
        break;
      }
    }
    if (len == 0) {
      bad.push_back(i);
      ++i;
    } else {
      i += len;
    }
  }
  return bad;
}

std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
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
  std::vector<std::size_t> bad = bad_utf8_bytes(text);
  // nlohmann refuses bytes that are not UTF-8 anywhere, the deserializer only
  // in text that it reads; mask them with '?' (same length, so positions
  // hold) and let the handler decide where they matter.
  std::string masked;
  std::string_view input = text;
  if (!bad.empty()) {
    masked.assign(text);
    for (std::size_t b : bad) masked[b] = '?';
    input = masked;
  }

  Handler handler(text, schema, std::move(bad));
  bool parsed = false;
  if (!text.empty() && text[0] == '\xEF') {
    // nlohmann skips a byte-order mark by itself; a record never starts with one.
    handler.fail_at_start();
  } else {
    try {
      CountingIterator first(input.data(), input.data(), handler.consumed());
      CountingIterator last(input.data() + input.size(), input.data(), handler.consumed());
      parsed = json::sax_parse(first, last, &handler, json::input_format_t::json,
                               trailing == Trailing::kForbid);
    } catch (const std::exception& e) {
      return ReadError{ReadError::Kind::kSyntax, std::string("unreadable JSON: ") + e.what()};
    }
  }

  if (auto& f = handler.failure(); f.has_value()) {
    const auto [line, column] = line_and_column(text, f->problem.offset);
    std::string message;
    if (!f->path.empty()) message = f->path + ": ";
    message += f->problem.message + " at line " + std::to_string(line) + " column " +
               std::to_string(column);
    return ReadError{f->kind, std::move(message)};
  }
  if (!parsed || !handler.done() || !handler.result().has_value()) {
    return ReadError{ReadError::Kind::kSyntax, "EOF while parsing a value at line 1 column 0"};
  }
  return std::move(*handler.result());
}

}  // namespace quillon::core
