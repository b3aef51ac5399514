#include "device_win32.h"

#include <winioctl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace corvane {
namespace {

constexpr const char* kDevicePrefix = "\\\\.\\";

bool StartsWithNoCase(const std::string& text, std::size_t at, const char* prefix) {
    const std::size_t length = std::strlen(prefix);
    if (text.size() < at + length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

std::uint32_t OpenErrorCode(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_INVALID_DRIVE: return CVN_E_NO_DEVICE;
        case ERROR_ACCESS_DENIED: return CVN_E_ACCESS_DENIED;
        default: return CVN_E_IO;
    }
}

bool FallsBackToReadOnly(DWORD error) { return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT; }

std::string PhysicalDriveName(DWORD disk) {
    return std::string(kDevicePrefix) + "PhysicalDrive" + std::to_string(disk);
}

// What a card reader answers once its card is out, or the reader itself is.
bool MediumGone(DWORD error) {
    switch (error) {
        case ERROR_NOT_READY:
        case ERROR_NO_MEDIA_IN_DRIVE:
        case ERROR_MEDIA_CHANGED:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_UNRECOGNIZED_MEDIA: return true;
        default: return false;
    }
}

// What a device answers a request it does not know.
bool NotSupported(DWORD error) {
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER;
}

}  // namespace

// --- the system itself -----------------------------------------------------------

Win32System& Win32System::Host() {
    static Win32System host;  // has no state: nothing to destroy in order
    return host;
}

HANDLE Win32System::Open(const std::string& path, DWORD access, DWORD& error) {
    const HANDLE handle = ::CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    error = handle == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
    return handle;
}

void Win32System::Close(HANDLE handle) { ::CloseHandle(handle); }

namespace {
OVERLAPPED At(std::uint64_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
}
}  // namespace

bool Win32System::ReadAt(HANDLE handle, void* buffer, DWORD length, std::uint64_t offset, DWORD& moved, DWORD& error) {
    OVERLAPPED position = At(offset);
    moved = 0;
    const bool ok = ::ReadFile(handle, buffer, length, &moved, &position) != FALSE;
    error = ok ? ERROR_SUCCESS : ::GetLastError();
    return ok;
}

bool Win32System::WriteAt(HANDLE handle, const void* buffer, DWORD length, std::uint64_t offset, DWORD& moved,
                          DWORD& error) {
    OVERLAPPED position = At(offset);
    moved = 0;
    const bool ok = ::WriteFile(handle, buffer, length, &moved, &position) != FALSE;
    error = ok ? ERROR_SUCCESS : ::GetLastError();
    return ok;
}

bool Win32System::Flush(HANDLE handle, DWORD& error) {
    const bool ok = ::FlushFileBuffers(handle) != FALSE;
    error = ok ? ERROR_SUCCESS : ::GetLastError();
    return ok;
}

bool Win32System::Control(HANDLE handle, DWORD code, void* out, DWORD outBytes, DWORD& error) {
    DWORD returned = 0;
    const bool ok = ::DeviceIoControl(handle, code, nullptr, 0, out, outBytes, &returned, nullptr) != FALSE;
    error = ok ? ERROR_SUCCESS : ::GetLastError();
    return ok;
}

bool Win32System::Identify(HANDLE handle, Win32FileIdentity& identity, DWORD& error) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(handle, &info) == FALSE) {
        error = ::GetLastError();
        return false;
    }
    identity.volumeSerial = info.dwVolumeSerialNumber;
    identity.fileIndex = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    identity.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    error = ERROR_SUCCESS;
    return true;
}

DWORD Win32System::Attributes(const std::string& path) { return ::GetFileAttributesA(path.c_str()); }

bool Win32System::FullPath(const std::string& path, std::string& full, DWORD& error) {
    // The first call gives the size with its NUL, the second the path without it.
    const DWORD size = ::GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        error = ::GetLastError();
        return false;
    }
    std::vector<char> buffer(size);
    const DWORD length = ::GetFullPathNameA(path.c_str(), size, buffer.data(), nullptr);
    if (length == 0 || length >= size) {
        error = length == 0 ? ::GetLastError() : ERROR_FILENAME_EXCED_RANGE;
        return false;
    }
    full.assign(buffer.data(), length);
    error = ERROR_SUCCESS;
    return true;
}

