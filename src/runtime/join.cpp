// Outcome texts of ended tasks, and the per-thread coin of select.hpp.
#include "runtime/join.hpp"

#include <random>

#include "runtime/select.hpp"

namespace quarrow::runtime {

namespace detail {

std::string describe_exception(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const ErrorException& ee) {
        return ee.error().report();
    } catch (const std::exception& se) {
        return se.what();
    } catch (...) {
        return "unknown exception";
    }
}

bool is_operation_aborted(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace detail

bool random_bool() {
    thread_local std::minstd_rand engine([] {
        std::random_device device;
        return device();
    }());
    return (engine() & 0x400) != 0;
}

}  // namespace quarrow::runtime
