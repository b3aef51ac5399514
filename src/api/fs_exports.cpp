// The exported functions of nuvra_fs.h.  Each is the same thin wrapper:
// check the pointers it must have, call one operation of the volume, file
// or walk, and answer its code; nothing is thrown across this boundary
// (Guarded), and no call sets the last result of nuvra.h.
#include "api/fs_dir.h"
#include "api/fs_file.h"
#include "api/fs_volume.h"
#include "api/guarded.h"
#include "api/registry.h"
#include "nuvra_fs.h"

namespace nuvra {
namespace {

// The handles are plain object addresses, so these casts must mirror the ones in nuvra_mount,
// nuvra_open and nuvra_opendir: a handle has to be made from a pointer of exactly this class.
FsVolume& VolumeOf(nuvra_volume* volume) noexcept { return *reinterpret_cast<FsVolume*>(volume); }
FsFile& FileOf(nuvra_file* file) noexcept { return *reinterpret_cast<FsFile*>(file); }
FsDir& DirOf(nuvra_dir* dir) noexcept { return *reinterpret_cast<FsDir*>(dir); }

// The answer of a call: its code as the number nuvra.h gives codes.
template <typename Op>
std::uint32_t Answer(Op&& op) noexcept {
    // Guarded has to turn an exception into a Result before Code is taken, since Answer is
    // noexcept and an exception leaving it would end the process.
    return Guarded(std::forward<Op>(op)).Code();
}

}  // namespace
}  // namespace nuvra

using nuvra::Answer;
using nuvra::DirOf;
using nuvra::FileOf;
using nuvra::Result;
using nuvra::VolumeOf;