std::vector<std::string> Win32System::VolumeNames() {
    std::vector<std::string> names;
    char name[MAX_PATH + 1];
    const HANDLE find = ::FindFirstVolumeA(name, sizeof name);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        std::string volume = name;
        if (!volume.empty() && volume.back() == '\\') volume.pop_back();  // the device, not its root folder
        names.push_back(std::move(volume));
    } while (::FindNextVolumeA(find, name, sizeof name) != FALSE);
    ::FindVolumeClose(find);
    return names;
}

bool Win32System::FileSize(HANDLE handle, std::uint64_t& size, DWORD& error) {
    LARGE_INTEGER length{};
    const bool ok = ::GetFileSizeEx(handle, &length) != FALSE && length.QuadPart >= 0;
    error = ok ? ERROR_SUCCESS : ::GetLastError();
    size = ok ? static_cast<std::uint64_t>(length.QuadPart) : 0;
    return ok;
}

// --- the backend -----------------------------------------------------------------

std::uint32_t OpenHostDevice(const std::string& path, std::unique_ptr<BlockDevice>& device) {
    auto win32 = std::make_unique<Win32Device>(path, Win32System::Host());
    const std::uint32_t r = win32->Open();
    if (r == CVN_OK) device = std::move(win32);
    return r;
}

namespace {

// The size and write protection of a device, as far as it tells them.
void DescribeDevice(Win32System& host, const std::string& name, CvnDeviceEntry& entry, bool& removableDisk, DWORD& disk,
                    bool& diskKnown) {
    std::memcpy(entry.name, name.c_str(), name.size() + 1);
    DWORD error = 0;
    const HANDLE handle = host.Open(name, 0, error);  // queries need no access, nor a medium
    if (handle == INVALID_HANDLE_VALUE) return;
    GET_LENGTH_INFORMATION length{};
    if (host.Control(handle, IOCTL_DISK_GET_LENGTH_INFO, &length, sizeof length, error) &&
        length.Length.QuadPart >= 0) {
        const auto sectors = static_cast<std::uint64_t>(length.Length.QuadPart) / kSectorSize;
        entry.sectorCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors, 0xFFFFFFFFu));
    }
    if (!host.Control(handle, IOCTL_DISK_IS_WRITABLE, nullptr, 0, error) && error == ERROR_WRITE_PROTECT)
        entry.flags |= CVN_DEVICE_READ_ONLY;
    DISK_GEOMETRY geometry{};
    removableDisk = host.Control(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, &geometry, sizeof geometry, error) &&
                    geometry.MediaType == RemovableMedia;
    STORAGE_DEVICE_NUMBER number{};
    diskKnown = host.Control(handle, IOCTL_STORAGE_GET_DEVICE_NUMBER, &number, sizeof number, error);
    disk = number.DeviceNumber;
    host.Close(handle);
}

}  // namespace

// The removable drive letters, then the removable disks that none of them
// lies on (a card without a volume the system reads has no letter).
void ListHostDevices(std::vector<CvnDeviceEntry>& entries) { ListHostDevices(entries, Win32System::Host()); }

void ListHostDevices(std::vector<CvnDeviceEntry>& entries, Win32System& host) {
    std::vector<DWORD> lettered;
    const DWORD drives = ::GetLogicalDrives();
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        if ((drives & (1u << (letter - 'A'))) == 0) continue;
        const char root[] = {letter, ':', '\\', '\0'};
        if (::GetDriveTypeA(root) != DRIVE_REMOVABLE) continue;
        CvnDeviceEntry entry{};
        bool removable = false;
        bool known = false;
        DWORD disk = 0;
        DescribeDevice(host, std::string(kDevicePrefix) + letter + ':', entry, removable, disk, known);
        if (known) lettered.push_back(disk);
        entries.push_back(entry);
    }
    for (DWORD disk = 0; disk < 32; ++disk) {
        if (std::find(lettered.begin(), lettered.end(), disk) != lettered.end()) continue;
        CvnDeviceEntry entry{};
        bool removable = false;
        bool known = false;
        DWORD number = 0;
        DescribeDevice(host, PhysicalDriveName(disk), entry, removable, number, known);
        if (removable) entries.push_back(entry);
    }
}

