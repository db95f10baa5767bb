/*
 * Turns the text of an arithmetic expression into a finite double or an error message.
 * evaluate_expression first has tokenize cut the whole text into tokens, then lets ExprParser walk
 * them by recursive descent, from sums through products and powers to signs and single values,
 * computing as it goes without building a tree. Function calls gather their arguments there and
 * end in call_math_function. The first error stops the work and is passed up unchanged. A last
 * check refuses left-over tokens and results that are infinite or not a number.
 */
#include "agent/evaluator.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "core/text.h"

namespace quillon::agent {

namespace {

// kPow stands for both "**" and "^", so the parser does not tell them apart.
enum class Tok { kNumber, kIdent, kPlus, kMinus, kStar, kSlash, kDoubleSlash, kPercent, kPow, kLParen, kRParen, kComma };

// `number` has a meaning for kNumber only and `name` for kIdent only; the other kinds leave the
// defaults.
struct Token {
  Token(Tok k, double n = 0.0, std::string s = {}) : kind(k), number(n), name(std::move(s)) {}
  Tok kind;
  double number;
  std::string name;
};

// Byte length of the UTF-8 sequence that starts at `at`; 1 for a byte that
// starts no valid sequence.
std::size_t char_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t n = 1;
  if (lead >= 0xF0) n = 4;
  else if (lead >= 0xE0) n = 3;
  else if (lead >= 0xC0) n = 2;
  // A sequence that is cut short or malformed counts as a single byte, so the caller never slices
  // past the end of the text.
  if (n == 1 || at + n > text.size() || !core::is_valid_utf8(text.substr(at, n))) return 1;
  return n;
}

using core::is_ascii_digit;
using core::is_ascii_letter;

// Reads a run of digits and points (underscores already removed) as the
// nearest double. Out of range: infinity when the whole part is not zero,
// else zero.
Result<double> read_number(const std::string& digits) {
  double value = 0.0;
  const char* first = digits.data();
  const char* last = first + digits.size();
  const auto r = std::from_chars(first, last, value, std::chars_format::fixed);
  // from_chars stops at the first character it cannot use, so "1.2.3" ends at the second point and
  // "." is not read at all; both are refused here. An out-of-range number still consumes all its
  // digits and passes on to the next test.
  if (r.ptr != last || digits.empty()) return fail("Invalid number: " + digits);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves `value` untouched when out of range, so the digits decide: a non-zero
    // digit before the point means too large, otherwise the number was too close to zero.
    for (char c : digits) {
      if (c == '.') break;
      if (c != '0') return std::numeric_limits<double>::infinity();
    }
    return 0.0;
  }
  if (r.ec != std::errc{}) return fail("Invalid number: " + digits);
  return value;
}

// Cuts the text from left to right; the first character outside the grammar ends it with an error.
// No exponent form exists: "1e5" becomes the number 1 and the name "e5", which the parser then
// leaves over as trailing tokens.
Result<std::vector<Token>> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    const std::string_view trimmed = core::trim_start_unicode(rest);
    if (trimmed.size() != rest.size()) {
      i += rest.size() - trimmed.size();
      continue;
    }
    const char c = text[i];
    if (is_ascii_digit(c) || c == '.') {
      std::string digits;
      // Underscores are dropped as digit separators, so "1_000" reads as 1000. One at the front
      // starts a name instead.
      while (i < text.size() && (is_ascii_digit(text[i]) || text[i] == '.' || text[i] == '_')) {
        if (text[i] != '_') digits.push_back(text[i]);
        ++i;
      }
      auto value = read_number(digits);
      if (!value.has_value()) return std::move(value).error();
      tokens.push_back(Token(Tok::kNumber, value.value()));
      continue;
    }
    if (is_ascii_letter(c) || c == '_') {
      const std::size_t start = i;
      while (i < text.size() && (is_ascii_letter(text[i]) || is_ascii_digit(text[i]) || text[i] == '_')) ++i;
      tokens.push_back(Token(Tok::kIdent, 0.0, std::string(text.substr(start, i - start))));
      continue;
    }
    // Pairs are taken greedily: "**" is one power and "//" one floor division, while "***" gives a
    // power followed by a star. Those two cases step `i` themselves and `continue` the outer loop;
    // the single-character ones `break` to the step at its end.
    const bool doubled = i + 1 < text.size() && text[i + 1] == c;
    switch (c) {
      case '*':
        tokens.push_back(Token(doubled ? Tok::kPow : Tok::kStar));
        i += doubled ? 2 : 1;
        continue;
      case '/':
        tokens.push_back(Token(doubled ? Tok::kDoubleSlash : Tok::kSlash));
        i += doubled ? 2 : 1;
        continue;
      case '^': tokens.push_back(Token(Tok::kPow)); break;
      case '+': tokens.push_back(Token(Tok::kPlus)); break;
      case '-': tokens.push_back(Token(Tok::kMinus)); break;
      case '%': tokens.push_back(Token(Tok::kPercent)); break;
      case '(': tokens.push_back(Token(Tok::kLParen)); break;
      case ')': tokens.push_back(Token(Tok::kRParen)); break;
      case ',': tokens.push_back(Token(Tok::kComma)); break;
      default: {
        const std::size_t n = char_length(text, i);
        // Shows a whole multi-byte character where there is one, so the message stays valid UTF-8
        // even when the input is not.
        const std::string shown = n == 1 && static_cast<unsigned char>(c) >= 0x80
                                      ? std::string("\xEF\xBF\xBD")  // U+FFFD for a stray byte
                                      : std::string(text.substr(i, n));
        return fail("Unsupported character in expression: '" + shown + "'");
      }
    }
    ++i;
  }
  return tokens;
}

