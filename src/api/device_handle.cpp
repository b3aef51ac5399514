/*
 * Carries out one caller's directory and file requests on a mounted Device. A request tries the
 * handle's semaphore without waiting, then passes the current directory or a file node to the tree
 * or file operations. Open files sit in a slot table that Close, Read, Write and Seek look up
 * twice: first without the lock, through the atomic address and mode, so a wrong file is refused
 * even while the handle is busy, then under the semaphore, since another thread may have changed
 * the slot. Open publishes a slot last and a close withdraws it first; that order must be kept.
 */
#include "api/device_handle.h"

#include <new>

#include "base/scope_guard.h"
#include "dir/tree.h"
#include "file/file_ops.h"
#include "volume/device.h"

namespace nuvra {

namespace {
inline constexpr std::uint32_t kModeRead = NUVRA_MODE_READ;
inline constexpr std::uint32_t kModeWrite = NUVRA_MODE_WRITE;

// The tree and file operations of one Device, for one call.
struct DeviceOps {
    // files must stay declared before tree: members are built in declaration order, and tree's
    // constructor is given files.
    explicit DeviceOps(Device& device) noexcept : files(device), tree(device, files) {}
    FileOps files;
    Tree tree;
};
}  // namespace

// Directory 0 is the root. The semaphore is not taken and the slots are not touched, so this
// belongs before other threads can use the handle.
Result DeviceHandle::Attach(Device* target) noexcept {
    device_ = target;
    currentDirectory_ = 0;
    return NUVRA_OK;
}

int DeviceHandle::FindFileSlot(const void* file) const noexcept {
    // An empty slot publishes null, so without this test a null file would match the first empty
    // slot.
    if (file == nullptr) return -1;
    for (int i = 0; i < kFileSlots; ++i) {
        // Acquire pairs with the release store in Open: whoever sees the address also sees the
        // mode stored before it.
        if (fileSlots_[static_cast<std::size_t>(i)].published.load(std::memory_order_acquire) == file) return i;
    }
    return -1;
}

// Relaxed is enough after FindFileSlot, whose acquire load orders this read. The slot may be
// refilled meanwhile, so Read and Write test openMode again under the semaphore.
std::uint32_t DeviceHandle::SlotMode(int slot) const noexcept {
    return fileSlots_[static_cast<std::size_t>(slot)].mode.load(std::memory_order_relaxed);
}

FileHandle* DeviceHandle::HeldFile(int slot, const void* file) const noexcept {
    FileHandle* held = fileSlots_[static_cast<std::size_t>(slot)].file.get();
    return held == file ? held : nullptr;
}

Result DeviceHandle::CloseSlot(int slot) {
    const FileHandle& file = *fileSlots_[static_cast<std::size_t>(slot)].file;
    return EmptySlot(slot, FileOps(*device_).FileClose(file.fileNode, file.openMode));
}

Result DeviceHandle::CloseSlotHeld(int slot) {
    const FileHandle& file = *fileSlots_[static_cast<std::size_t>(slot)].file;
    return EmptySlot(slot, FileOps(*device_).FileCloseHeld(file.fileNode, file.openMode));
}

Result DeviceHandle::EmptySlot(int slot, Result closed) noexcept {
    // A busy Device did nothing: the file stays open.
    if (closed != NUVRA_E_BUSY) {
        FileSlot& entry = fileSlots_[static_cast<std::size_t>(slot)];
        // Withdrawn before the file handle is destroyed, so a later search cannot find a freed
        // address. A search that found it just before is stopped by HeldFile.
        entry.published.store(nullptr, std::memory_order_release);
        entry.file.reset();
    }
    return closed;
}

Result DeviceHandle::CloseAll() {
    SemaphoreTry lock(semaphore_);
    if (!lock.Owns()) return NUVRA_E_BUSY;
    if (device_ == nullptr) return NUVRA_OK;
    // All or nothing: the Device's semaphore is taken once for every close, so
    // no file is ever left open with its data unwritten.
    SemaphoreTry deviceLock(device_->OperationSemaphore());
    if (!deviceLock.Owns()) return NUVRA_E_BUSY;
    // Only the first failure is kept and the loop goes on: if the closes of slots 3 and 5 both
    // fail, slot 5 is still tried and the code from slot 3 is the answer.
    Result first = NUVRA_OK;
    for (int i = 0; i < kFileSlots; ++i) {
        if (!fileSlots_[static_cast<std::size_t>(i)].file) continue;
        // CloseSlot would try the Device's semaphore, which deviceLock already holds.
        const Result r = CloseSlotHeld(i);
        if (Ok(first) && !Ok(r)) first = r;
    }
    // The directories the handle stood in are no longer in use by it.
    DeviceOps(*device_).tree.LeaveDirectories(currentDirectory_);
    return first;
}

Result DeviceHandle::ListDir(DirListing* records, std::uint32_t* count) {
    if (count == nullptr) return NUVRA_E_INVALID_ARG;
    SemaphoreTry lock(semaphore_);
    if (!lock.Owns()) return NUVRA_E_BUSY;
    return DeviceOps(*device_).tree.ListDir(currentDirectory_, records, count);
}

Result DeviceHandle::ChangeDir(const char* name) {
    if (name == nullptr) return NUVRA_E_INVALID_ARG;
    SemaphoreTry lock(semaphore_);
    if (!lock.Owns()) return NUVRA_E_BUSY;
    return DeviceOps(*device_).tree.ChangeDir(currentDirectory_, name);
}

Result DeviceHandle::CreateDir(const char* name) {
    if (name == nullptr) return NUVRA_E_INVALID_ARG;
    SemaphoreTry lock(semaphore_);
    if (!lock.Owns()) return NUVRA_E_BUSY;
    return DeviceOps(*device_).tree.CreateDir(currentDirectory_, name);
}

Result DeviceHandle::DeleteDir(const char* name) {
    if (name == nullptr) return NUVRA_E_INVALID_ARG;
    SemaphoreTry lock(semaphore_);
    if (!lock.Owns()) return NUVRA_E_BUSY;
    return DeviceOps(*device_).tree.DeleteDir(currentDirectory_, name);
}

Result DeviceHandle::GetAttribute(const char* name, EntryInfo* info) {
    if (name == nullptr || info == nullptr) return NUVRA_E_INVALID_ARG;
    SemaphoreTry lock(semaphore_);
    if (!lock.Owns()) return NUVRA_E_BUSY;
    return DeviceOps(*device_).tree.GetAttribute(currentDirectory_, name, info);
}

Result DeviceHandle::SetAttribute(const char* name, const EntryInfo* info) {
    if (name == nullptr || info == nullptr) return NUVRA_E_INVALID_ARG;
    SemaphoreTry lock(semaphore_);
    if (!lock.Owns()) return NUVRA_E_BUSY;
    return DeviceOps(*device_).tree.SetAttribute(currentDirectory_, name, info);
}

// A null longName is passed on as it is. Creating takes no slot; the file is opened by a separate
// call.
Result DeviceHandle::Create(const char* shortName, const char* longName) {
    if (shortName == nullptr) return NUVRA_E_INVALID_ARG;
    SemaphoreTry lock(semaphore_);
    if (!lock.Owns()) return NUVRA_E_BUSY;
    return DeviceOps(*device_).tree.FileCreate(currentDirectory_, shortName, longName);
}

Result DeviceHandle::Delete(const char* name) {
    if (name == nullptr) return NUVRA_E_INVALID_ARG;
    SemaphoreTry lock(semaphore_);
    if (!lock.Owns()) return NUVRA_E_BUSY;
    return DeviceOps(*device_).tree.FileDelete(currentDirectory_, name);
}

Result DeviceHandle::Rename(const char* oldName, const char* newName) {
    if (oldName == nullptr || newName == nullptr) return NUVRA_E_INVALID_ARG;
    SemaphoreTry lock(semaphore_);
    if (!lock.Owns()) return NUVRA_E_BUSY;
    return DeviceOps(*device_).tree.Rename(currentDirectory_, oldName, newName);
}

Result DeviceHandle::Open(const char* name, std::uint32_t mode, FileHandle*& file) {
    file = nullptr;
    if (name == nullptr) return NUVRA_E_INVALID_ARG;
    SemaphoreTry lock(semaphore_);
    if (!lock.Owns()) return NUVRA_E_BUSY;

    int slot = -1;
    for (int i = 0; i < kFileSlots && slot < 0; ++i) {
        if (!fileSlots_[static_cast<std::size_t>(i)].file) slot = i;
    }
    if (slot < 0) return NUVRA_E_TOO_MANY;

    // The file handle is made before the file is opened, so that a handle
    // that cannot be made leaves nothing to undo (an undoing close could meet
    // a busy Device and leave the file's counts taken).
    std::unique_ptr<FileHandle> opened = base::TryMake<FileHandle>(nullptr, mode);
    if (!opened) return NUVRA_E_TOO_MANY;
    FileNode* node = nullptr;
    const Result r = FileOps(*device_).FileOpen(currentDirectory_, name, mode, node);
    // The slot is still untouched here, and opened frees the unused file handle on return.
    if (!Ok(r)) return r;
    opened->fileNode = node;
    file = opened.get();
    FileSlot& entry = fileSlots_[static_cast<std::size_t>(slot)];
    entry.file = std::move(opened);
    // The mode goes in before the address; the other way round, another thread could find the new
    // file and judge it by the mode of the slot's previous one.
    entry.mode.store(mode, std::memory_order_relaxed);
    entry.published.store(file, std::memory_order_release);
    return NUVRA_OK;
}

Result DeviceHandle::Close(const void* file) {
    const int slot = FindFileSlot(file);
    if (slot < 0) return NUVRA_E_BAD_FILE_HANDLE;
    SemaphoreTry lock(semaphore_);
    if (!lock.Owns()) return NUVRA_E_BUSY;
    // Without this second look, a file opened in the same slot since the search could be closed in
    // place of the one asked for.
    if (HeldFile(slot, file) == nullptr) return NUVRA_E_BAD_FILE_HANDLE;
    return CloseSlot(slot);
}

Result DeviceHandle::Read(const void* file, void* buffer, std::uint32_t count, std::uint32_t* done) {
    const int slot = FindFileSlot(file);
    if (slot < 0) return NUVRA_E_BAD_FILE_HANDLE;
    if ((SlotMode(slot) & kModeRead) == 0) return NUVRA_E_ACCESS;
    // A null buffer passes with a count of 0 but is refused with a count of 1.
    if (done == nullptr || (buffer == nullptr && count != 0)) return NUVRA_E_INVALID_ARG;
    SemaphoreTry lock(semaphore_);
    if (!lock.Owns()) return NUVRA_E_BUSY;
    FileHandle* handle = HeldFile(slot, file);
    if (handle == nullptr) return NUVRA_E_BAD_FILE_HANDLE;
    // The slot may have been closed and refilled by a file handle at the same address but with
    // another mode, which HeldFile cannot tell apart.
    if ((handle->openMode & kModeRead) == 0) return NUVRA_E_ACCESS;
    return FileOps(*device_).FileRead(handle->fileNode, buffer, handle->position, count, done);
}

Result DeviceHandle::Write(const void* file, const void* buffer, std::uint32_t count, std::uint32_t* done) {
    const int slot = FindFileSlot(file);
    if (slot < 0) return NUVRA_E_BAD_FILE_HANDLE;
    if ((SlotMode(slot) & kModeWrite) == 0) return NUVRA_E_ACCESS;
    if (done == nullptr || (buffer == nullptr && count != 0)) return NUVRA_E_INVALID_ARG;
    SemaphoreTry lock(semaphore_);
    if (!lock.Owns()) return NUVRA_E_BUSY;
    FileHandle* handle = HeldFile(slot, file);
    if (handle == nullptr) return NUVRA_E_BAD_FILE_HANDLE;
    if ((handle->openMode & kModeWrite) == 0) return NUVRA_E_ACCESS;
    return FileOps(*device_).FileWrite(handle->fileNode, buffer, handle->position, count, done);
}

Result DeviceHandle::Seek(const void* file, std::int32_t offset, std::uint32_t origin, std::uint32_t* newPosition) {
    const int slot = FindFileSlot(file);
    if (slot < 0) return NUVRA_E_BAD_FILE_HANDLE;
    if (newPosition == nullptr) return NUVRA_E_INVALID_ARG;
    SemaphoreTry lock(semaphore_);
    if (!lock.Owns()) return NUVRA_E_BUSY;
    FileHandle* held = HeldFile(slot, file);
    if (held == nullptr) return NUVRA_E_BAD_FILE_HANDLE;
    FileHandle& handle = *held;
    // Positions are 32-bit and wrap: a seek before the start lands far past the end.
    const auto delta = static_cast<std::uint32_t>(offset);
    Result r = NUVRA_OK;
    // The sums work modulo 2^32: an offset of -10 is a delta of 4294967286, which takes position
    // 100 to 90 but position 4 to 4294967290. No case compares the result with the file's size.
    switch (origin) {
        case NUVRA_SEEK_SET: handle.position = delta; break;
        case NUVRA_SEEK_CUR: handle.position += delta; break;
        case NUVRA_SEEK_END:
            // Another handle's write may be growing the file; its size is
            // published whole, so no lock is needed (nor waited for) to read it.
            handle.position = FileOps(*device_).FileSize(handle.fileNode) + delta;
            break;
        // The position stays where it was, and the caller still receives it along with the error.
        default: r = NUVRA_E_INVALID_ARG; break;
    }
    *newPosition = handle.position;
    return r;
}

}  // namespace nuvra
