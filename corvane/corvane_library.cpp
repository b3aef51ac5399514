#include "corvane_library.h"

#include <memory>
#include <new>

namespace corvane {
namespace {

// Storage for the one CorvaneLibrary, constructed in place on first use and
// deliberately never destroyed.
template <typename T>
class NeverDestroyed {
public:
    NeverDestroyed() { ::new (static_cast<void*>(storage_)) T(); }
    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace

CorvaneLibrary& CorvaneLibrary::Instance() {
    static NeverDestroyed<CorvaneLibrary> library;
    return library.get();
}

std::uint32_t CorvaneLibrary::OpenDevice(const std::string& name, std::uint32_t& handle) {
    std::unique_ptr<Device> device;
    const std::uint32_t r = source_.load(std::memory_order_acquire)->Open(name, device);
    if (r != CVN_OK) return r;
    return handles.Add(std::move(device), handle);
}

std::vector<CvnDeviceEntry> CorvaneLibrary::ListDevices() const {
    std::vector<CvnDeviceEntry> entries;
    source_.load(std::memory_order_acquire)->List(entries);
    return entries;
}

void CorvaneLibrary::SetDeviceSource(DeviceSource& source) noexcept {
    source_.store(&source, std::memory_order_release);
}

}  // namespace corvane