Win32Device::Kind Win32Device::KindOf(const std::string& path) noexcept {
    if (!StartsWithNoCase(path, 0, kDevicePrefix)) return Kind::kImage;
    const std::size_t at = std::strlen(kDevicePrefix);
    if (path.size() == at + 2 && std::isalpha(static_cast<unsigned char>(path[at])) && path[at + 1] == ':')
        return Kind::kVolume;
    return Kind::kPhysicalDrive;  // \\.\PhysicalDriveN and any other device of the system
}

Win32Device::Win32Device(std::string path, Win32System& system)
    : path_(std::move(path)), system_(system), kind_(KindOf(path_)) {}

Win32Device::~Win32Device() {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    DWORD error = 0;
    // An image file's data reaches its disk before the card counts as closed;
    // a reader flushed every write already, and closing it unlocks its volume.
    if (!IsReader() && wrote_) static_cast<void>(system_.Flush(handle_, error));
    UnlockVolumes();
    if (partition_ != INVALID_HANDLE_VALUE) system_.Close(partition_);
    system_.Close(handle_);
}

HANDLE Win32Device::OpenForWritingOrReading(bool& readOnly, DWORD& error) {
    readOnly = false;
    const HANDLE handle = system_.Open(path_, GENERIC_READ | GENERIC_WRITE, error);
    if (handle != INVALID_HANDLE_VALUE || !FallsBackToReadOnly(error)) return handle;
    readOnly = true;
    writeDenied_ = error == ERROR_ACCESS_DENIED;
    return system_.Open(path_, GENERIC_READ, error);
}

std::uint32_t Win32Device::Open() { return IsReader() ? OpenReader() : OpenImage(); }

std::uint32_t Win32Device::OpenImage() {
    // Kept as it led at the open, so that a later change of the process's
    // current directory leaves the image where it was found.
    std::string full;
    DWORD pathError = 0;
    if (!system_.FullPath(path_, full, pathError)) return OpenErrorCode(pathError);
    path_ = std::move(full);
    const DWORD attributes = system_.Attributes(path_);
    if (attributes == INVALID_FILE_ATTRIBUTES) return OpenErrorCode(::GetLastError());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return CVN_E_NO_DEVICE;
    DWORD error = 0;
    bool readOnly = false;
    const HANDLE handle = OpenForWritingOrReading(readOnly, error);
    if (handle == INVALID_HANDLE_VALUE) return OpenErrorCode(error);
    if (!system_.Identify(handle, identity_, error)) {
        system_.Close(handle);
        return CVN_E_IO;
    }
    handle_ = handle;
    readOnly_ = readOnly;
    return CVN_OK;
}

