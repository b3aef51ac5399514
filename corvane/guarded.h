#pragma once
// Runs the body of an exported function so that nothing is thrown across the
// C API: running out of memory, threads or locks answers CVN_E_NO_MEMORY, and
// anything else CVN_E_IO.
#include <cstdint>
#include <new>
#include <system_error>

#include "corvane.h"

namespace corvane {

template <typename Body>
std::uint32_t Guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return CVN_E_NO_MEMORY;
    } catch (const std::system_error&) {  // a thread or a lock could not be had
        return CVN_E_NO_MEMORY;
    } catch (...) {
        return CVN_E_IO;
    }
}

}  // namespace corvane
