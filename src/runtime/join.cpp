// Outcome texts of ended tasks, and the per-thread coin of select.hpp.
#include "runtime/join.hpp"

#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>

#include "runtime/select.hpp"

namespace quarrow::runtime {

namespace detail {

// Rethrows to dispatch on the exception's type. A parallel group's bundle is described by its
// first exception.
std::string describe_exception(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::asio::multiple_exceptions& me) {
        return describe_exception(me.first_exception());
    } catch (const ErrorException& ee) {
        return ee.error().report();
    } catch (const std::exception& se) {
        return se.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Used with the abort flag so a cancelled task counts as aborted, not panicked.
bool is_operation_aborted(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == boost::asio::error::operation_aborted;
    } catch (const boost::asio::multiple_exceptions& me) {
        return is_operation_aborted(me.first_exception());
    } catch (...) {
        return false;
    }
}

}  // namespace detail

Task<void> wait_either(Task<void> a, Task<void> b) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::exception_ptr first;
    try {
        // The race ends when either task ends and cancels the other. Exceptions arrive wrapped
        // together, and only the first is rethrown.
        auto race = std::move(a) || std::move(b);
        co_await std::move(race);
    } catch (const boost::asio::multiple_exceptions& e) {
        first = e.first_exception();
    }
    if (first) std::rethrow_exception(first);
}

bool random_bool() {
    // Seeded once per thread from the random device.
    thread_local std::minstd_rand engine([] {
        std::random_device device;
        return device();
    }());
    // A single bit of each output picks the side.
    return (engine() & 0x400) != 0;
}

}  // namespace quarrow::runtime
