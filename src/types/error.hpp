#pragma once
// Error values with a chain of context texts, outermost first.
#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // The current errno (or the given number) as "<strerror> (os error N)".
    static Error os(int errnum);
    static Error last_os();

    // Puts `outer` on top of the chain.
    Error context(std::string outer) &&;

    const std::string& message() const { return chain_.front(); }
    const std::vector<std::string>& chain() const { return chain_; }

    // Outermost message, then "Caused by:" and the causes.
    std::string report() const;

private:
    std::vector<std::string> chain_;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    explicit operator bool() const { return v_.index() == 0; }
    bool ok() const { return v_.index() == 0; }
    T& value() & { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    T* operator->() { return &value(); }
    const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
    Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : e_(std::move(error)) {}

    explicit operator bool() const { return !e_; }
    bool ok() const { return !e_; }
    const Error& error() const& { assert(e_); return *e_; }
    Error&& error() && { assert(e_); return std::move(*e_); }

private:
    std::optional<Error> e_;
};

using Status = Result<void>;

// Prints "Error: <report>" on stderr when `result` failed; the process exit status.
int exit_status(const Status& result);
