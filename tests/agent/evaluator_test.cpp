// The arithmetic evaluator: values and error texts, as one table.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>

#include "agent/evaluator.h"

namespace quillon::agent {
namespace {

// Runs evaluate_expression over one table in which an expression is paired with either a number or
// an exact error text. The single test walks the rows in order and picks its checks by the kind of
// value a row holds. Besides plain arithmetic, the rows fix which error wins when an expression
// has several, and where the nesting bound lies. repeat builds the rows too long to write out,
// such as 100000 opening brackets.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The alternative held in expected picks the branch of the loop: a double asks for a success, a
// string for a failure with that very text.
struct Case {
  std::string expression;
  std::variant<double, std::string> expected;  // a value or an error text
};

// Some rows fix choices that differ from other languages. Unary minus binds tighter than power, so
// -2 ** 2 is (-2) ** 2 = 4. Floor division rounds down (-7 // 2 = -4), while the remainder takes
// the sign of the left operand (-7 % 3 = -1, 7 % -3 = 1).
TEST(EvaluateExpression, ValuesAndErrors) {
  // The UTF-8 bytes of a no-break space; the white-space row uses it beside an ideographic space,
  // so white space is more than ASCII here.
  const std::string nbsp = "\xC2\xA0";
  // Brackets, signs, powers and function calls all count towards the nesting bound. Characters and
  // numbers are checked over the whole text first, so 1 / 0 + 1.2.3 reports the number; a division
  // by zero is reported in reading order, ahead of brackets nested too deeply after it.
  const std::vector<Case> cases = {
      // precedence and associativity
      {"2 + 3 * 4", 14.0},
      {"(2 + 3) * 4", 20.0},
      {"10 - 4 - 3", 3.0},
      {"2 ** 3 ** 2", 512.0},
      {"2 ^ 10", 1024.0},
      {"-2 ** 2", 4.0},
      {"2 ** -1", 0.5},
      {"--3", 3.0},
      {"+-+3", -3.0},
      {"2 * -3", -6.0},
      {"(3 + 4) * 2 ** 0.5 / max(1, 2)", 7.0 * std::pow(2.0, 0.5) / 2.0},
      // floor division and remainder
      {"7 // 2", 3.0},
      {"-7 // 2", -4.0},
      {"7 % -3", 1.0},
      {"-7 % 3", -1.0},
      {"7.5 % 2", 1.5},
      {"1 / 0", std::string("Division by zero")},
      {"1 // -0.0", std::string("Division by zero")},
      {"0 / 0", std::string("Division by zero")},
      {"5 % 0", std::string("Modulo by zero")},
      {"0 / 0 + 1 / 0", std::string("Division by zero")},
      // numbers
      {"1_000_000 / 4", 250000.0},
      {"1_._5", 1.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1.2.3", std::string("Invalid number: 1.2.3")},
      {"._", std::string("Invalid number: .")},
      {"1" + repeat("0", 400), std::string("Expression evaluated to non-finite number")},
      {"0." + repeat("0", 400) + "1", 0.0},
      // no exponent notation, no implied products
      {"1e5", std::string("Unexpected trailing tokens in expression")},
      {"2pi", std::string("Unexpected trailing tokens in expression")},
      {"2(3)", std::string("Unexpected trailing tokens in expression")},
      // constants and functions
      {"pi", 3.141592653589793},
      {"e", 2.718281828459045},
      {"PI", std::string("Unknown identifier: PI")},
      {"sqrt", std::string("Unknown identifier: sqrt")},
      {"pi(2)", std::string("Unsupported math function call: pi")},
      {"Sqrt(4)", std::string("Unsupported math function call: Sqrt")},
      {"max()", std::string("Unsupported math function call: max")},
      {"round(1, 2)", std::string("Unsupported math function call: round")},
      {"pow(2)", std::string("Unsupported math function call: pow")},
      {"max(3)", 3.0},
      {"min(2, 8, -1)", -1.0},
      {"max(sqrt(-1), 2)", 2.0},
      {"pow(2, 0.5)", std::pow(2.0, 0.5)},
      {"round(2.5)", 3.0},
      {"round(-2.5)", -3.0},
      {"floor(-1.5) + ceil(1.2) + abs(-4) + sqrt(16)", -2.0 + 2.0 + 4.0 + 4.0},
      // only the final value is tested for finiteness
      {"sqrt(-1)", std::string("Expression evaluated to non-finite number")},
      {"10 ** 400", std::string("Expression evaluated to non-finite number")},
      {"1 / 10 ** 400", 0.0},
      {"min(sqrt(-1))", std::string("Expression evaluated to non-finite number")},
      // brackets and argument lists
      {"(1 + 2", std::string("Missing ')'")},
      {"max(1, 2", std::string("Missing ')' after function arguments")},
      {"max(1,)", std::string("Expected number or expression")},
      {"", std::string("Expected number or expression")},
      {"   ", std::string("Expected number or expression")},
      {"1 +", std::string("Expected number or expression")},
      {")", std::string("Expected number or expression")},
      // the tokenizer's error wins over every parser error
      {"3 $", std::string("Unsupported character in expression: '$'")},
      {"(1 + #", std::string("Unsupported character in expression: '#'")},
      {"1 / 0 + 1.2.3", std::string("Invalid number: 1.2.3")},
      {"2 \xC3\x97 3", std::string("Unsupported character in expression: '\xC3\x97'")},
      {"\xFF", std::string("Unsupported character in expression: '\xEF\xBF\xBD'")},
      // white space of any kind
      {"2" + nbsp + "+\n3\t*\xE3\x80\x80" "4", 14.0},
      // trailing tokens are reported before a non-finite value
      {"10 ** 400 5", std::string("Unexpected trailing tokens in expression")},
      // the nesting bound: 256 levels work, one more is refused
      {repeat("(", 256) + "1" + repeat(")", 256), 1.0},
      {repeat("(", 257) + "1" + repeat(")", 257), std::string("Expression nested too deeply")},
      {repeat("-", 256) + "1", 1.0},
      {repeat("-", 257) + "1", std::string("Expression nested too deeply")},
      {"1" + repeat(" ** 1", 256), 1.0},
      {"1" + repeat(" ** 1", 257), std::string("Expression nested too deeply")},
      {repeat("abs(", 300) + "1" + repeat(")", 300), std::string("Expression nested too deeply")},
      {repeat("(", 100000), std::string("Expression nested too deeply")},
      // the first error in reading order
      {repeat("(", 300) + "1 / 0", std::string("Expression nested too deeply")},
      {"1 / 0 + " + repeat("(", 300), std::string("Division by zero")},
  };
  for (const auto& c : cases) {
    // Names the failing row in the output, cut to 60 characters because the longest row has
    // 100000.
    SCOPED_TRACE(c.expression.size() > 60 ? c.expression.substr(0, 60) + "..." : c.expression);
    auto result = evaluate_expression(c.expression);
    if (std::holds_alternative<double>(c.expected)) {
      // ASSERT leaves the test at once, since reading the value of a failed result below would be
      // wrong; the rows after it are then not run. The error text is read just when the check
      // fails.
      ASSERT_TRUE(result.has_value()) << result.error().message;
      // Allows a few units in the last place, which the rows computed with std::pow may need.
      EXPECT_DOUBLE_EQ(result.value(), std::get<double>(c.expected));
    } else {
      ASSERT_FALSE(result.has_value()) << result.value();
      EXPECT_EQ(result.error().message, std::get<std::string>(c.expected));
    }
  }
}

}  // namespace
}  // namespace quillon::agent