std::uint32_t Win32Device::OpenReader() {
    void* bounce = ::VirtualAlloc(nullptr, kBounceBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (bounce == nullptr) return CVN_E_NO_MEMORY;
    bounce_.reset(bounce);
    DWORD error = 0;
    bool readOnly = false;
    HANDLE handle = OpenForWritingOrReading(readOnly, error);
    if (handle == INVALID_HANDLE_VALUE) return OpenErrorCode(error);
    // The card's write-protect switch, as the reader reports it.  A reader
    // without a card opens all the same and probes not ready.
    if (!system_.Control(handle, IOCTL_DISK_IS_WRITABLE, nullptr, 0, error) && error == ERROR_WRITE_PROTECT)
        readOnly = true;
    DWORD disk = 0;
    if (kind_ == Kind::kVolume && DiskOfVolume(handle, disk)) {
        // The whole card, where the caller may open its disk; else the
        // volume alone, as the system gives it.
        const HANDLE whole =
            system_.Open(PhysicalDriveName(disk), readOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE, error);
        if (whole != INVALID_HANDLE_VALUE) {
            partition_ = handle;
            handle = whole;
            diskKnown_ = true;
            disk_ = disk;
        }
    } else if (kind_ == Kind::kPhysicalDrive) {
        STORAGE_DEVICE_NUMBER number{};
        diskKnown_ = system_.Control(handle, IOCTL_STORAGE_GET_DEVICE_NUMBER, &number, sizeof number, error);
        disk_ = number.DeviceNumber;
    }
    handle_ = handle;
    readOnly_ = readOnly;
    // A reader that tells its sector size must tell 512.
    DISK_GEOMETRY geometry{};
    if (system_.Control(handle_, IOCTL_DISK_GET_DRIVE_GEOMETRY, &geometry, sizeof geometry, error) &&
        geometry.BytesPerSector != 0 && geometry.BytesPerSector != kSectorSize)
        return CVN_E_SECTOR_SIZE;  // the destructor closes what is open
    return CVN_OK;
}

bool Win32Device::DiskOfVolume(HANDLE volume, DWORD& disk) {
    VOLUME_DISK_EXTENTS extents{};
    DWORD error = 0;
    if (!system_.Control(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, &extents, sizeof extents, error) ||
        extents.NumberOfDiskExtents != 1)
        return false;
    disk = extents.Extents[0].DiskNumber;
    return true;
}

std::uint32_t Win32Device::Probe(std::uint64_t& sectorCount, bool thorough) {
    return IsReader() ? ProbeReader(sectorCount, thorough) : ProbeImage(sectorCount);
}

std::uint32_t Win32Device::SameSize(std::uint64_t sectorCount) {
    if (sectorCount == 0) return CVN_E_NOT_READY;
    if (seenSectors_ == 0) seenSectors_ = sectorCount;
    return sectorCount == seenSectors_ ? CVN_OK : CVN_E_NOT_READY;
}

std::uint32_t Win32Device::ProbeImage(std::uint64_t& sectorCount) {
    // The path must still lead to the file we opened: an image removed or put
    // in its place is another card.
    DWORD error = 0;
    const HANDLE now = system_.Open(path_, 0, error);
    if (now == INVALID_HANDLE_VALUE) return CVN_E_NOT_READY;
    Win32FileIdentity identity{};
    const bool known = system_.Identify(now, identity, error);
    system_.Close(now);
    if (!known || identity.volumeSerial != identity_.volumeSerial || identity.fileIndex != identity_.fileIndex)
        return CVN_E_NOT_READY;
    sectorCount = identity.size / kSectorSize;
    return SameSize(sectorCount);
}

std::uint32_t Win32Device::ProbeReader(std::uint64_t& sectorCount, bool thorough) {
    // The reader counts the media it has seen: another count is another card,
    // even one of the same size put in between two requests of ours.
    DWORD changeCount = 0;
    DWORD error = 0;
    if (!system_.Control(handle_, IOCTL_STORAGE_CHECK_VERIFY2, &changeCount, sizeof changeCount, error)) {
        if (!NotSupported(error)) return MediumGone(error) ? CVN_E_NOT_READY : CVN_E_IO;
        // A device without a media change count (Wine's block devices):
        // the size alone tells another card.
        changeCount = seenChangeCount_;
    }
    if (!changeCountSeen_) {
        changeCountSeen_ = true;
        seenChangeCount_ = changeCount;
    }
    if (changeCount != seenChangeCount_) return CVN_E_NOT_READY;
    std::uint32_t r = MediumSectors(sectorCount);
    if (r != CVN_OK) return r;
    r = SameSize(sectorCount);
    if (r != CVN_OK || !thorough) return r;
    unsigned char sector[kSectorSize];
    std::uint32_t done = 0;
    return ReadSectors(sector, 0, 1, done);
}

std::uint32_t Win32Device::MediumSectors(std::uint64_t& sectorCount) {
    sectorCount = 0;
    DWORD error = 0;
    GET_LENGTH_INFORMATION length{};
    if (system_.Control(handle_, IOCTL_DISK_GET_LENGTH_INFO, &length, sizeof length, error)) {
        if (length.Length.QuadPart < 0) return CVN_E_IO;
        sectorCount = static_cast<std::uint64_t>(length.Length.QuadPart) / kSectorSize;
        return CVN_OK;
    }
    if (MediumGone(error)) return CVN_E_NOT_READY;
    // Some readers, and Wine's block devices, answer that request "not
    // supported": the geometry, the file size, and at last the reads tell.
    DISK_GEOMETRY_EX geometry{};
    std::uint64_t bytes = 0;
    if (system_.Control(handle_, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, &geometry, sizeof geometry, error) &&
        geometry.DiskSize.QuadPart > 0) {
        sectorCount = static_cast<std::uint64_t>(geometry.DiskSize.QuadPart) / kSectorSize;
    } else if (system_.FileSize(handle_, bytes, error) && bytes >= kSectorSize) {
        sectorCount = bytes / kSectorSize;
    } else if (sizeByReading_ && seenSectors_ != 0) {
        sectorCount = seenSectors_;  // the same card (its change count says so): read once is enough
    } else {
        sectorCount = SectorsByReading();
        sizeByReading_ = sectorCount != 0;
    }
    return sectorCount != 0 ? CVN_OK : CVN_E_NOT_READY;
}

std::uint64_t Win32Device::SectorsByReading() {
    auto* buffer = static_cast<unsigned char*>(bounce_.get());
    const auto readable = [&](std::uint64_t sector) {
        DWORD moved = 0;
        return MoveDirect(buffer, kSectorSize, sector * kSectorSize, false, moved) == CVN_OK && moved == kSectorSize;
    };
    if (!readable(0)) return 0;
    // Sector low is readable, high is not (or lies past what a card can have).
    std::uint64_t low = 0;
    std::uint64_t high = 1;
    while (high < (std::uint64_t{1} << 32) && readable(high)) {
        low = high;
        high *= 2;
    }
    while (high - low > 1) {
        const std::uint64_t middle = low + (high - low) / 2;
        (readable(middle) ? low : high) = middle;
    }
    return low + 1;
}

std::uint32_t Win32Device::TransferErrorCode(DWORD error, bool writing) noexcept {
    if (MediumGone(error)) return CVN_E_NOT_READY;
    if (writing && error == ERROR_WRITE_PROTECT) return CVN_E_WRITE_PROTECTED;
    if (error == ERROR_ACCESS_DENIED) return CVN_E_ACCESS_DENIED;
    return CVN_E_IO;
}

std::uint32_t Win32Device::LockAndDismount(HANDLE volume) {
    DWORD error = 0;
    // A lock is refused while other programs have files open on the volume:
    // the write fails, and nothing is written.
    if (!system_.Control(volume, FSCTL_LOCK_VOLUME, nullptr, 0, error)) {
        if (MediumGone(error)) return CVN_E_NOT_READY;
        return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? CVN_E_VOLUME_IN_USE : CVN_E_IO;
    }
    if (!system_.Control(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, error)) {
        static_cast<void>(system_.Control(volume, FSCTL_UNLOCK_VOLUME, nullptr, 0, error));
        return MediumGone(error) ? CVN_E_NOT_READY : CVN_E_IO;
    }
    locked_.push_back(volume);
    return CVN_OK;
}

std::uint32_t Win32Device::TakeVolume() {
    if (!IsReader() || volumeTaken_) return CVN_OK;
    std::uint32_t r = CVN_OK;
    if (partition_ != INVALID_HANDLE_VALUE) {
        r = LockAndDismount(partition_);
    } else if (kind_ == Kind::kVolume) {
        r = LockAndDismount(handle_);
    }
    if (r != CVN_OK) return r;
    if (kind_ == Kind::kPhysicalDrive && diskKnown_) {
        // Every other volume of the disk (a drive letter's own is locked
        // through the handle it opened with).
        for (const std::string& name : system_.VolumeNames()) {
            DWORD error = 0;
            const HANDLE volume = system_.Open(name, GENERIC_READ | GENERIC_WRITE, error);
            if (volume == INVALID_HANDLE_VALUE) continue;
            DWORD disk = 0;
            if (DiskOfVolume(volume, disk) && disk == disk_) r = LockAndDismount(volume);
            if (locked_.empty() || locked_.back() != volume) system_.Close(volume);
            if (r != CVN_OK) {
                // None stays locked: a later write, once the volume is free,
                // locks them all again.
                UnlockVolumes();
                return r;
            }
        }
    }
    volumeTaken_ = true;
    return CVN_OK;
}

void Win32Device::UnlockVolumes() {
    DWORD error = 0;
    for (const HANDLE volume : locked_) {
        static_cast<void>(system_.Control(volume, FSCTL_UNLOCK_VOLUME, nullptr, 0, error));
        if (volume != handle_ && volume != partition_) system_.Close(volume);
    }
    locked_.clear();
}

std::uint32_t Win32Device::MoveDirect(unsigned char* data, DWORD length, std::uint64_t offset, bool writing,
                                      DWORD& moved) {
    DWORD error = 0;
    const bool ok = writing ? system_.WriteAt(handle_, data, length, offset, moved, error)
                            : system_.ReadAt(handle_, data, length, offset, moved, error);
    if (!ok) return TransferErrorCode(error, writing);
    return moved == 0 ? CVN_E_IO : CVN_OK;  // 0 bytes: the image ended early
}

std::uint32_t Win32Device::Move(unsigned char* data, std::uint64_t length, std::uint64_t offset, bool writing,
                                std::uint64_t& moved) {
    moved = 0;
    auto* bounce = static_cast<unsigned char*>(bounce_.get());
    while (moved < length) {
        const DWORD piece = static_cast<DWORD>(std::min<std::uint64_t>(length - moved, kBounceBytes));
        unsigned char* at = IsReader() ? bounce : data + moved;
        if (IsReader() && writing) std::memcpy(bounce, data + moved, piece);
        DWORD n = 0;
        const std::uint32_t r = MoveDirect(at, piece, offset + moved, writing, n);
        // A reader moves whole sectors; what it moved of a cut request counts.
        if (IsReader() && !writing) std::memcpy(data + moved, bounce, n);
        moved += n;
        if (r != CVN_OK) return r;
    }
    return CVN_OK;
}

std::uint32_t Win32Device::ReadSectors(void* buffer, std::uint64_t first, std::uint32_t count, std::uint32_t& done) {
    std::uint64_t moved = 0;
    const std::uint32_t r = Move(static_cast<unsigned char*>(buffer), std::uint64_t{count} * kSectorSize,
                                 first * kSectorSize, false, moved);
    done = static_cast<std::uint32_t>(moved / kSectorSize);
    return r;
}

std::uint32_t Win32Device::WriteSectors(const void* buffer, std::uint64_t first, std::uint32_t count,
                                        std::uint32_t& done) {
    done = 0;
    std::uint32_t r = TakeVolume();
    if (r != CVN_OK) return r;
    std::uint64_t moved = 0;
    // Move only reads from the buffer when writing.
    r = Move(static_cast<unsigned char*>(const_cast<void*>(buffer)), std::uint64_t{count} * kSectorSize,
             first * kSectorSize, true, moved);
    wrote_ = wrote_ || moved > 0;
    if (r == CVN_OK && IsReader()) {
        // A card reader's write is done when the card has it, not a cache.
        DWORD error = 0;
        if (!system_.Flush(handle_, error)) {
            done = 0;
            return TransferErrorCode(error, true);
        }
    }
    done = static_cast<std::uint32_t>(moved / kSectorSize);
    return r;
}

std::uint32_t Win32Device::EraseSectors(std::uint64_t first, std::uint32_t count) {
    // The erase thread has a page-aligned buffer of its own: a media test may
    // use the bounce buffer meanwhile.
    const std::uint64_t length = std::uint64_t{count} * kSectorSize;
    const auto size = static_cast<DWORD>(std::min<std::uint64_t>(length, kBounceBytes));
    const std::unique_ptr<void, PageFree> erased(
        ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!erased) return CVN_E_NO_MEMORY;
    std::memset(erased.get(), 0xFF, size);
    std::uint32_t r = TakeVolume();
    for (std::uint64_t moved = 0; r == CVN_OK && moved < length;) {
        DWORD n = 0;
        const auto piece = static_cast<DWORD>(std::min<std::uint64_t>(length - moved, size));
        r = MoveDirect(static_cast<unsigned char*>(erased.get()), piece, (first * kSectorSize) + moved, true, n);
        moved += n;
    }
    wrote_ = true;
    DWORD error = 0;
    if (r == CVN_OK && IsReader() && !system_.Flush(handle_, error)) r = TransferErrorCode(error, true);
    return r;
}

}  // namespace corvane
