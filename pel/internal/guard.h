// The barrier at the C interface: no C++ exception reaches a caller of a Pel* function. Each
// entry point that can throw (it allocates, or calls back into the application) runs its body
// through guard(), which turns an exception into the function's failure result and one log
// line. Entry points that only read or write fields of their records cannot throw and are
// left bare.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

namespace pel {

// Logs "<function>: ended by an internal failure (<what>)" at error level; never throws, and
// allocates nothing, since the failure may be the lack of memory.
void logEscaped(const char* function, const char* what) noexcept;

// Runs body(); when it throws, logs and returns `failed`.
template <typename R, typename F>
R guard(const char* function, R failed, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::exception& e) {
        logEscaped(function, e.what());
    } catch (...) {
        logEscaped(function, nullptr);
    }
    return failed;
}

// The same for a function without a result.
template <typename F>
void guard(const char* function, F&& body) noexcept {
    static_assert(std::is_void_v<decltype(std::forward<F>(body)())>);
    try {
        std::forward<F>(body)();
    } catch (const std::exception& e) {
        logEscaped(function, e.what());
    } catch (...) {
        logEscaped(function, nullptr);
    }
}

// Runs body(); when it throws, logs and returns what recover() makes of the failure (for an
// entry point that must leave its state defined, such as the update run). recover runs under
// the same barrier and returns `last` if it throws too.
template <typename R, typename F, typename G>
R guard(const char* function, R last, F&& body, G&& recover) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::exception& e) {
        logEscaped(function, e.what());
    } catch (...) {
        logEscaped(function, nullptr);
    }
    return guard(function, last, std::forward<G>(recover));
}

}  // namespace pel
