#pragma once
// The ways the benchmark reaches a card image: mounted through the library
// (NUVRA_*) or its file-system API (nuvra_*), and through the block library
// alone (CVN_*), each failing the run loudly when a call fails.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "nuvra.h"
#include "nuvra_fs.h"

namespace bench {

inline constexpr std::uint32_t kSectorBytes = 512;

inline std::uint32_t Le16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t Le32(const std::uint8_t* p) { return Le16(p) | (Le16(p + 2) << 16); }

// The sector of the volume's boot sector: 0, or the first partition's start
// when sector 0 holds a partition table.
inline std::uint32_t VolumeStart(const std::uint8_t* sector0) {
    return Le16(sector0 + 11) == kSectorBytes ? 0 : Le32(sector0 + 446 + 8);
}

// The bytes of one FAT copy of the image's volume, as its boot sector says.
inline long FatBytesOf(const std::string& image) {
    const std::vector<std::uint8_t> head = ReadWholeFile(image, 1u << 20);
    const std::uint32_t start = VolumeStart(head.data());
    return static_cast<long>(Le16(head.data() + std::size_t{start} * kSectorBytes + 22) * kSectorBytes);
}

inline std::string Numbered(const char* prefix, std::uint32_t n, const char* suffix) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%05u%s", prefix, n, suffix);
    return name;
}

// The device of an image, mounted; closed at the end of the scope.
class Mounted {
public:
    explicit Mounted(const std::string& image) : device_(NUVRA_OpenDev(image.c_str())) {
        if (device_ == nullptr) Fail("NUVRA_OpenDev " + image, NUVRA_GetError());
    }
    ~Mounted() {
        if (device_ != nullptr && NUVRA_CloseDev(device_) != 1) Fail("NUVRA_CloseDev", NUVRA_GetError());
    }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    [[nodiscard]] NUVRA_DEVICE Get() const { return device_; }

    void Check(int ok, const std::string& what) const {
        if (ok != 1) Fail(what, NUVRA_GetError());
    }
    [[nodiscard]] NUVRA_FILE Open(const std::string& name, std::uint32_t mode) const {
        NUVRA_FILE f = NUVRA_Open(device_, name.c_str(), mode);
        if (f == nullptr) Fail("NUVRA_Open " + name, NUVRA_GetError());
        return f;
    }
    void Write(NUVRA_FILE f, const std::uint8_t* bytes, std::uint32_t count) const {
        std::uint32_t done = 0;
        if (NUVRA_Write(device_, f, bytes, count, &done) != 1 || done != count) Fail("NUVRA_Write", NUVRA_GetError());
    }
    void Read(NUVRA_FILE f, std::uint8_t* bytes, std::uint32_t count) const {
        std::uint32_t done = 0;
        if (NUVRA_Read(device_, f, bytes, count, &done) != 1 || done != count) Fail("NUVRA_Read", NUVRA_GetError());
    }
    void Close(NUVRA_FILE f) const { Check(NUVRA_Close(device_, f), "NUVRA_Close"); }
    // A file of the bytes, written in calls of callBytes.
    void PutFile(const std::string& name, const std::uint8_t* bytes, std::size_t size, std::uint32_t callBytes) const {
        Check(NUVRA_Create(device_, name.c_str(), nullptr), "NUVRA_Create " + name);
        NUVRA_FILE f = Open(name, NUVRA_MODE_WRITE);
        for (std::size_t at = 0; at < size; at += callBytes) {
            Write(f, bytes + at, static_cast<std::uint32_t>(std::min<std::size_t>(callBytes, size - at)));
        }
        Close(f);
    }

private:
    NUVRA_DEVICE device_;
};

