// What a mounted card holds in memory besides its FAT: little after the
// mount, and as little again once its files are closed, whatever they moved
// through their windows.  This program replaces the global allocation
// functions to count the bytes in use.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "file/file_fixture.h"

namespace {
std::atomic<std::size_t> bytesInUse{0};
// Each block carries its size in front of what the caller gets.
constexpr std::size_t kHeader = alignof(std::max_align_t);
}  // namespace

// Kept out of line: inlined, the compiler takes the header arithmetic for a
// mismatched free.
[[gnu::noinline]] void* operator new(std::size_t size) {
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (block == nullptr) throw std::bad_alloc();
    *reinterpret_cast<std::size_t*>(block) = size;
    bytesInUse += size;
    return block + kHeader;
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    unsigned char* block = static_cast<unsigned char*>(p) - kHeader;
    bytesInUse -= *reinterpret_cast<std::size_t*>(block);
    std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
// The file window's storage is aligned: counted the same way, its size and
// the block it lies in kept in front of it.
[[gnu::noinline]] void* operator new(std::size_t size, std::align_val_t alignment) {
    const auto align = std::max(static_cast<std::size_t>(alignment), kHeader);
    auto* block = static_cast<unsigned char*>(std::malloc(size + align + 2 * kHeader));
    if (block == nullptr) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(block) + 2 * kHeader;
    auto* user = block + ((start + align - 1) / align * align - reinterpret_cast<std::uintptr_t>(block));
    *reinterpret_cast<std::size_t*>(user - kHeader) = size;
    *reinterpret_cast<unsigned char**>(user - 2 * kHeader) = block;
    bytesInUse += size;
    return user;
}
[[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept {
    if (p == nullptr) return;
    auto* user = static_cast<unsigned char*>(p);
    bytesInUse -= *reinterpret_cast<std::size_t*>(user - kHeader);
    std::free(*reinterpret_cast<unsigned char**>(user - 2 * kHeader));
}
void operator delete(void* p, std::size_t, std::align_val_t alignment) noexcept { operator delete(p, alignment); }

namespace nuvra::test {
namespace {

constexpr std::size_t kLimit = 100 * 1024;

class Memory : public ApiTest {};

TEST_F(Memory, ACardWithNoOpenFileHoldsLittleBeyondItsFat) {
    NUVRA_REQUIRE_TOOL("mkfs.fat");
    ScratchDir scratch;
    // 64 MB of FAT16 with 16 KB clusters: the benchmark's kind of card.
    const std::string image = scratch.File("card.img");
    ASSERT_NO_FATAL_FAILURE(MakeMkfsImage(image, 131072, {"-F", "16", "-s", "32"}));

    const std::string bytes = PatternBytes(300 * 1024 + 77, 1);
    std::string back(100, '\0');
    const std::size_t before = bytesInUse;
    NUVRA_DEVICE device = NUVRA_OpenDev(image.c_str());
    ASSERT_NE(device, nullptr) << std::hex << NUVRA_GetError();
    const std::size_t fatBytes = std::size_t{DeviceOf(device)->GetVolume().params.fatEntryCount} * 2;
    const std::size_t mounted = bytesInUse - before - fatBytes;
    EXPECT_LT(mounted, kLimit);

    // Sixteen files (the file cache's size), each written through its window
    // and read back, then closed.
    for (int i = 0; i < 16; ++i) {
        const std::string name = "F" + std::to_string(i) + ".BIN";
        ASSERT_EQ(NUVRA_Create(device, name.c_str(), nullptr), 1);
        NUVRA_FILE f = NUVRA_Open(device, name.c_str(), NUVRA_MODE_READ | NUVRA_MODE_WRITE);
        ASSERT_NE(f, nullptr);
        std::uint32_t done = 0;
        for (std::size_t at = 0; at < bytes.size(); at += 1000) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(1000, bytes.size() - at));
            ASSERT_EQ(NUVRA_Write(device, f, bytes.data() + at, n, &done), 1);
        }
        std::uint32_t position = 0;
        ASSERT_EQ(NUVRA_Seek(device, f, 5, NUVRA_SEEK_SET, &position), 1);
        ASSERT_EQ(NUVRA_Read(device, f, back.data(), 100, &done), 1);
        EXPECT_EQ(back.compare(0, 100, bytes, 5, 100), 0);
        ASSERT_EQ(NUVRA_Close(device, f), 1) << std::hex << NUVRA_GetError();
    }
    const std::size_t idle = bytesInUse - before - fatBytes;
    EXPECT_LT(idle, kLimit) << "after the mount: " << mounted;
    RecordProperty("mounted_bytes", static_cast<int>(mounted));
    RecordProperty("idle_bytes", static_cast<int>(idle));
    EXPECT_EQ(NUVRA_CloseDev(device), 1);
}

// A large file of small clusters, written and closed: its node lists tens of
// thousands of clusters, which no idle node keeps.  And an open file that has
// read a few bytes holds one cluster of window.
TEST_F(Memory, ALongFileClosedAndAFewBytesReadHoldLittle) {
    NUVRA_REQUIRE_TOOL("mkfs.fat");
    ScratchDir scratch;
    // mkfs.fat's own layout of a 64 MB card: FAT16 of 2 KB clusters.
    const std::string image = scratch.File("card.img");
    ASSERT_NO_FATAL_FAILURE(MakeMkfsImage(image, 131072, {}));
    NUVRA_DEVICE device = NUVRA_OpenDev(image.c_str());
    ASSERT_NE(device, nullptr) << std::hex << NUVRA_GetError();
    ASSERT_EQ(DeviceOf(device)->GetVolume().params.bytesPerCluster, 2048u);
    const std::string chunk = PatternBytes(1 << 20, 2);
    const std::size_t before = bytesInUse;
    ASSERT_EQ(NUVRA_Create(device, "LONG.BIN", nullptr), 1);
    NUVRA_FILE f = NUVRA_Open(device, "LONG.BIN", NUVRA_MODE_WRITE);
    ASSERT_NE(f, nullptr);
    std::uint32_t done = 0;
    for (int i = 0; i < 48; ++i) ASSERT_EQ(NUVRA_Write(device, f, chunk.data(), 1 << 20, &done), 1);
    ASSERT_EQ(NUVRA_Close(device, f), 1) << std::hex << NUVRA_GetError();
    EXPECT_LT(bytesInUse - before, kLimit) << "with 24,576 clusters listed";

    f = NUVRA_Open(device, "LONG.BIN", NUVRA_MODE_READ);
    ASSERT_NE(f, nullptr);
    const std::size_t opened = bytesInUse;
    std::string back(10, '\0');
    ASSERT_EQ(NUVRA_Read(device, f, back.data(), 10, &done), 1);
    EXPECT_EQ(back, chunk.substr(0, 10));
    EXPECT_LE(bytesInUse - opened, 2048u) << "one cluster of window, no more";
    ASSERT_EQ(NUVRA_Close(device, f), 1);
    EXPECT_LT(bytesInUse - before, kLimit);
    EXPECT_EQ(NUVRA_CloseDev(device), 1);
}

}  // namespace
}  // namespace nuvra::test
