// A value or an error, never an exception across module boundaries.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace bkf {

// Carries a call's outcome back as a return value that callers test with ok() before reading
// either side. A success converts implicitly from the plain value, while a failure goes through
// fail(), whose wrapper type tells the constructors which side to fill. BKF_TRY hands a failure on
// by rewrapping its error, so the enclosing function may return a Result with a different value
// type.
template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> fail(E&& error) {
    return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    // Building by index rather than by type keeps the two sides distinct even when T and E are the
    // same type.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    // G need not be E: the error is converted by explicit construction, so E must be constructible
    // from G.
    template <class G>
    Result(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Requires ok(). With NDEBUG the assert vanishes, and std::get throws std::bad_variant_access
    // on a failed result.
    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!ok()); return std::get<1>(v_); }
    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    // Default construction means success, which is why `return {};` reports it.
    Result() = default;
    template <class G>
    Result(Unexpected<G> u) : e_(E(std::move(u.error))), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    E& error() & { assert(failed_); return e_; }
    const E& error() const& { assert(failed_); return e_; }
    E&& error() && { assert(failed_); return std::move(e_); }

private:
    // Exists on success too, so E must be default-constructible; failed_ alone decides the
    // outcome.
    E e_{};
    bool failed_ = false;
};

}  // namespace bkf

// Propagate an error from an expression yielding a Result; evaluates to nothing.
#define BKF_TRY(expr)                                          \
    do {                                                       \
        auto&& bkf_try_r_ = (expr);                            \
        if (!bkf_try_r_.ok())                                  \
            return ::bkf::fail(std::move(bkf_try_r_).error()); \
    } while (0)
