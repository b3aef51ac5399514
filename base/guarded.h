#pragma once
// What a C API answers for an exception that reached it, so that nothing is
// thrown across it.  Each library answers in codes of its own, which Codes
// names:
//
//   Result        what the body answers, and so the export
//   kNoMemory     the answer to std::bad_alloc
//   kSystemError  the answer to std::system_error (a thread or a lock the
//                 system would not give)
//   kUnexpected   the answer to anything else
//   Raised        (only for a library whose inner routines raise their
//                 codes) the type they throw; its member `code` is answered
#include <cstdint>
#include <new>
#include <system_error>

namespace base {

template <typename Codes>
concept RaisesCodes = requires {
    typename Codes::Raised;
};

namespace guarded_internal {

// The type a library that raises no codes "raises": nothing throws it.
struct NothingRaised {
    std::uint32_t code;
};

template <typename Codes>
struct RaisedType {
    using Type = NothingRaised;
};

template <RaisesCodes Codes>
struct RaisedType<Codes> {
    using Type = typename Codes::Raised;
};

}  // namespace guarded_internal

// The code of the exception being handled: called inside a handler only.
template <typename Codes>
[[nodiscard]] typename Codes::Result CaughtCode() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return Codes::kNoMemory;
    } catch (const typename guarded_internal::RaisedType<Codes>::Type& raised) {
        return raised.code;
    } catch (const std::system_error&) {
        return Codes::kSystemError;
    } catch (...) {
        return Codes::kUnexpected;
    }
}

// Runs body and answers what it answers, or the code of what it let escape.
template <typename Codes, typename Body>
[[nodiscard]] typename Codes::Result Guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return CaughtCode<Codes>();
    }
}

}  // namespace base
