#pragma once
// One open file of one device handle: a position and an open mode over the
// file node that every handle open on that file shares.
#include <cstdint>

namespace nuvra {

class FileNode;

class FileHandle {
public:
    FileHandle(FileNode* node, std::uint32_t mode) noexcept : openMode(mode), fileNode(node) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    virtual ~FileHandle() = default;  // the node stays with its Device

    std::uint32_t position = 0;
    std::uint32_t openMode;
    FileNode* fileNode;
};

}  // namespace nuvra
