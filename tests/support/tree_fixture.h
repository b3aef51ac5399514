#pragma once
// Cards for the tests of the tree operations (of dir/ and the oracles): the
// card mkfs.fat lays out and mtools fills (support/mtools_card.h), mounted
// through the exports by as many handles as a test opens; with the
// white-box view of a handle's current directory.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/device_handle.h"
#include "dir/dir_entry.h"
#include "dir/directory.h"
#include "support/api_fixture.h"
#include "support/fat_writes.h"
#include "support/mtools_card.h"
#include "support/result_checks.h"
#include "volume/device.h"

namespace nuvra::test {

struct CardShape {
    std::uint32_t sectors = 16384;  // 8 MB
    int fatBits = 12;
    int sectorsPerCluster = 8;  // 4 KB clusters
    int rootEntries = 512;
};

class TreeTest : public MtoolsCardTest {
protected:
    void TearDown() override {
        CloseAll();
        MtoolsCardTest::TearDown();
    }

    // The card of that shape, mounted.
    void MakeCard(const CardShape& shape, const std::function<void(const std::string&)>& fill = {}) {
        ASSERT_NO_FATAL_FAILURE(
            LayOutCard(shape.sectors, shape.fatBits, shape.sectorsPerCluster, shape.rootEntries, fill));
        device_ = OpenHandle();
    }

    // A handle of its own on the card's Device (shared with device_).
    NUVRA_DEVICE OpenHandle() {
        NUVRA_DEVICE handle = NUVRA_OpenDev(card_->DeviceName().c_str());
        EXPECT_NE(handle, nullptr) << std::hex << NUVRA_GetError();
        if (handle != nullptr) handles_.push_back(handle);
        return handle;
    }
    void CloseHandle(NUVRA_DEVICE handle) {
        EXPECT_EQ(NUVRA_CloseDev(handle), 1) << std::hex << NUVRA_GetError();
        handles_.erase(std::remove(handles_.begin(), handles_.end(), handle), handles_.end());
        if (handle == device_) device_ = nullptr;
    }
    void CloseAll() {
        while (!handles_.empty()) CloseHandle(handles_.back());
    }
    // Unmounts and writes the card out to the image for the oracles.
    void SaveImage() {
        CloseAll();
        card_->SaveTo(image_);
    }
    // Mounts the card again (after SaveImage or a change of the image).
    void Remount(bool fromImage = false) {
        CloseAll();
        if (fromImage) card_->LoadFrom(image_);
        device_ = OpenHandle();
    }

    [[nodiscard]] Device& Dev() const { return *DeviceOf(device_); }
    [[nodiscard]] FatTable& Fat() const { return Dev().GetVolume().fat; }
    [[nodiscard]] const VolumeParams& Params() const { return Dev().GetVolume().params; }
    [[nodiscard]] Directory& Here(NUVRA_DEVICE handle = nullptr) const {
        DeviceHandle* h = Registry::Instance().FindHandle(handle == nullptr ? device_ : handle);
        return *DirectoryOf(Dev(), h->CurrentDirectory());
    }
    // The first cluster in the named entry of the handle's current directory (0 when none).
    [[nodiscard]] std::uint32_t FirstCluster(const std::string& name, NUVRA_DEVICE handle = nullptr) const {
        const Directory& d = Here(handle);
        const NameMatch m = d.Search(name.c_str());
        return m.found ? EntryFirstCluster(d.Entry(m.shortIndex)) : 0;
    }
    [[nodiscard]] std::vector<std::uint16_t> FatEntries() const {
        std::vector<std::uint16_t> s;
        for (std::uint32_t n = 0; n < Params().fatEntryCount; ++n) s.push_back(Fat().Entry(n));
        return s;
    }
    [[nodiscard]] std::uint32_t FreeBytes(NUVRA_DEVICE handle = nullptr) const {
        MediaAttributes m{};
        EXPECT_EQ(NUVRA_GetMeidaAttribute(handle == nullptr ? device_ : handle, &m), 1);
        return m.freeBytes;
    }
    // "SHORT.EXT" or "SHORT.EXT|long name", one per listed entry, in order.
    [[nodiscard]] std::vector<std::string> Listing(NUVRA_DEVICE handle = nullptr) const {
        std::vector<std::string> out;
        for (const DirListing& r : ListAll(handle == nullptr ? device_ : handle)) {
            const std::string longName = LongNameOf(r);
            out.push_back(ShortNameOf(r) + (longName.empty() ? "" : "|" + longName));
        }
        return out;
    }
    [[nodiscard]] EntryInfo Attr(const std::string& name, NUVRA_DEVICE handle = nullptr) const {
        EntryInfo info{};
        EXPECT_EQ(NUVRA_GetAttribute(handle == nullptr ? device_ : handle, name.c_str(), &info), 1)
            << name << ": " << std::hex << NUVRA_GetError();
        return info;
    }
    static EntryInfo Info(std::uint32_t size, std::uint16_t date, std::uint16_t time, std::uint32_t attributes) {
        EntryInfo info{};
        info.size = size;
        info.date = date;
        info.time = time;
        info.attributes = attributes;
        return info;
    }

