#pragma once
// Two small helpers for the "change, and put it back on every way out unless
// it all worked" shape of the operations, and for allocations that answer a
// code instead of throwing.
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace base {

// Runs its undo when it goes out of scope, unless Dismiss() was called: the
// success path dismisses it, every other way out undoes.
template <typename Undo>
class [[nodiscard]] UndoOnFailure {
public:
    explicit UndoOnFailure(Undo undo) noexcept(std::is_nothrow_move_constructible_v<Undo>) : undo_(std::move(undo)) {}
    UndoOnFailure(const UndoOnFailure&) = delete;
    UndoOnFailure& operator=(const UndoOnFailure&) = delete;
    ~UndoOnFailure() {
        if (armed_) undo_();
    }
    // The change stays.
    void Dismiss() noexcept { armed_ = false; }

private:
    Undo undo_;
    bool armed_ = true;
};

// A new T, or null when the memory cannot be had (for the object or for
// what its constructor allocates).
template <typename T, typename... Args>
[[nodiscard]] std::unique_ptr<T> TryMake(Args&&... args) noexcept {
    try {
        return std::make_unique<T>(std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// An array of count value-initialised (zeroed) elements, or null.
template <typename T>
[[nodiscard]] std::unique_ptr<T[]> TryMakeArray(std::size_t count) noexcept {
    try {
        return std::make_unique<T[]>(count);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// An array of count elements left uninitialised, or null.
template <typename T>
[[nodiscard]] std::unique_ptr<T[]> TryMakeArrayForOverwrite(std::size_t count) noexcept {
    try {
        return std::make_unique_for_overwrite<T[]>(count);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace base
