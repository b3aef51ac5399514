#pragma once
// The common base of Directory and FileNode: what the object cache needs of
// them is a virtual destructor and the key, the first cluster.
#include <cstdint>

namespace nuvra {

class CachedObject {
public:
    CachedObject() = default;
    CachedObject(const CachedObject&) = delete;
    CachedObject& operator=(const CachedObject&) = delete;
    virtual ~CachedObject() = default;

    // First cluster of the directory or file this object stands for: the key.
    [[nodiscard]] std::uint32_t FirstCluster() const noexcept { return firstCluster; }

protected:
    std::uint32_t firstCluster = 0;
};

}  // namespace nuvra
