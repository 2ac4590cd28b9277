// Result<T, E>: a value or an error, the error-as-value type of every module
// (g++ 12 has no std::expected). Construct errors with ondrix::Err{e}.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace ondrix {

// Marks a value as the error, so Result can tell the two apart even when T and E are the same
// type. The deduction guide takes E by value, so Err{e} holds its own copy or the moved-in object.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // The is_same_v test keeps this forwarding constructor from taking over the copy of a non-const
  // Result, which it would otherwise match better than the copy constructor. The alternative is
  // picked by index, so T and E may be equal.
  template <class U = T,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                     !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  // Hands out a reference into this Result; moving from it leaves ok() true over a moved-from T.
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // Copies the stored value. The fallback argument is evaluated by the caller even on success.
  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Err<G> e) : error_(std::move(e.error)), failed_(true) {}

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  void value() const { assert(ok()); }

  E& error() & { assert(!ok()); return error_; }
  const E& error() const& { assert(!ok()); return error_; }
  E&& error() && { assert(!ok()); return std::move(error_); }

 private:
  // Default-constructed on success, so E needs a default constructor. Only failed_ decides the
  // outcome: Err{E{}} is still a failure.
  E error_{};
  bool failed_ = false;
};

}  // namespace ondrix
