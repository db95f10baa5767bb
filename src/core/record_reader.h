#pragma once
// The strict record reader: reads JSON text into a record described by a
// Schema, with the rules shared by config.json, latest_run.json and every
// request body:
//  - a record is an object (fields in any order) or an array of its field
//    values in declared order (every field, optional ones too; more values
//    than fields is a syntax failure);
//  - unknown keys are skipped (their values must still be well-formed JSON);
//  - a field given twice, a missing required field, a value of the wrong kind
//    or out of range is refused;
//  - u32/u64/i32 take JSON integers only (no fraction, no exponent) in range;
//    f32 takes any number, rounded to the nearest float (beyond the float
//    range: infinite); f64 takes any number; null only where the schema says
//    optional.
// Errors name the field path (history[1].content; a value inside an array
// form is named by its index, history[1][0]) and the line and column.
// Syntax failures and data failures are told apart (HTTP 400 vs 422).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace quillon::core {

class Schema;

struct Field {
  std::string name;
  std::shared_ptr<const Schema> schema;
};

class Schema {
 public:
  enum class Kind { kString, kU32, kI32, kF32, kBool, kList, kRecord, kOptional, kF64, kU64 };

  static std::shared_ptr<const Schema> string();
  static std::shared_ptr<const Schema> u32();
  static std::shared_ptr<const Schema> u64();
  static std::shared_ptr<const Schema> i32();
  static std::shared_ptr<const Schema> f32();
  static std::shared_ptr<const Schema> f64();
  static std::shared_ptr<const Schema> boolean();
  static std::shared_ptr<const Schema> list(std::shared_ptr<const Schema> item);
  static std::shared_ptr<const Schema> optional(std::shared_ptr<const Schema> inner);
  // `name` is the record's type name used in messages ("InferenceConfig").
  static std::shared_ptr<const Schema> record(std::string name, std::vector<Field> fields);

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  const std::vector<Field>& fields() const { return fields_; }
  const std::shared_ptr<const Schema>& inner() const { return inner_; }  // list item or optional value

 private:
  Schema(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string name_;
  std::vector<Field> fields_;
  std::shared_ptr<const Schema> inner_;
};

// A value read by the schema. A record's fields and a list's items are both
// held in `items`; a record's items follow the schema's field order. An
// absent optional is `std::monostate`.
struct Value {
  std::variant<std::monostate, std::string, std::uint32_t, std::int32_t, float, bool,
               std::vector<Value>, double, std::uint64_t>
      data;

  bool is_null() const { return std::holds_alternative<std::monostate>(data); }
  const std::string& str() const { return std::get<std::string>(data); }
  std::uint32_t u32() const { return std::get<std::uint32_t>(data); }
  std::uint64_t u64() const { return std::get<std::uint64_t>(data); }
  std::int32_t i32() const { return std::get<std::int32_t>(data); }
  float f32() const { return std::get<float>(data); }
  double f64() const { return std::get<double>(data); }
  bool boolean() const { return std::get<bool>(data); }
  const std::vector<Value>& items() const { return std::get<std::vector<Value>>(data); }
  std::string take_str() { return std::move(std::get<std::string>(data)); }
  std::vector<Value>& items() { return std::get<std::vector<Value>>(data); }
};

struct ReadError {
  enum class Kind { kSyntax, kData };
  Kind kind;
  // "<path>: <reader message> at line L column C"; no path part at top level.
  // L counts from 1; C is the number of bytes consumed on that line (an empty
  // text gives line 1 column 0). The first problem in the text is reported.
  std::string message;
};

enum class Trailing {
  kForbid,  // files: only JSON white space may follow the value
  kIgnore,  // request bodies: whatever follows the value is not read
};

Result<Value, ReadError> read_record(std::string_view text, const Schema& schema,
                                     Trailing trailing);

}  // namespace quillon::core
