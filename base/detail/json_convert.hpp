// Strict conversions behind json::convert and json::ObjectReader (included by base/json.hpp).
#pragma once

#include <limits>
#include <string>
#include <type_traits>

namespace ondrix::json {
namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
// The allocator is matched as well, so a vector with a custom allocator is also recognised.
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

std::string type_name(const Value& v);
std::string where(std::string_view what);

// The stored kind of the number picks the path, and the range is tested before the cast so that
// nothing wraps: 300 read into std::uint8_t exceeds 255 and is refused instead of becoming 44.
template <class T>
Result<T, std::string> integer(const Value& v, std::string_view what) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return Err{where(what) + "number out of range"};
    return static_cast<T>(u);
  }
  // The parser stores a number without a minus sign as unsigned, so parsed text gets here only
  // with one; a value built in code may also hold a non-negative signed number.
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // The limits need separate handling: the maximum of std::uint64_t cast to std::int64_t would
    // be -1, and every non-negative number would then look too large.
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return Err{where(what) + "negative number where an unsigned one is expected"};
      if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return Err{where(what) + "number out of range"};
    } else {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return Err{where(what) + "number out of range"};
    }
    return static_cast<T>(i);
  }
  // The stored kind decides, not the value, so 1.0 is refused too.
  if (v.is_number_float()) return Err{where(what) + "fractional number where an integer is expected"};
  return Err{where(what) + "expected an integer, found " + type_name(v)};
}

}  // namespace detail

template <class T>
Result<T, std::string> convert(const Value& v, std::string_view what) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    // bool is tested ahead of the integral branch because std::is_integral_v holds for it as well.
    if (!v.is_boolean()) return Err{detail::where(what) + "expected a boolean, found " + detail::type_name(v)};
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return Err{detail::where(what) + "expected a string, found " + detail::type_name(v)};
    return v.get<std::string>();
  } else if constexpr (std::is_integral_v<T>) {
    return detail::integer<T>(v, what);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return Err{detail::where(what) + "expected a number, found " + detail::type_name(v)};
    // Integers pass the test above too, so 3 reads as 3.0.
    return static_cast<T>(v.get<double>());
  } else if constexpr (detail::is_optional<T>::value) {
    if (v.is_null()) return T{};
    auto inner = convert<typename T::value_type>(v, what);
    if (!inner) return Err{std::move(inner).error()};
    return T{std::move(inner).value()};
  } else if constexpr (detail::is_vector<T>::value) {
    if (!v.is_array()) return Err{detail::where(what) + "expected an array, found " + detail::type_name(v)};
    T out;
    out.reserve(v.size());
    std::size_t i = 0;
    for (const auto& e : v) {
      // The index becomes part of the name, so a bad third element of "tags" is reported as
      // "tags[2]: ...". The first bad element fails the whole vector.
      auto item = convert<typename T::value_type>(e, std::string(what) + "[" + std::to_string(i++) + "]");
      if (!item) return Err{std::move(item).error()};
      out.push_back(std::move(item).value());
    }
    return out;
  } else {
    // The condition depends on T, so it fires only when this branch is instantiated, not whenever
    // the header is included.
    static_assert(sizeof(T) == 0, "json::convert: unsupported type");
  }
}

template <class T>
ObjectReader& ObjectReader::required(std::string_view key, T& out) {
  if (!ok()) return *this;
  const Value* v = find(key);
  if (!v) {
    fail("missing key \"" + std::string(key) + "\"");
    return *this;
  }
  // With context "settings" and key "proxy" the error names "settings.proxy"; fail recognises that
  // prefix and does not add the context again. On failure `out` keeps its old value.
  auto r = convert<T>(*v, context_.empty() ? std::string(key) : context_ + "." + std::string(key));
  if (!r) fail(std::move(r).error());
  else out = std::move(r).value();
  return *this;
}

template <class T>
ObjectReader& ObjectReader::defaulted(std::string_view key, T& out) {
  if (!ok()) return *this;
  // Only an absent key keeps the default. A null that is present goes through convert, so it is an
  // error for a std::string but empties a std::optional.
  if (find(key)) return required(key, out);
  return *this;
}

template <class T>
ObjectReader& ObjectReader::optional(std::string_view key, std::optional<T>& out) {
  if (!ok()) return *this;
  const Value* v = find(key);
  // Absent and null both clear `out`, so a value set beforehand does not survive as a default
  // here, unlike in defaulted.
  if (!v || v->is_null()) {
    out.reset();
    return *this;
  }
  auto r = convert<T>(*v, context_.empty() ? std::string(key) : context_ + "." + std::string(key));
  if (!r) fail(std::move(r).error());
  else out = std::move(r).value();
  return *this;
}

}  // namespace ondrix::json
