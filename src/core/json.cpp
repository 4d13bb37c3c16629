#include "core/json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>

namespace vendaro::core::json {
namespace {

// Counts lines and columns as the nlohmann lexer consumes bytes.
struct Tracker {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  void advance(char c) {
    if (c == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  Position pos() const { return {line, column}; }
};

struct TrackingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  Tracker* tracker = nullptr;

  reference operator*() const { return *p; }
  TrackingIterator& operator++() {
    tracker->advance(*p);
    ++p;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const TrackingIterator& o) const { return p == o.p; }
  bool operator!=(const TrackingIterator& o) const { return p != o.p; }
};

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(Tracker& t, std::string_view text) : tracker_(t), text_(text) {}

  bool null() override { return add(Value{}); }
  bool boolean(bool val) override {
    Value v;
    v.type = Type::Bool;
    v.boolean = val;
    return add(std::move(v));
  }
  bool number_integer(number_integer_t val) override {
    Value v;
    if (val < 0) {
      v.type = Type::Signed;
      v.i = val;
    } else {
      v.type = Type::Unsigned;
      v.u = static_cast<std::uint64_t>(val);
    }
    return add(std::move(v));
  }
  bool number_unsigned(number_unsigned_t val) override {
    Value v;
    v.type = Type::Unsigned;
    v.u = val;
    return add(std::move(v));
  }
  bool number_float(number_float_t val, const string_t&) override {
    if (!std::isfinite(val)) {
      error_ = Error{"number out of range", tracker_.pos()};
      return false;
    }
    Value v;
    v.type = Type::Float;
    v.f = val;
    return add(std::move(v));
  }
  bool string(string_t& val) override {
    Value v;
    v.type = Type::String;
    v.str = std::move(val);
    return add(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (too_deep()) return false;
    Value v;
    v.type = Type::Object;
    stack_.push_back(std::move(v));
    return true;
  }
  bool key(string_t& val) override {
    stack_.back().members.push_back(Member{std::move(val), Value{}});
    stack_.back().key_positions.push_back(tracker_.pos());
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (too_deep()) return false;
    Value v;
    v.type = Type::Array;
    stack_.push_back(std::move(v));
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t offset, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string msg = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    auto colon = msg.find(": ");
    if (colon != std::string::npos) msg = msg.substr(colon + 2);
    Tracker at;
    for (std::size_t i = 0; i + 1 < offset && i < text_.size(); ++i) at.advance(text_[i]);
    if (offset > 0 && offset <= text_.size() && text_[offset - 1] != '\n') ++at.column;
    error_ = Error{msg, at.pos()};
    return false;
  }

  Value result;
  std::optional<Error> error_;

 private:
  // The container just opened would be the MAX_NESTING-th level.
  bool too_deep() {
    if (stack_.size() + 1 < MAX_NESTING) return false;
    error_ = Error{"recursion limit exceeded", tracker_.pos()};
    return true;
  }
  bool close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(v));
  }
  bool add(Value v) {
    v.pos = tracker_.pos();
    if (stack_.empty()) {
      result = std::move(v);
    } else if (stack_.back().type == Type::Array) {
      stack_.back().items.push_back(std::move(v));
    } else {
      stack_.back().members.back().second = std::move(v);
    }
    return true;
  }
  Tracker& tracker_;
  std::string_view text_;
  std::vector<Value> stack_;
};

std::string float_for_message(double f) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos && std::isfinite(f)) s += ".0";
  return s;
}

// Shortest digits and decimal exponent of a finite non-zero magnitude; returns the digits and k
// such that the value is digits * 10^k.
template <class F>
std::pair<std::string, int> shortest_digits(F x) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  auto e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  int exp10 = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int k = exp10 - static_cast<int>(digits.size()) + 1;
  return {digits, k};
}

// The layout of the shortest-digit float writer that serde uses.
std::string layout(bool negative, const std::string& digits, int k, int max_int, int min_frac) {
  std::string out = negative ? "-" : "";
  int length = static_cast<int>(digits.size());
  int kk = length + k;
  if (0 <= k && kk <= max_int) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_int) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (min_frac < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

const char* type_name(Type t) {
  switch (t) {
    case Type::Null:
      return "null";
    default:
      return "";
  }
}

}  // namespace

Value::Value(const Value& other) = default;

