#pragma once
// Small helpers shared by the block library's tests.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_test.h"
#include "support/oracle.h"
#include "support/result_checks.h"

namespace corvane_test {

// Result codes are compared with EXPECT_CODE (support/result_checks.h), which prints them in hex.

using Bytes = std::vector<unsigned char>;

// count sectors whose bytes depend on the sector number and on seed.
inline Bytes Sectors(std::uint32_t first, std::uint32_t count, std::uint32_t seed) {
    Bytes bytes(std::size_t{count} * CVN_SECTOR_SIZE);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint32_t sector = first + static_cast<std::uint32_t>(i / CVN_SECTOR_SIZE);
        bytes[i] = static_cast<unsigned char>((sector * 131u + (i % CVN_SECTOR_SIZE) * 7u + seed * 29u) % 251u);
    }
    return bytes;
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes SimBytes(const std::string& card, std::uint64_t offset, std::uint64_t length) {
    Bytes bytes(static_cast<std::size_t>(length));
    EXPECT_CODE(CVN_OK, CVNT_ReadSimCard(card.c_str(), offset, bytes.data(), length));
    return bytes;
}

inline CvntCounters Counters(const std::string& device) {
    CvntCounters counters{};
    EXPECT_CODE(CVN_OK, CVNT_GetCounters(device.c_str(), &counters));
    return counters;
}

inline std::vector<CvntRequest> Requests(const std::string& device) {
    std::uint32_t total = 0;
    EXPECT_CODE(CVN_OK, CVNT_GetRequests(device.c_str(), nullptr, 0, &total));
    std::vector<CvntRequest> requests(total);
    EXPECT_CODE(CVN_OK, CVNT_GetRequests(device.c_str(), requests.data(), total, &total));
    requests.resize(std::min<std::size_t>(requests.size(), total));
    return requests;
}

// A device opened through CVN_OpenDev, closed at the end of the scope.
class Device {
public:
    explicit Device(const std::string& name) : name_(name) {
        EXPECT_CODE(CVN_OK, CVN_OpenDev(name.c_str(), &handle_)) << name;
    }
    ~Device() {
        if (handle_ != 0) static_cast<void>(CVN_CloseDev(handle_));
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    [[nodiscard]] std::uint32_t Handle() const { return handle_; }
    [[nodiscard]] std::uint32_t Ready() const { return CVN_TestMediaReady(handle_); }
    [[nodiscard]] std::uint32_t Read(Bytes& buffer, std::uint32_t first, std::uint16_t count,
                                     std::uint16_t* done = nullptr) const {
        buffer.resize(std::size_t{count} * CVN_SECTOR_SIZE);
        return CVN_Read(handle_, buffer.data(), first, count, done);
    }
    [[nodiscard]] std::uint32_t Write(const Bytes& buffer, std::uint32_t first, std::uint16_t* done = nullptr) const {
        return CVN_Write(handle_, buffer.data(), first, static_cast<std::uint16_t>(buffer.size() / CVN_SECTOR_SIZE),
                         done);
    }
    // Closes now; the destructor then does nothing.
    std::uint32_t Close() { return CVN_CloseDev(std::exchange(handle_, 0)); }

private:
    std::string name_;
    std::uint32_t handle_ = 0;
};

// The media test's answers while a physical format runs, up to the first
// other one, which is given.  The format of a small medium ends in a moment;
// the bound only keeps a broken format from hanging the test.
inline std::uint32_t AwaitFormatEnd(std::uint32_t handle) {
    for (int polls = 0; polls < 2'000'000; ++polls) {
        const std::uint32_t r = CVN_TestMediaReady(handle);
        if (r != CVN_E_FORMAT_RUNNING) return r;
        std::this_thread::yield();
    }
    return CVN_E_FORMAT_RUNNING;
}

// Starts every test with no cards, faults or counters left by another.
class CorvaneTest : public ::testing::Test {
protected:
    void SetUp() override { CVNT_Reset(); }
    void TearDown() override { CVNT_Reset(); }

    nuvra::test::ScratchDir scratch_;
};

}  // namespace corvane_test