// The volume of an image, mounted by nuvra_fs.h; unmounted at the end of the scope.
class FsMounted {
public:
    explicit FsMounted(const std::string& image) {
        if (const std::uint32_t r = nuvra_mount(image.c_str(), 0, &volume_); r != NUVRA_OK)
            Fail("nuvra_mount " + image, r);
    }
    ~FsMounted() {
        if (const std::uint32_t r = nuvra_unmount(volume_); r != NUVRA_OK) Fail("nuvra_unmount", r);
    }
    FsMounted(const FsMounted&) = delete;
    FsMounted& operator=(const FsMounted&) = delete;
    [[nodiscard]] nuvra_volume* Get() const { return volume_; }

    static void Check(std::uint32_t r, const std::string& what) {
        if (r != NUVRA_OK) Fail(what, r);
    }
    [[nodiscard]] nuvra_file* Open(const std::string& path, std::uint32_t flags) const {
        nuvra_file* f = nullptr;
        Check(nuvra_open(volume_, path.c_str(), flags, &f), "nuvra_open " + path);
        return f;
    }
    static void Write(nuvra_file* f, const std::uint8_t* bytes, std::size_t count) {
        std::size_t done = 0;
        Check(nuvra_write(f, bytes, count, &done), "nuvra_write");
        if (done != count) Fail("nuvra_write wrote less");
    }
    static void Read(nuvra_file* f, std::uint8_t* bytes, std::size_t count) {
        std::size_t done = 0;
        Check(nuvra_read(f, bytes, count, &done), "nuvra_read");
        if (done != count) Fail("nuvra_read read less");
    }
    static void Close(nuvra_file* f) { Check(nuvra_close(f), "nuvra_close"); }

private:
    nuvra_volume* volume_ = nullptr;
};

// An image opened through the block library alone.
class RawDevice {
public:
    explicit RawDevice(const std::string& image) {
        if (const std::uint32_t r = CVN_OpenDev(image.c_str(), &handle_); r != CVN_OK) Fail("CVN_OpenDev", r);
    }
    ~RawDevice() { (void)CVN_CloseDev(handle_); }
    RawDevice(const RawDevice&) = delete;
    RawDevice& operator=(const RawDevice&) = delete;

    void Read(std::uint8_t* bytes, std::uint32_t first, std::uint32_t count) const {
        std::uint16_t done = 0;
        if (const std::uint32_t r = CVN_Read(handle_, bytes, first, static_cast<std::uint16_t>(count), &done);
            r != CVN_OK)
            Fail("CVN_Read", r);
    }
    void Write(const std::uint8_t* bytes, std::uint32_t first, std::uint32_t count) const {
        std::uint16_t done = 0;
        if (const std::uint32_t r = CVN_Write(handle_, bytes, first, static_cast<std::uint16_t>(count), &done);
            r != CVN_OK)
            Fail("CVN_Write", r);
    }
    // The first sector of the data area of the card's volume.
    [[nodiscard]] std::uint32_t FirstDataSector() const {
        std::vector<std::uint8_t> sector(kSectorBytes);
        Read(sector.data(), 0, 1);
        const std::uint32_t start = VolumeStart(sector.data());
        if (start != 0) Read(sector.data(), start, 1);
        const std::uint32_t reserved = Le16(sector.data() + 14);
        const std::uint32_t fats = sector[16];
        const std::uint32_t rootEntries = Le16(sector.data() + 17);
        const std::uint32_t perFat = Le16(sector.data() + 22);
        return start + reserved + fats * perFat + (rootEntries * 32 + kSectorBytes - 1) / kSectorBytes;
    }

private:
    std::uint32_t handle_ = 0;
};

// A read-back buffer kept for the whole run and cleared before each use, so
// that no timed read pays for the first touch of its pages.
inline std::uint8_t* ReadBack(std::size_t bytes) {
    static std::vector<std::uint8_t> buffer;
    if (buffer.size() < bytes) buffer.resize(bytes);
    std::fill_n(buffer.begin(), bytes, std::uint8_t{0});
    return buffer.data();
}

inline bool Same(const std::uint8_t* back, const std::vector<std::uint8_t>& data) {
    return std::memcmp(back, data.data(), data.size()) == 0;
}

}  // namespace bench
