#pragma once
// Holds a process-wide object that is built on first use and never destroyed,
// so that it outlives every static destructor and the library's unload step.
#include <new>
#include <type_traits>
#include <utility>

namespace base {

template <typename T>
class NoDestructor {
public:
    template <typename... Args>
    explicit NoDestructor(Args&&... args) {
        ::new (static_cast<void*>(&storage_)) T(std::forward<Args>(args)...);
    }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;
    ~NoDestructor() = default;

    [[nodiscard]] T* get() noexcept { return std::launder(reinterpret_cast<T*>(&storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace base
