#pragma once
// Cards for the file tests: the card mkfs.fat lays out and mtools fills
// (support/mtools_card.h), 8 MB of FAT12, mounted through the exports; and
// the white-box view of a handle's node.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/file_handle.h"
#include "dir/directory.h"
#include "file/file_node.h"
#include "support/api_fixture.h"
#include "support/mtools_card.h"
#include "volume/device.h"

namespace nuvra::test {

// 8 MB FAT12 cards: 16 KB clusters hold a window of 8, 4 KB clusters one of 32.
inline constexpr std::uint32_t kCardSectors = 16384;
inline constexpr int k16KbClusters = 32;
inline constexpr int k4KbClusters = 8;

inline FileNode* NodeOf(NUVRA_FILE file) {
    return file == nullptr ? nullptr : reinterpret_cast<FileHandle*>(file)->fileNode;
}

class FileTest : public MtoolsCardTest {
protected:
    void TearDown() override {
        CloseDevice();
        MtoolsCardTest::TearDown();
    }

    // The card of kCardSectors with that cluster size, mounted.
    void MakeCard(int sectorsPerCluster, const std::function<void(const std::string& image)>& fill = {}) {
        CloseDevice();
        card_.reset();
        ASSERT_NO_FATAL_FAILURE(LayOutCard(kCardSectors, 12, sectorsPerCluster, 512, fill));
        OpenDevice();
    }

    // The same from an image made before (a copy of it, so tests may change it).
    void MakeCardFrom(const std::string& templateImage) {
        ASSERT_FALSE(templateImage.empty()) << "no template image was made";
        CloseDevice();
        card_.reset();
        image_ = scratch_.File("card.img");
        card_ = std::make_unique<SimCard>(SimCard::FromImage(templateImage));
        card_->SaveTo(image_);
        OpenDevice();
    }

    void OpenDevice() {
        device_ = NUVRA_OpenDev(card_->DeviceName().c_str());
        ASSERT_NE(device_, nullptr) << std::hex << NUVRA_GetError();
    }
    void CloseDevice() {
        if (device_ != nullptr) {
            EXPECT_EQ(NUVRA_CloseDev(device_), 1) << std::hex << NUVRA_GetError();
        }
        device_ = nullptr;
    }
    // Unmounts and writes the card out to the image for the oracles.
    void SaveImage() {
        CloseDevice();
        card_->SaveTo(image_);
    }
    // Puts the image (changed by mtools) back on the card and mounts it.
    void ReloadImage() {
        CloseDevice();
        card_->LoadFrom(image_);
        OpenDevice();
    }

    [[nodiscard]] Device& Dev() const { return *DeviceOf(device_); }
    [[nodiscard]] const VolumeParams& Params() const { return Dev().GetVolume().params; }
    [[nodiscard]] std::uint32_t ClusterBytes() const { return Params().bytesPerCluster; }
    [[nodiscard]] std::uint32_t SectorOf(std::uint32_t cluster) const { return Params().ClusterToSector(cluster); }

    NUVRA_FILE Open(const std::string& name, std::uint32_t mode) {
        NUVRA_FILE f = NUVRA_Open(device_, name.c_str(), mode);
        EXPECT_NE(f, nullptr) << name << ": " << std::hex << NUVRA_GetError();
        return f;
    }
    void Close(NUVRA_FILE f) { EXPECT_EQ(NUVRA_Close(device_, f), 1) << std::hex << NUVRA_GetError(); }
    // Reads count bytes (or fewer at the end) in one call.
    std::string Read(NUVRA_FILE f, std::uint32_t count) {
        std::string bytes(count, '\0');
        std::uint32_t done = 0;
        EXPECT_EQ(NUVRA_Read(device_, f, bytes.data(), count, &done), 1) << std::hex << NUVRA_GetError();
        bytes.resize(done);
        return bytes;
    }
    void Write(NUVRA_FILE f, const std::string& bytes) {
        std::uint32_t done = 0;
        EXPECT_EQ(NUVRA_Write(device_, f, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &done), 1)
            << std::hex << NUVRA_GetError();
        EXPECT_EQ(done, bytes.size());
    }
    std::uint32_t Seek(NUVRA_FILE f, std::int32_t offset, std::uint32_t origin) {
        std::uint32_t position = 0;
        EXPECT_EQ(NUVRA_Seek(device_, f, offset, origin, &position), 1) << std::hex << NUVRA_GetError();
        return position;
    }
    // The whole file through a fresh read handle.
    std::string ReadFile(const std::string& name) {
        NUVRA_FILE f = Open(name, NUVRA_MODE_READ);
        if (f == nullptr) return {};
        const std::uint32_t size = Seek(f, 0, NUVRA_SEEK_END);
        Seek(f, 0, NUVRA_SEEK_SET);
        std::string all = Read(f, size);
        Close(f);
        return all;
    }
    void Create(const std::string& name) {
        EXPECT_EQ(NUVRA_Create(device_, name.c_str(), nullptr), 1) << name << ": " << std::hex << NUVRA_GetError();
    }

    void ArmFault(std::uint32_t kind, std::uint32_t nth, std::uint32_t code, bool sticky = false) {
        ASSERT_EQ(CVNT_ArmFault(card_->DeviceName().c_str(), kind, nth, code, sticky ? 1 : 0), CVN_OK);
    }

    NUVRA_DEVICE device_ = nullptr;
};

// The requests of a log as (kind, first sector, count) for comparisons.
struct Req {
    std::uint32_t kind;
    std::uint32_t first;
    std::uint32_t count;
    bool operator==(const Req&) const = default;
};
inline std::vector<Req> Shape(const std::vector<CvntRequest>& log) {
    std::vector<Req> out;
    for (const CvntRequest& r : log) out.push_back({r.kind, r.firstSector, r.count});
    return out;
}
inline std::ostream& operator<<(std::ostream& os, const Req& r) {
    return os << (r.kind == CVNT_FAULT_READ ? "read " : "write ") << r.first << "+" << r.count;
}

}  // namespace nuvra::test