// Recursive descent over the token list; the value is computed as it goes.
// `depth_` counts the open levels of brackets, signs, calls and powers.
class ExprParser {
 public:
  // Keeps a reference, so the token list must outlive the parser.
  explicit ExprParser(const std::vector<Token>& tokens) : tokens_(tokens) {}

  std::size_t position() const { return pos_; }

  // Lowest level: sums and differences, grouped from the left, so 10 - 4 - 3 is 3. The loop adds
  // no nesting, so a long sum does not use up depth. It stops at the first token it does not know,
  // leaving that to the caller.
  Result<double> parse_expression() {
    auto value = parse_term();
    if (!value.has_value()) return value;
    double v = value.value();
    while (peek(Tok::kPlus) || peek(Tok::kMinus)) {
      const bool plus = tokens_[pos_++].kind == Tok::kPlus;
      auto rhs = parse_term();
      if (!rhs.has_value()) return rhs;
      v = plus ? v + rhs.value() : v - rhs.value();
    }
    return v;
  }

 private:
  bool peek(Tok kind) const { return pos_ < tokens_.size() && tokens_[pos_].kind == kind; }

  // Enters one nesting level; false past the bound.
  bool enter() { return ++depth_ <= kMaxExpressionDepth; }
  static Error too_deep() { return fail("Expression nested too deeply"); }

  Result<double> parse_term() {
    auto value = parse_power();
    if (!value.has_value()) return value;
    double v = value.value();
    while (peek(Tok::kStar) || peek(Tok::kSlash) || peek(Tok::kDoubleSlash) || peek(Tok::kPercent)) {
      const Tok op = tokens_[pos_++].kind;
      auto rhs = parse_power();
      if (!rhs.has_value()) return rhs;
      const double r = rhs.value();
      switch (op) {
        case Tok::kStar: v *= r; break;
        case Tok::kSlash:
          // Tested here because an infinity could vanish again later: 1 / (1 / 0) would come out
          // as 0. The comparison also catches negative zero.
          if (r == 0.0) return fail("Division by zero");
          v /= r;
          break;
        case Tok::kDoubleSlash:
          if (r == 0.0) return fail("Division by zero");
          // Rounds down, not towards zero: -7 // 2 gives -4.
          v = std::floor(v / r);
          break;
        default:
          if (r == 0.0) return fail("Modulo by zero");
          // fmod keeps the sign of the left operand, so -7 % 3 gives -1.
          v = std::fmod(v, r);
          break;
      }
    }
    return v;
  }

  // The exponent is parsed by this same method, which groups from the right: 2^3^2 is 2^9 = 512.
  // The base comes from parse_unary, so a sign belongs to the base: -2^2 is 4.
  Result<double> parse_power() {
    auto base = parse_unary();
    if (!base.has_value()) return base;
    if (!peek(Tok::kPow)) return base;
    ++pos_;
    // Each power in a chain is one more recursive call, so it has to count as a level to bound the
    // stack. After a refusal `depth_` stays raised, which is harmless since the error ends the
    // parse.
    if (!enter()) return too_deep();
    auto exponent = parse_power();
    --depth_;
    if (!exponent.has_value()) return exponent;
    return std::pow(base.value(), exponent.value());
  }

