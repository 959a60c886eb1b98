// The one error type of the server: a message with context texts stacked on top,
// a kind for the few outcomes that callers tell apart, and Result<T>, which holds
// either a value or such an error.
#pragma once

#include <any>
#include <cassert>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace quarrow {

// What a caller may need to tell apart without reading message texts. Most
// errors are `Other`; a kind is set where the error is made and survives every
// context text added on the way up.
enum class ErrorKind {
    Other,
    EndOfStream,     // the peer ended the TCP stream without a close frame
    ClosedNormally,  // the WebSocket close handshake has completed
    TimedOut,        // an operation ran out of time
    SpawnFailed,     // starting a child process failed after its output file had been created
};

class Error {
public:
    Error() : chain_{std::string{}} {}
    explicit Error(std::string message) : chain_{std::move(message)} {}
    Error(ErrorKind kind, std::string message) : chain_{std::move(message)}, kind_(kind) {}

    template <typename... Args>
    static Error format(fmt::format_string<Args...> f, Args&&... args) {
        return Error(fmt::format(f, std::forward<Args>(args)...));
    }

    // Puts a context text on top: it becomes the outermost message and the
    // former outermost message becomes its first cause.
    Error context(std::string text) && {
        chain_.insert(chain_.begin(), std::move(text));
        return std::move(*this);
    }
    Error context(std::string text) const& {
        Error copy = *this;
        return std::move(copy).context(std::move(text));
    }

    ErrorKind kind() const noexcept { return kind_; }
    // Sets the kind (replacing any kind set before).
    Error with_kind(ErrorKind kind) && {
        kind_ = kind;
        return std::move(*this);
    }

    // The context added last, or the underlying message when none was added.
    const std::string& message() const noexcept { return chain_.front(); }

    // The messages from the outermost to the root cause.
    const std::vector<std::string>& chain() const noexcept { return chain_; }

    // The outermost message, then "Caused by:" and each cause: indented four
    // blanks when there is one, numbered in a five-column field when there are more.
    // Further lines of a multi-line cause line up under its first line.
    std::string report() const;

    // A typed value that the error was made from (a subsystem's own error
    // record), kept through later context texts so that an outer caller can
    // ask for it. Attaching a value replaces any value attached before.
    template <typename T>
    Error with_payload(T value) && {
        payload_ = std::make_shared<const std::any>(std::move(value));
        return std::move(*this);
    }
    // The attached value when it has type T, else nullptr.
    template <typename T>
    const T* payload() const noexcept {
        return payload_ ? std::any_cast<T>(payload_.get()) : nullptr;
    }

private:
    std::vector<std::string> chain_;  // never empty
    ErrorKind kind_ = ErrorKind::Other;
    std::shared_ptr<const std::any> payload_;  // shared: copies of an error keep one value
};

// Carries an Error through code that unwinds (coroutines, callbacks).
class ErrorException : public std::exception {
public:
    explicit ErrorException(Error e) : error_(std::move(e)) {}
    const char* what() const noexcept override { return error_.message().c_str(); }
    const Error& error() const noexcept { return error_; }

private:
    Error error_;
};

// Builds the failure side of a Result: `return fail("…")` or `return fail(error)`.
struct Failure {
    Error error;
};
inline Failure fail(Error e) { return Failure{std::move(e)}; }
inline Failure fail(std::string message) { return Failure{Error(std::move(message))}; }
template <typename... Args>
Failure failf(fmt::format_string<Args...> f, Args&&... args) {
    return Failure{Error(fmt::format(f, std::forward<Args>(args)...))};
}

template <typename T>
class [[nodiscard]] Result {
public:
    using value_type = T;

    template <typename U = T,
              typename = std::enable_if_t<
                  std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                  !std::is_same_v<std::decay_t<U>, Failure> && !std::is_same_v<std::decay_t<U>, Error>>>
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(Failure f) : v_(std::in_place_index<1>, std::move(f.error)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
    // Asynchronous plumbing needs a default; it holds a failure until assigned.
    Result() : v_(std::in_place_index<1>, Error("no result")) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }

    Error& error() & {
        assert(!ok());
        return std::get<1>(v_);
    }
    const Error& error() const& {
        assert(!ok());
        return std::get<1>(v_);
    }
    Error&& error() && {
        assert(!ok());
        return std::get<1>(std::move(v_));
    }

    // Adds a context text to the error, if any.
    Result context(std::string text) && {
        if (!ok()) std::get<1>(v_) = std::move(std::get<1>(v_)).context(std::move(text));
        return std::move(*this);
    }

    // The value, or the error thrown as ErrorException.
    T take() && {
        if (!ok()) throw ErrorException(std::move(std::get<1>(v_)));
        return std::get<0>(std::move(v_));
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;
    Result() = default;
    Result(Failure f) : error_(std::move(f.error)), failed_(true) {}
    Result(Error e) : error_(std::move(e)), failed_(true) {}

    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    Error& error() & {
        assert(failed_);
        return error_;
    }
    const Error& error() const& {
        assert(failed_);
        return error_;
    }
    Error&& error() && {
        assert(failed_);
        return std::move(error_);
    }

    Result context(std::string text) && {
        if (failed_) error_ = std::move(error_).context(std::move(text));
        return std::move(*this);
    }
    void take() && {
        if (failed_) throw ErrorException(std::move(error_));
    }

private:
    Error error_;
    bool failed_ = false;
};

// Error of a system call, with errno's text as its message.
Error system_error(int errno_value);

}  // namespace quarrow

// Early return of a failed Result from a function that returns a Result.
#define QUARROW_TRY(expr)                                                                    \
    do {                                                                                     \
        auto&& quarrow_try_r_ = (expr);                                                      \
        if (!quarrow_try_r_.ok()) return ::quarrow::fail(std::move(quarrow_try_r_).error()); \
    } while (0)
