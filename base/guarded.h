#pragma once
// Runs the body of an exported function so that nothing is thrown across a C
// API.  Each library answers in codes of its own, which Codes names:
//
//   Result        what the body answers, and so the export
//   kNoMemory     the answer to std::bad_alloc
//   kSystemError  the answer to std::system_error (a thread or a lock the
//                 system would not give)
//   kUnexpected   the answer to anything else
//   Raised        (only for a library whose inner routines raise their
//                 codes) the type they throw; its member `code` is answered
#include <new>
#include <system_error>

namespace base {

template <typename Codes>
concept RaisesCodes = requires { typename Codes::Raised; };

template <typename Codes, typename Body>
[[nodiscard]] typename Codes::Result Guarded(Body&& body) noexcept {
    try {
        if constexpr (RaisesCodes<Codes>) {
            try {
                return body();
            } catch (const typename Codes::Raised& raised) {
                return raised.code;
            }
        } else {
            return body();
        }
    } catch (const std::bad_alloc&) {
        return Codes::kNoMemory;
    } catch (const std::system_error&) {
        return Codes::kSystemError;
    } catch (...) {
        return Codes::kUnexpected;
    }
}

}  // namespace base
