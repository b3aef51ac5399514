/*
 * Ties one simulated card of the CVNT library to an object that creates it, moves bytes and whole
 * images in and out, reads its request statistics and destroys it at the end. Calls on the
 * contents address the card by its bare name, calls on the statistics by that name with "sim:"
 * before it. A non-empty name marks ownership, and the destructor goes by it alone. Library error
 * codes become fatal test failures, except in the destructor, which ignores them.
 */
#include "support/sim_card.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

namespace nuvra::test {
namespace {

void Fatal(const std::string& message) { FAIL() << message; }

std::string Hex(std::uint32_t code) {
    std::ostringstream text;
    text << "0x" << std::hex << code;
    return text.str();
}

// FAIL returns only from Fatal, so callers carry on after a bad code: Counters still returns its
// struct.
void Check(std::uint32_t code, const std::string& what) {
    if (code != CVN_OK) Fatal(what + " answered " + Hex(code));
}

// "t<pid>_<n>", then as much of the running test's name as keeps the device
// name "sim:..." within the library's 63 characters, with every character that
// is not a letter or a digit made '_', so that a leftover card says whose it was.
std::string UniqueName() {
    // The pid keeps parallel test processes apart, the counter the cards within one process.
    static std::atomic<unsigned> counter{0};
    std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    if (const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        std::string test = std::string(info->test_suite_name()) + "_" + info->name();
        constexpr std::size_t kMaxDeviceName = 63;
        // 4 is "sim:" and 1 the joining '_': with "t1234_0" (7 characters) room is 51, and 4 + 7 +
        // 1 + 51 gives 63.
        const std::size_t room = kMaxDeviceName - 4 - name.size() - 1;
        if (test.size() > room) test.resize(room);
        for (char& c : test) {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!plain) c = '_';
        }
        name += "_" + test;
    }
    return name;
}

}  // namespace

// device_ is built from name_, so the class must declare name_ first.
SimCard::SimCard(std::uint32_t sectorCount) : name_(UniqueName()), device_("sim:" + name_) {
    Check(CVNT_CreateSimCard(name_.c_str(), sectorCount), "CVNT_CreateSimCard " + name_);
}

SimCard SimCard::FromImage(const std::string& imagePath) {
    std::error_code error;
    const std::uintmax_t bytes = std::filesystem::file_size(imagePath, error);
    SimCard card;
    // Bounding the sector count here keeps the cast to 32 bits below from cutting it.
    if (error || bytes % CVN_SECTOR_SIZE != 0 || bytes / CVN_SECTOR_SIZE > UINT32_MAX) {
        Fatal("no image of whole sectors at " + imagePath);
        return card;
    }
    card.name_ = UniqueName();
    card.device_ = "sim:" + card.name_;
    Check(CVNT_CreateSimCard(card.name_.c_str(), static_cast<std::uint32_t>(bytes / CVN_SECTOR_SIZE)),
          "CVNT_CreateSimCard " + card.name_);
    card.LoadFrom(imagePath);
    return card;
}

SimCard::SimCard(SimCard&& other) noexcept : name_(std::move(other.name_)), device_(std::move(other.device_)) {
    // A moved-from string may keep its text; clearing it stops the old object from destroying the
    // card now held here.
    other.name_.clear();
    other.device_.clear();
}

SimCard::~SimCard() {
    if (!name_.empty()) static_cast<void>(CVNT_DestroySimCard(name_.c_str()));
}

void SimCard::SaveTo(const std::string& imagePath) const {
    Check(CVNT_SaveSimCard(name_.c_str(), imagePath.c_str()), "CVNT_SaveSimCard " + name_ + " " + imagePath);
}

void SimCard::LoadFrom(const std::string& imagePath) {
    Check(CVNT_LoadSimCard(name_.c_str(), imagePath.c_str()), "CVNT_LoadSimCard " + name_ + " " + imagePath);
}

void SimCard::Write(std::uint64_t offset, const void* data, std::uint64_t length) {
    Check(CVNT_WriteSimCard(name_.c_str(), offset, data, length), "CVNT_WriteSimCard " + name_);
}

void SimCard::Read(std::uint64_t offset, void* data, std::uint64_t length) const {
    Check(CVNT_ReadSimCard(name_.c_str(), offset, data, length), "CVNT_ReadSimCard " + name_);
}

std::string SimCard::ReadSector(std::uint32_t sector) const {
    std::string bytes(CVN_SECTOR_SIZE, '\0');
    // Widened before the multiplication, so that the byte offset of a high sector cannot wrap at
    // 32 bits.
    Read(static_cast<std::uint64_t>(sector) * CVN_SECTOR_SIZE, bytes.data(), bytes.size());
    return bytes;
}

CvntCounters SimCard::Counters() const {
    CvntCounters counters{};
    Check(CVNT_GetCounters(device_.c_str(), &counters), "CVNT_GetCounters " + device_);
    return counters;
}

std::vector<CvntRequest> SimCard::Requests() const {
    constexpr std::uint32_t kCapacity = 4096;
    std::vector<CvntRequest> log(kCapacity);
    std::uint32_t total = 0;
    Check(CVNT_GetRequests(device_.c_str(), log.data(), kCapacity, &total), "CVNT_GetRequests " + device_);
    // total may exceed the buffer: 5000 would leave 4096 entries, 3 leaves 3.
    log.resize(std::min(total, kCapacity));
    return log;
}

void SimCard::ResetCounters() { Check(CVNT_ResetCounters(device_.c_str()), "CVNT_ResetCounters " + device_); }

}  // namespace nuvra::test
