#pragma once
// Shared pieces of the export-level tests: a fixture that starts every test
// from a freshly loaded library, and card layouts built from known bytes.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/registry.h"
#include "corvane_test.h"
#include "dir/names.h"
#include "dir/tree.h"
#include "file/file_ops.h"
#include "nuvra.h"
#include "platform/text.h"
#include "support/oracle.h"
#include "support/result_checks.h"
#include "support/sim_card.h"

namespace nuvra::test {

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        LibraryDetach();
        ASSERT_TRUE(LibraryAttach());
    }
    void TearDown() override {
        LibraryDetach();
        ASSERT_TRUE(LibraryAttach());
        CVNT_Reset();
    }
};

inline std::vector<std::uint8_t> Hex(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return bytes;
}

// The 16 MB card of template set A, laid out from its known bytes: the
// partition entry at sector 0, the boot sector at 41, FAT copies at 42 and 45
// beginning F8 FF FF, an empty root at 48 to 63, data from 64.
inline void LayOut16MbSetA(SimCard& card) {
    std::vector<std::uint8_t> sector(512, 0);
    const auto entry = Hex("80 02 0A 00 01 03 50 F3 29 00 00 00 D7 7C 00 00");
    std::copy(entry.begin(), entry.end(), sector.begin() + 446);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    card.Write(0, sector.data(), 512);
    std::vector<std::uint8_t> head =
        Hex("E9 00 00 4E 55 56 52 41 31 2E 30 00 02 20 01 00 02 00 01 D7 7C F8 03 00 10 00 04 00 29 00 00 00"
            " 00 00 00 00 00 00 29 00 00 00 00 4E 4F 20 4E 41 4D 45 20 20 20 20 46 41 54 31 32 20 20 20");
    std::fill(sector.begin(), sector.end(), std::uint8_t{0});
    std::copy(head.begin(), head.end(), sector.begin());
    sector[510] = 0x55;
    sector[511] = 0xAA;
    card.Write(41ull * 512, sector.data(), 512);
    const std::uint8_t media[3] = {0xF8, 0xFF, 0xFF};
    card.Write(42ull * 512, media, 3);
    card.Write(45ull * 512, media, 3);
}

// The Device behind an open export handle (white-box checks).
inline Device* DeviceOf(NUVRA_DEVICE handle) {
    DeviceHandle* h = Registry::Instance().FindHandle(handle);
    return h == nullptr ? nullptr : h->GetDevice();
}

// The directory tree of a Device as its handles reach it: its root, and the
// directory cached at a cluster (white-box checks).
inline Directory* RootOf(Device& device) {
    FileOps files(device);
    return nuvra::Tree(device, files).RootDirectory();
}
inline Directory* DirectoryOf(Device& device, std::uint32_t cluster) {
    FileOps files(device);
    return nuvra::Tree(device, files).FindDirectory(cluster);
}

// Lists the current directory through the export; records of one call.
inline std::vector<DirListing> ListAll(NUVRA_DEVICE handle, std::uint32_t capacity = 512) {
    std::vector<DirListing> records(capacity);
    std::uint32_t count = capacity;
    EXPECT_EQ(NUVRA_ListDir(handle, records.data(), &count), 1) << std::hex << NUVRA_GetError();
    records.resize(count);
    return records;
}

// The long name of a record as UTF-8 (code page text).
inline std::string LongNameOf(const DirListing& record) {
    char16_t units[133] = {};
    for (std::size_t i = 0; i < 132; ++i)
        units[i] = static_cast<char16_t>(record.longName[2 * i] | (record.longName[2 * i + 1] << 8));
    char text[kMaxLongNameBytes];
    if (Utf16ToAnsi(units, 132, text, sizeof text) < 0) return "<unconvertible>";
    return text;
}
// The dotted 8.3 form of a record's raw name.
inline std::string ShortNameOf(const DirListing& record) {
    char text[kDisplayNameBytes];
    DisplayName(record.rawName, text);
    return text;
}

}  // namespace nuvra::test