Value::Value(Value&& other) noexcept = default;

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // The old tree goes with `old`, through the iterative destructor.
  Value old(std::move(*this));
  type = other.type;
  boolean = other.boolean;
  u = other.u;
  i = other.i;
  f = other.f;
  str = std::move(other.str);
  items = std::move(other.items);
  members = std::move(other.members);
  key_positions = std::move(other.key_positions);
  pos = other.pos;
  return *this;
}

Value::~Value() {
  if (items.empty() && members.empty()) return;
  // Children with children of their own move to a worklist, so each destructor that runs below
  // meets only values without children.
  std::vector<Value> pending;
  auto adopt_children = [&pending](Value& v) {
    for (auto& item : v.items)
      if (!item.items.empty() || !item.members.empty()) pending.push_back(std::move(item));
    for (auto& member : v.members) {
      Value& child = member.second;
      if (!child.items.empty() || !child.members.empty()) pending.push_back(std::move(child));
    }
    v.items.clear();
    v.members.clear();
  };
  adopt_children(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    adopt_children(v);
  }
}

double Value::as_double() const {
  switch (type) {
    case Type::Unsigned:
      return static_cast<double>(u);
    case Type::Signed:
      return static_cast<double>(i);
    case Type::Float:
      return f;
    default:
      return 0;
  }
}

const Value* Value::find(std::string_view key) const {
  for (const auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

Value Value::string_value(std::string s) {
  Value v;
  v.type = Type::String;
  v.str = std::move(s);
  return v;
}

std::string Error::text() const {
  if (pos.line == 0) return message;
  return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

Result<Value> parse(std::string_view text) {
  // The nlohmann lexer skips a byte-order mark; a JSON text must not start with one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return tl::unexpected(Error{"expected value", {1, 1}});
  Tracker tracker;
  TrackingIterator first{text.data(), &tracker};
  TrackingIterator last{text.data() + text.size(), &tracker};
  TreeBuilder builder(tracker, text);
  bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                      true, false);
  if (!ok || builder.error_) {
    if (builder.error_) return tl::unexpected(*builder.error_);
    return tl::unexpected(Error{"invalid JSON", tracker.pos()});
  }
  // The lexer ends its input at a NUL byte; one can only stand after the value.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    Tracker at;
    for (std::size_t i = 0; i <= nul; ++i) at.advance(text[i]);
    return tl::unexpected(Error{"trailing characters", at.pos()});
  }
  return std::move(builder.result);
}

std::string describe(const Value& v) {
  switch (v.type) {
    case Type::Null:
      return type_name(v.type);
    case Type::Bool:
      return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case Type::Unsigned:
      return "integer `" + std::to_string(v.u) + "`";
    case Type::Signed:
      return "integer `" + std::to_string(v.i) + "`";
    case Type::Float:
      return "floating point `" + float_for_message(v.f) + "`";
    case Type::String:
      return "string " + json::quote_string(v.str);
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  return "value";
}

Error invalid_type(const Value& v, std::string_view expected) {
  return {"invalid type: " + describe(v) + ", expected " + std::string(expected), v.pos};
}
Error invalid_value(const Value& v, std::string_view expected) {
  return {"invalid value: " + describe(v) + ", expected " + std::string(expected), v.pos};
}
Error invalid_length(std::size_t len, std::string_view expected, Position pos) {
  return {"invalid length " + std::to_string(len) + ", expected " + std::string(expected), pos};
}
Error missing_field(std::string_view name, Position pos) {
  return {"missing field `" + std::string(name) + "`", pos};
}
Error duplicate_field(std::string_view name, Position pos) {
  return {"duplicate field `" + std::string(name) + "`", pos};
}
Error unknown_variant(std::string_view name, std::span<const std::string_view> variants,
                      Position pos) {
  std::string msg = "unknown variant `" + std::string(name) + "`, expected ";
  if (variants.empty()) {
    msg += "no variants";
  } else if (variants.size() == 1) {
    msg += "`" + std::string(variants[0]) + "`";
  } else if (variants.size() == 2) {
    msg += "`" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
  } else {
    msg += "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i) msg += ", ";
      msg += "`" + std::string(variants[i]) + "`";
    }
  }
  return {msg, pos};
}

Result<std::string> as_string(const Value& v) {
  if (v.type != Type::String) return tl::unexpected(invalid_type(v, "a string"));
  return v.str;
}

Result<std::optional<std::string>> as_optional_string(const Value& v) {
  if (v.type == Type::Null) return std::optional<std::string>();
  if (v.type != Type::String) return tl::unexpected(invalid_type(v, "a string"));
  return std::optional<std::string>(v.str);
}

Result<bool> as_bool(const Value& v) {
  if (v.type != Type::Bool) return tl::unexpected(invalid_type(v, "a boolean"));
  return v.boolean;
}

namespace {
template <class T>
Result<T> as_unsigned(const Value& v, std::string_view name) {
  if (v.type == Type::Unsigned) {
    if (v.u > std::numeric_limits<T>::max()) return tl::unexpected(invalid_value(v, name));
    return static_cast<T>(v.u);
  }
  if (v.type == Type::Signed) return tl::unexpected(invalid_value(v, name));
  return tl::unexpected(invalid_type(v, name));
}
}  // namespace

Result<std::uint16_t> as_u16(const Value& v) {
  return as_unsigned<std::uint16_t>(v, "u16");
}
Result<std::uint32_t> as_u32(const Value& v) {
  return as_unsigned<std::uint32_t>(v, "u32");
}
Result<std::uint64_t> as_u64(const Value& v) {
  return as_unsigned<std::uint64_t>(v, "u64");
}

Result<float> as_f32(const Value& v) {
  if (!v.is_number()) return tl::unexpected(invalid_type(v, "f32"));
  double d = v.as_double();
  // Beyond the float range the nearest value is infinite (a plain cast would be undefined).
  if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

Result<double> as_f64(const Value& v) {
  if (!v.is_number()) return tl::unexpected(invalid_type(v, "f64"));
  return v.as_double();
}

Result<void> decode_record(const Value& v, std::string_view record_name,
                           std::span<const std::string_view> fields,
                           const std::function<Result<void>(std::size_t, const Value&)>& field,
                           std::uint64_t required, std::size_t min_array) {
  const std::string expected = "struct " + std::string(record_name);
  if (v.type == Type::Array) {
    if (v.items.size() > fields.size())
      return tl::unexpected(invalid_length(v.items.size(), "fewer elements in array", v.pos));
    if (v.items.size() < min_array) {
      return tl::unexpected(
          invalid_length(v.items.size(),
                         expected + " with " + std::to_string(fields.size()) + " elements", v.pos));
    }
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      auto r = field(i, v.items[i]);
      if (!r) return r;
    }
    return {};
  }
  if (v.type != Type::Object) return tl::unexpected(invalid_type(v, expected));
  std::uint64_t seen = 0;
  for (std::size_t m = 0; m < v.members.size(); ++m) {
    const auto& [k, value] = v.members[m];
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] != k) continue;
      if (seen & (1ULL << i)) return tl::unexpected(duplicate_field(k, v.key_positions[m]));
      seen |= 1ULL << i;
      auto r = field(i, value);
      if (!r) return r;
      break;
    }
  }
  std::uint64_t missing = required & ~seen;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (missing & (1ULL << i)) return tl::unexpected(missing_field(fields[i], v.pos));
  return {};
}