    Result SetAttr(const std::string& name, const EntryInfo& info, NUVRA_DEVICE handle = nullptr) const {
        return Code(NUVRA_SetAttribute(handle == nullptr ? device_ : handle, name.c_str(), &info));
    }

    // Creates a file and writes bytes to it through a handle of its own.
    void WriteFile(const std::string& shortName, const std::string& bytes, const char* longName = nullptr,
                   NUVRA_DEVICE handle = nullptr) {
        NUVRA_DEVICE h = handle == nullptr ? device_ : handle;
        ASSERT_EQ(Code(NUVRA_Create(h, shortName.c_str(), longName)), NUVRA_OK) << shortName;
        Overwrite(shortName, bytes, h);
    }
    void Overwrite(const std::string& name, const std::string& bytes, NUVRA_DEVICE handle = nullptr) {
        NUVRA_DEVICE h = handle == nullptr ? device_ : handle;
        NUVRA_FILE f = NUVRA_Open(h, name.c_str(), NUVRA_MODE_WRITE);
        ASSERT_NE(f, nullptr) << name << ": " << std::hex << NUVRA_GetError();
        std::uint32_t done = 0;
        EXPECT_EQ(Code(NUVRA_Write(h, f, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &done)), NUVRA_OK);
        EXPECT_EQ(done, bytes.size());
        EXPECT_EQ(Code(NUVRA_Close(h, f)), NUVRA_OK);
    }
    // The whole file through a fresh read handle; "<cannot open>" when it does not open.
    std::string ReadFile(const std::string& name, NUVRA_DEVICE handle = nullptr) {
        NUVRA_DEVICE h = handle == nullptr ? device_ : handle;
        NUVRA_FILE f = NUVRA_Open(h, name.c_str(), NUVRA_MODE_READ);
        if (f == nullptr) return "<cannot open>";
        std::string bytes(1 << 20, '\0');
        std::uint32_t done = 0;
        EXPECT_EQ(Code(NUVRA_Read(h, f, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &done)), NUVRA_OK);
        bytes.resize(done);
        EXPECT_EQ(Code(NUVRA_Close(h, f)), NUVRA_OK);
        return bytes;
    }

    // (first sector, count) of each write since the last reset.
    [[nodiscard]] std::vector<std::pair<std::uint32_t, std::uint32_t>> Writes() const {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        for (const CvntRequest& r : Requests())
            if (r.kind == CVNT_FAULT_WRITE) out.emplace_back(r.firstSector, r.count);
        return out;
    }
    // The FAT writes of one write-back that changed the entries of clusters
    // first to last (one run of sectors): that run in each copy, in order.
    [[nodiscard]] std::vector<std::pair<std::uint32_t, std::uint32_t>> FatWrites(std::uint32_t first,
                                                                                 std::uint32_t last) const {
        return FatRunWrites(Fat().Layout(), first, last);
    }
    [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> ClusterWrite(std::uint32_t cluster) const {
        return {Params().ClusterToSector(cluster), Params().sectorsPerCluster};
    }
    [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> RootWrite() const {
        return {Params().rootDirFirstSector, Params().rootDirSectors};
    }
    void ArmWriteFault(std::uint32_t nth) {
        ASSERT_EQ(CVNT_ArmFault(card_->DeviceName().c_str(), CVNT_FAULT_WRITE, nth, CVN_E_IO, 0), CVN_OK);
    }
    [[nodiscard]] std::uint32_t FaultsHit() const { return CVNT_FaultsHit(card_->DeviceName().c_str()); }

    NUVRA_DEVICE device_ = nullptr;
    std::vector<NUVRA_DEVICE> handles_;
};

}  // namespace nuvra::test
