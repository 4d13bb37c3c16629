#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vendaro::core::json {

// Line and column (1-based line; column counts bytes) just after a token; line 0 means the value
// was not read from text.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

enum class Type { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

struct Member;

// Containers nested deeper than this are refused by `parse` ("recursion limit exceeded").
inline constexpr std::size_t MAX_NESTING = 128;

// A parsed JSON value. Unlike a map, an object keeps its members in text order with duplicates,
// so decoders can refuse a repeated field; integers and floats stay apart as in the text.
// Destroying or overwriting a value takes its tree apart without recursion, so any depth is safe.
struct Value {
  Value() = default;
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Signed (always negative)
  double f = 0;         // Float
  std::string str;
  std::vector<Value> items;
  std::vector<Member> members;
  std::vector<Position> key_positions;  // one per member
  Position pos;                         // end of the value

  bool is_number() const {
    return type == Type::Unsigned || type == Type::Signed || type == Type::Float;
  }
  double as_double() const;
  // First member with this key, or null.
  const Value* find(std::string_view key) const;

  static Value string_value(std::string s);
};

// One object member; `first`/`second` so it reads like a map entry.
struct Member {
  std::string first;
  Value second;
};

// A decoding failure: a serde-style message and where it happened.
struct Error {
  std::string message;
  Position pos;
  // The message, with " at line L column C" when the position is known.
  std::string text() const;
};

template <class T>
using Result = tl::expected<T, Error>;

// Parses one JSON text strictly: only whitespace may surround the value; strings must be valid
// UTF-8; a number beyond the double range is refused; at most MAX_NESTING - 1 containers may
// enclose each other, as in the serde-style reader whose texts these are.
Result<Value> parse(std::string_view text);

// serde's description of an unexpected value: "integer `5`", "string \"x\"", "sequence", ...
std::string describe(const Value& v);
Error invalid_type(const Value& v, std::string_view expected);
Error invalid_value(const Value& v, std::string_view expected);
Error invalid_length(std::size_t len, std::string_view expected, Position pos = {});
Error missing_field(std::string_view name, Position pos = {});
Error duplicate_field(std::string_view name, Position pos = {});
Error unknown_variant(std::string_view name, std::span<const std::string_view> variants,
                      Position pos = {});

// Scalar decoders with serde's texts.
Result<std::string> as_string(const Value& v);
Result<std::optional<std::string>> as_optional_string(const Value& v);
Result<bool> as_bool(const Value& v);
Result<std::uint16_t> as_u16(const Value& v);
Result<std::uint32_t> as_u32(const Value& v);
Result<std::uint64_t> as_u64(const Value& v);
Result<float> as_f32(const Value& v);
Result<double> as_f64(const Value& v);

// Decodes a record given as an object keyed by `fields` or as an array of the values in that
// order. Unknown keys are skipped; a repeated known key is refused. `field(i, value)` decodes
// field i into the caller's record; fields not given keep the caller's defaults, except those
// whose bit is set in `required`, which are refused as missing. `min_array` is the number of
// array elements that must be present (0 when trailing values may be left out).
Result<void> decode_record(const Value& v, std::string_view record_name,
                           std::span<const std::string_view> fields,
                           const std::function<Result<void>(std::size_t, const Value&)>& field,
                           std::uint64_t required = 0, std::size_t min_array = 0);

// Decodes a JSON array element by element.
Result<void> decode_list(const Value& v, const std::function<Result<void>(const Value&)>& element);

// Builds JSON text token by token: compact, or serde's pretty form with two-space indentation.
// Keys come out in the order they are written.
class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& optional_string(const std::optional<std::string>& s);
  Writer& boolean(bool b);
  Writer& null();
  Writer& u64(std::uint64_t n);
  Writer& i64(std::int64_t n);
  // Shortest text that reads back as the same float; null when not finite.
  Writer& f32(float x);
  Writer& f64(double x);
  // An already-encoded compact JSON value.
  Writer& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();
  bool pretty_;
  std::string out_;
  struct Level {
    bool object;
    bool empty;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Shortest round-trip decimal forms (".0" on whole numbers, an exponent for far magnitudes).
std::string format_f32(float x);
std::string format_f64(double x);
// A JSON string literal with serde's escaping.
void append_quoted(std::string& out, std::string_view s);
std::string quote_string(std::string_view s);

}  // namespace vendaro::core::json