extern "C" {

// Only the out pointer is checked here; card goes on to the registry as it came, null included.
NUVRA_EXPORT uint32_t NUVRA_API nuvra_mount(const char* card, uint32_t flags, nuvra_volume** volume) {
    if (volume == nullptr) return NUVRA_E_INVALID_ARG;
    *volume = nullptr;
    // An exception skips the store of the handle, so the caller then finds the null written above.
    return Answer([&]() -> Result {
        nuvra::FsVolume* mounted = nullptr;
        const Result r = nuvra::Registry::Instance().MountVolume(card, flags, mounted);
        *volume = reinterpret_cast<nuvra_volume*>(mounted);
        return r;
    });
}

// The unmount goes through the registry, which MountVolume also went through, and not to the
// volume directly.
NUVRA_EXPORT uint32_t NUVRA_API nuvra_unmount(nuvra_volume* volume) {
    if (volume == nullptr) return NUVRA_E_INVALID_ARG;
    return Answer([&] { return nuvra::Registry::Instance().UnmountVolume(&VolumeOf(volume)); });
}

// The caller's info is written only on success, because Statvfs fills a local copy and assigns it
// last.
NUVRA_EXPORT uint32_t NUVRA_API nuvra_statvfs(nuvra_volume* volume, nuvra_volume_info* info) {
    if (volume == nullptr || info == nullptr) return NUVRA_E_INVALID_ARG;
    return Answer([&] { return VolumeOf(volume).Statvfs(*info); });
}

NUVRA_EXPORT uint32_t NUVRA_API nuvra_set_label(nuvra_volume* volume, const char* label) {
    if (volume == nullptr || label == nullptr) return NUVRA_E_INVALID_ARG;
    return Answer([&] { return VolumeOf(volume).SetLabel(label); });
}

// A flag bit other than NUVRA_FORMAT_SET_B is refused before the registry is asked for anything.
// The flag becomes a number: 0 passes 0u, NUVRA_FORMAT_SET_B passes 1u.
NUVRA_EXPORT uint32_t NUVRA_API nuvra_format(const char* card, uint32_t flags) {
    if (card == nullptr || (flags & ~NUVRA_FORMAT_SET_B) != 0) return NUVRA_E_INVALID_ARG;
    return Answer(
        [&] { return nuvra::Registry::Instance().FormatFitted(card, (flags & NUVRA_FORMAT_SET_B) != 0 ? 1u : 0u); });
}

NUVRA_EXPORT uint32_t NUVRA_API nuvra_stat(nuvra_volume* volume, const char* path, nuvra_entry* entry) {
    if (volume == nullptr || path == nullptr || entry == nullptr) return NUVRA_E_INVALID_ARG;
    return Answer([&] { return VolumeOf(volume).Stat(path, *entry); });
}

// dir is checked alone first, so that it can be nulled before the other arguments are refused: a
// caller that passed a null path still finds null in it.
NUVRA_EXPORT uint32_t NUVRA_API nuvra_opendir(nuvra_volume* volume, const char* path, nuvra_dir** dir) {
    if (dir == nullptr) return NUVRA_E_INVALID_ARG;
    *dir = nullptr;
    if (volume == nullptr || path == nullptr) return NUVRA_E_INVALID_ARG;
    return Answer([&]() -> Result {
        nuvra::FsDir* opened = nullptr;
        const Result r = VolumeOf(volume).OpenDir(path, opened);
        *dir = reinterpret_cast<nuvra_dir*>(opened);
        return r;
    });
}

// The end of the walk is not an error: it answers NUVRA_OK with found 0 and leaves entry as it
// was, so a loop must test both the code and found.
NUVRA_EXPORT uint32_t NUVRA_API nuvra_readdir(nuvra_dir* dir, nuvra_entry* entry, int* found) {
    if (dir == nullptr || entry == nullptr || found == nullptr) return NUVRA_E_INVALID_ARG;
    return Answer([&] { return DirOf(dir).Read(*entry, *found); });
}

// The walk leads to its own volume, which owns it. CloseDir destroys the FsDir, so nothing may use
// dir after this call, whatever code it answers.
NUVRA_EXPORT uint32_t NUVRA_API nuvra_closedir(nuvra_dir* dir) {
    if (dir == nullptr) return NUVRA_E_INVALID_ARG;
    return Answer([&] { return DirOf(dir).Volume().CloseDir(&DirOf(dir)); });
}

// Null time pointers are not refused; they pass through to the tree as they are.
NUVRA_EXPORT uint32_t NUVRA_API nuvra_set_times(nuvra_volume* volume, const char* path, const int64_t* modified,
                                                const int64_t* accessed, const int64_t* created) {
    if (volume == nullptr || path == nullptr) return NUVRA_E_INVALID_ARG;
    return Answer([&] { return VolumeOf(volume).SetTimes(path, modified, accessed, created); });
}

// The attribute bits are not checked here or in FsVolume; they reach the tree's SetAttributeBits
// unchanged.
NUVRA_EXPORT uint32_t NUVRA_API nuvra_set_attributes(nuvra_volume* volume, const char* path, uint32_t attributes) {
    if (volume == nullptr || path == nullptr) return NUVRA_E_INVALID_ARG;
    return Answer([&] { return VolumeOf(volume).SetAttributes(path, attributes); });
}

NUVRA_EXPORT uint32_t NUVRA_API nuvra_mkdir(nuvra_volume* volume, const char* path) {
    if (volume == nullptr || path == nullptr) return NUVRA_E_INVALID_ARG;
    return Answer([&] { return VolumeOf(volume).Mkdir(path); });
}

NUVRA_EXPORT uint32_t NUVRA_API nuvra_rmdir(nuvra_volume* volume, const char* path) {
    if (volume == nullptr || path == nullptr) return NUVRA_E_INVALID_ARG;
    return Answer([&] { return VolumeOf(volume).Rmdir(path); });
}

NUVRA_EXPORT uint32_t NUVRA_API nuvra_unlink(nuvra_volume* volume, const char* path) {
    if (volume == nullptr || path == nullptr) return NUVRA_E_INVALID_ARG;
    return Answer([&] { return VolumeOf(volume).Unlink(path); });
}

// Unknown flag bits are refused by FsVolume::Rename, before it looks at either path.
NUVRA_EXPORT uint32_t NUVRA_API nuvra_rename(nuvra_volume* volume, const char* from, const char* to, uint32_t flags) {
    if (volume == nullptr || from == nullptr || to == nullptr) return NUVRA_E_INVALID_ARG;
    return Answer([&] { return VolumeOf(volume).Rename(from, to, flags); });
}

// As in nuvra_opendir, the out pointer is nulled before the other arguments are checked. The flags
// are judged by FsVolume::Open.
NUVRA_EXPORT uint32_t NUVRA_API nuvra_open(nuvra_volume* volume, const char* path, uint32_t flags, nuvra_file** file) {
    if (file == nullptr) return NUVRA_E_INVALID_ARG;
    *file = nullptr;
    if (volume == nullptr || path == nullptr) return NUVRA_E_INVALID_ARG;
    return Answer([&]() -> Result {
        nuvra::FsFile* opened = nullptr;
        // opened is set only by an open that succeeded in full, so a failure stores null.
        const Result r = VolumeOf(volume).Open(path, flags, opened);
        *file = reinterpret_cast<nuvra_file*>(opened);
        return r;
    });
}

// A null buffer is allowed with count 0, because ReadAt returns before it uses the buffer. Such a
// call still needs the turn and the read flag.
NUVRA_EXPORT uint32_t NUVRA_API nuvra_read(nuvra_file* file, void* buffer, size_t count, size_t* done) {
    if (file == nullptr || done == nullptr || (buffer == nullptr && count != 0)) return NUVRA_E_INVALID_ARG;
    return Answer([&] { return FileOf(file).Read(buffer, count, *done); });
}

// done matters even on failure: a write cut short answers an error and still tells how many bytes
// were moved.
NUVRA_EXPORT uint32_t NUVRA_API nuvra_write(nuvra_file* file, const void* buffer, size_t count, size_t* done) {
    if (file == nullptr || done == nullptr || (buffer == nullptr && count != 0)) return NUVRA_E_INVALID_ARG;
    return Answer([&] { return FileOf(file).Write(buffer, count, *done); });
}

// The handle's position is neither used nor changed, unlike in nuvra_read.
NUVRA_EXPORT uint32_t NUVRA_API nuvra_pread(nuvra_file* file, void* buffer, size_t count, uint64_t offset,
                                            size_t* done) {
    if (file == nullptr || done == nullptr || (buffer == nullptr && count != 0)) return NUVRA_E_INVALID_ARG;
    return Answer([&] { return FileOf(file).PRead(buffer, count, offset, *done); });
}

// The offset holds even for a file opened with NUVRA_O_APPEND; only nuvra_write moves to the end
// first.
NUVRA_EXPORT uint32_t NUVRA_API nuvra_pwrite(nuvra_file* file, const void* buffer, size_t count, uint64_t offset,
                                             size_t* done) {
    if (file == nullptr || done == nullptr || (buffer == nullptr && count != 0)) return NUVRA_E_INVALID_ARG;
    return Answer([&] { return FileOf(file).PWrite(buffer, count, offset, *done); });
}

// position may be null here, for a caller that does not want the new position; nuvra_tell requires
// it.
NUVRA_EXPORT uint32_t NUVRA_API nuvra_seek(nuvra_file* file, int64_t offset, int origin, uint64_t* position) {
    if (file == nullptr) return NUVRA_E_INVALID_ARG;
    return Answer([&] { return FileOf(file).Seek(offset, origin, position); });
}

NUVRA_EXPORT uint32_t NUVRA_API nuvra_tell(nuvra_file* file, uint64_t* position) {
    if (file == nullptr || position == nullptr) return NUVRA_E_INVALID_ARG;
    return Answer([&] { return FileOf(file).Tell(*position); });
}

// The size stays 64 bits wide up to FsFile::Truncate, which refuses one above 4 GiB - 1 instead of
// letting it wrap.
NUVRA_EXPORT uint32_t NUVRA_API nuvra_truncate(nuvra_file* file, uint64_t size) {
    if (file == nullptr) return NUVRA_E_INVALID_ARG;
    return Answer([&] { return FileOf(file).Truncate(size); });
}

NUVRA_EXPORT uint32_t NUVRA_API nuvra_fstat(nuvra_file* file, nuvra_entry* entry) {
    if (file == nullptr || entry == nullptr) return NUVRA_E_INVALID_ARG;
    return Answer([&] { return FileOf(file).Fstat(*entry); });
}

// For a file opened without NUVRA_O_WRITE this answers NUVRA_OK at once, without waiting for the
// turn.
NUVRA_EXPORT uint32_t NUVRA_API nuvra_sync(nuvra_file* file) {
    if (file == nullptr) return NUVRA_E_INVALID_ARG;
    return Answer([&] { return FileOf(file).Sync(); });
}

// The handle is gone even when the code is an error, so a failed write-back is told here once and
// the close cannot be tried again.
NUVRA_EXPORT uint32_t NUVRA_API nuvra_close(nuvra_file* file) {
    if (file == nullptr) return NUVRA_E_INVALID_ARG;
    return Answer([&] { return FileOf(file).Volume().CloseFile(&FileOf(file)); });
}

}  // extern "C"
