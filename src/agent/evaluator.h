#pragma once
// The arithmetic evaluator behind the agent's `calculate` tool. Pure: no
// state, no side effects, callable from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quillon::agent {

// The deepest nesting of brackets, unary signs and powers that an expression
// may use; deeper text is answered "Expression nested too deeply" instead of
// being evaluated, so that no text can exhaust the stack.
inline constexpr int kMaxExpressionDepth = 256;

// Evaluates one expression: numbers (digits, points and underscores, no
// exponent), + - * / // % and ** or ^, unary signs, parentheses, the
// constants e and pi and the functions round, floor, ceil, sqrt, abs, pow,
// min and max. A tokenizer error wins over every parser error; the trailing
// token check comes before the finiteness check. Errors are texts fit to
// hand back to the model.
Result<double> evaluate_expression(std::string_view text);

// One of the eight functions by its exact lower-case name and argument count;
// "Unsupported math function call: {name}" otherwise.
Result<double> call_math_function(std::string_view name, const std::vector<double>& args);

}  // namespace quillon::agent
