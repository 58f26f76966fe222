#pragma once
// The result of an operation that can fail with a text for the resident or the log: either a
// value or an error text.
#include <optional>
#include <string>
#include <utility>

namespace zoph {

// Either a value or an error text.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::string error;

    static Outcome ok(T v) { return Outcome{std::move(v), {}}; }
    static Outcome fail(std::string text) { return Outcome{std::nullopt, std::move(text)}; }
    explicit operator bool() const { return value.has_value(); }
    T& operator*() { return *value; }
    const T& operator*() const { return *value; }
    T* operator->() { return &*value; }
    const T* operator->() const { return &*value; }
};

}  // namespace zoph