Result<void> decode_list(const Value& v, const std::function<Result<void>(const Value&)>& element) {
  if (v.type != Type::Array) return tl::unexpected(invalid_type(v, "a sequence"));
  for (const auto& item : v.items) {
    auto r = element(item);
    if (!r) return r;
  }
  return {};
}

std::string format_f32(float x) {
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  auto [digits, k] = shortest_digits(std::fabs(x));
  return layout(std::signbit(x), digits, k, 13, -6);
}

std::string format_f64(double x) {
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  auto [digits, k] = shortest_digits(std::fabs(x));
  return layout(std::signbit(x), digits, k, 16, -5);
}

void append_quoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string quote_string(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  auto& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  if (pretty_) newline_indent();
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back({true, true});
  return *this;
}

Writer& Writer::end_object() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += '}';
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({false, true});
  return *this;
}

Writer& Writer::end_array() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += ']';
  return *this;
}

Writer& Writer::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
  return *this;
}

Writer& Writer::optional_string(const std::optional<std::string>& s) {
  return s ? string(*s) : null();
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::u64(std::uint64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::i64(std::int64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::f32(float x) {
  if (!std::isfinite(x)) return null();
  before_value();
  out_ += format_f32(x);
  return *this;
}

Writer& Writer::f64(double x) {
  if (!std::isfinite(x)) return null();
  before_value();
  out_ += format_f64(x);
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace vendaro::core::json