  Result<double> parse_unary() {
    if (pos_ >= tokens_.size()) return fail("Expected number or expression");
    // The reference stays valid while `pos_` moves on, because the token list is not changed
    // during parsing.
    const Token& token = tokens_[pos_];
    switch (token.kind) {
      case Tok::kPlus:
      case Tok::kMinus: {
        ++pos_;
        if (!enter()) return too_deep();
        auto inner = parse_unary();
        --depth_;
        if (!inner.has_value()) return inner;
        return token.kind == Tok::kMinus ? -inner.value() : inner.value();
      }
      case Tok::kNumber:
        ++pos_;
        return token.number;
      case Tok::kLParen: {
        ++pos_;
        if (!enter()) return too_deep();
        auto inner = parse_expression();
        --depth_;
        if (!inner.has_value()) return inner;
        if (!peek(Tok::kRParen)) return fail("Missing ')'");
        ++pos_;
        return inner;
      }
      case Tok::kIdent: {
        ++pos_;
        // A name followed by a bracket is a call, whatever the name; only a bare name is looked up
        // as a constant, so "pi(1)" fails as an unsupported function.
        if (peek(Tok::kLParen)) {
          ++pos_;
          if (!enter()) return too_deep();
          auto args = parse_arguments();
          --depth_;
          if (!args.has_value()) return std::move(args).error();
          return call_math_function(token.name, args.value());
        }
        if (token.name == "e") return 2.718281828459045;
        if (token.name == "pi") return 3.141592653589793;
        return fail("Unknown identifier: " + token.name);
      }
      default:
        return fail("Expected number or expression");
    }
  }

  // After the opening bracket: the arguments and the closing bracket.
  Result<std::vector<double>> parse_arguments() {
    std::vector<double> args;
    // An empty argument list is accepted here and refused by call_math_function, where no function
    // takes zero arguments.
    if (peek(Tok::kRParen)) {
      ++pos_;
      return args;
    }
    auto first = parse_expression();
    if (!first.has_value()) return std::move(first).error();
    args.push_back(first.value());
    while (peek(Tok::kComma)) {
      ++pos_;
      auto next = parse_expression();
      if (!next.has_value()) return std::move(next).error();
      args.push_back(next.value());
    }
    if (!peek(Tok::kRParen)) return fail("Missing ')' after function arguments");
    ++pos_;
    return args;
  }

  const std::vector<Token>& tokens_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

// Picks the function by name and argument count together, so a known name with the wrong count,
// such as sqrt of two values, ends in the same error as an unknown one.
Result<double> call_math_function(std::string_view name, const std::vector<double>& args) {
  const std::size_t n = args.size();
  if (n == 1) {
    const double x = args[0];
    // std::round takes halves away from zero: 2.5 gives 3 and -2.5 gives -3.
    if (name == "round") return std::round(x);
    if (name == "floor") return std::floor(x);
    if (name == "ceil") return std::ceil(x);
    if (name == "sqrt") return std::sqrt(x);
    if (name == "abs") return std::fabs(x);
  }
  if (n == 2 && name == "pow") return std::pow(args[0], args[1]);
  if (n >= 1 && (name == "min" || name == "max")) {
    const bool smallest = name == "min";
    double best = smallest ? std::numeric_limits<double>::infinity()
                           : -std::numeric_limits<double>::infinity();
    for (double x : args) {
      // A comparison with NaN is false, so such arguments are skipped: min(sqrt(-1), 3) is 3. If
      // nothing else remains, the starting infinity comes back.
      if (smallest ? x < best : x > best) best = x;
    }
    return best;
  }
  return fail("Unsupported math function call: " + std::string(name));
}

Result<double> evaluate_expression(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens.has_value()) return std::move(tokens).error();
  ExprParser parser(tokens.value());
  auto value = parser.parse_expression();
  if (!value.has_value()) return value;
  // The parser stops quietly at a token that cannot continue the expression: "1 2" yields 1 at
  // position 1 of 2 and is refused here.
  if (parser.position() < tokens.value().size()) {
    return fail("Unexpected trailing tokens in expression");
  }
  // Catches what the steps above let through, such as sqrt(-1) or a power that overflows.
  if (!std::isfinite(value.value())) return fail("Expression evaluated to non-finite number");
  return value;
}

}  // namespace quillon::agent
