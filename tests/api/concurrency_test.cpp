// Many threads on two cards at once, through the exports only: opens and
// closes of shared names, listings, file reads and writes on their own
// handles and on one shared handle, media queries while files grow.  Every
// call answers NUVRA_OK or NUVRA_E_BUSY (nothing done, call again); the files
// hold exactly what was written, and both cards are fsck-clean afterwards.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nuvra_fs.h"
#include "support/api_fixture.h"

namespace nuvra::test {
namespace {

constexpr int kWriters = 2;           // per card, each on a handle and a file of its own
constexpr int kChunks = 120;          // writes per writer
constexpr std::size_t kChunk = 1500;  // bytes per write: 180 KB per file, past one data window
constexpr int kRounds = 600;          // rounds of the other threads
constexpr int kMaxTries = 2000000;    // a call still busy after this many tries is a hang
// What CodeOf gives when the answer and the last result disagree: no code of
// either library, so Retry reports it.
constexpr std::uint32_t kMixedUp = 0xFFFFFFFF;

// Collects what the threads saw that they should not have.
class Findings {
public:
    void Add(const std::string& what) {
        const std::lock_guard<std::mutex> hold(mutex_);
        if (lines_.size() < 20) lines_.push_back(what);
        ++count_;
    }
    [[nodiscard]] std::string Text() const {
        const std::lock_guard<std::mutex> hold(mutex_);
        std::ostringstream out;
        out << count_ << " findings";
        for (const std::string& line : lines_) out << "\n  " << line;
        return out.str();
    }
    [[nodiscard]] int Count() const {
        const std::lock_guard<std::mutex> hold(mutex_);
        return count_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    int count_ = 0;
};

std::string Code(std::uint32_t code) {
    std::ostringstream out;
    out << "0x" << std::hex << code;
    return out.str();
}

// Runs call (which gives a code) until it is not busy; any code but NUVRA_OK
// and NUVRA_E_BUSY is a finding.
template <typename Call>
bool Retry(Findings& findings, const char* what, Call&& call) {
    for (int tries = 0; tries < kMaxTries; ++tries) {
        const std::uint32_t code = call();
        if (code == NUVRA_OK) return true;
        if (code != NUVRA_E_BUSY) {
            findings.Add(std::string(what) + " answered " + Code(code));
            return false;
        }
        std::this_thread::yield();
    }
    findings.Add(std::string(what) + " stayed busy");
    return false;
}

// The code of one export call, read back on the calling thread: a call that
// answered 1 must have left NUVRA_OK, one that answered 0 anything else.
// Each thread has its own last result, so other threads' calls never blur it.
template <typename Call>
std::uint32_t CodeOf(Call&& call) {
    const int answer = call();
    const std::uint32_t code = NUVRA_GetError();
    if ((answer == 1) != (code == NUVRA_OK)) return kMixedUp;
    return code;
}

NUVRA_DEVICE OpenDevRetry(Findings& findings, const std::string& name) {
    NUVRA_DEVICE h = nullptr;
    Retry(findings, "NUVRA_OpenDev", [&] {
        return CodeOf([&] {
            h = NUVRA_OpenDev(name.c_str());
            return h != nullptr ? 1 : 0;
        });
    });
    return h;
}

NUVRA_FILE OpenRetry(Findings& findings, NUVRA_DEVICE h, const char* name, std::uint32_t mode) {
    NUVRA_FILE f = nullptr;
    Retry(findings, "NUVRA_Open", [&] {
        return CodeOf([&] {
            f = NUVRA_Open(h, name, mode);
            return f != nullptr ? 1 : 0;
        });
    });
    return f;
}

void CloseDevRetry(Findings& findings, NUVRA_DEVICE h) {
    Retry(findings, "NUVRA_CloseDev", [&] { return CodeOf([&] { return NUVRA_CloseDev(h); }); });
}

std::string WriterFile(int k) { return "W" + std::to_string(k) + ".BIN"; }
std::string WriterBytes(int card, int k) { return PatternBytes(kChunks * kChunk, 100 + 10 * card + k); }

// Appends its file chunk by chunk on a handle of its own, and now and then
// reads back what it wrote so far and seeks to the end.
void Writer(Findings& findings, const std::string& device, int card, int k) {
    NUVRA_DEVICE h = OpenDevRetry(findings, device);
    if (h == nullptr) return;
    const std::string name = WriterFile(k);
    const std::string bytes = WriterBytes(card, k);
    NUVRA_FILE f = OpenRetry(findings, h, name.c_str(), NUVRA_MODE_READ | NUVRA_MODE_WRITE);
    if (f != nullptr) {
        for (int i = 0; i < kChunks; ++i) {
            std::uint32_t done = 0;
            Retry(findings, "NUVRA_Write",
                  [&] { return CodeOf([&] { return NUVRA_Write(h, f, bytes.data() + i * kChunk, kChunk, &done); }); });
            if (done != kChunk) findings.Add("write " + std::to_string(i) + " moved " + std::to_string(done));
            if (i % 16 != 15) continue;
            std::uint32_t at = 0;
            Retry(findings, "NUVRA_Seek", [&] { return CodeOf([&] { return NUVRA_Seek(h, f, 0, 0, &at); }); });
            std::string back((i + 1) * kChunk, '\0');
            std::uint32_t got = 0;
            Retry(findings, "NUVRA_Read", [&] {
                return CodeOf(
                    [&] { return NUVRA_Read(h, f, back.data(), static_cast<std::uint32_t>(back.size()), &got); });
            });
            if (got != back.size() || std::memcmp(back.data(), bytes.data(), back.size()) != 0)
                findings.Add(name + " read back wrong after chunk " + std::to_string(i));
            Retry(findings, "NUVRA_Seek", [&] { return CodeOf([&] { return NUVRA_Seek(h, f, 0, 2, &at); }); });
            if (at != back.size()) findings.Add(name + " ends at " + std::to_string(at));
        }
        Retry(findings, "NUVRA_Close", [&] { return CodeOf([&] { return NUVRA_Close(h, f); }); });
    }
    CloseDevRetry(findings, h);
}

// Opens and closes the shared name, listing and reading attributes between.
void Opener(Findings& findings, const std::string& device) {
    std::vector<DirListing> records(64);
    for (int round = 0; round < kRounds; ++round) {
        NUVRA_DEVICE h = OpenDevRetry(findings, device);
        if (h == nullptr) return;
        std::uint32_t count = 64;
        Retry(findings, "NUVRA_ListDir", [&] {
            count = 64;
            return CodeOf([&] { return NUVRA_ListDir(h, records.data(), &count); });
        });
        EntryInfo info{};
        Retry(findings, "NUVRA_GetAttribute",
              [&] { return CodeOf([&] { return NUVRA_GetAttribute(h, "W0.BIN", &info); }); });
        // The end of a file that another handle is writing.
        NUVRA_FILE f = OpenRetry(findings, h, "W0.BIN", NUVRA_MODE_READ);
        if (f != nullptr) {
            // The handle is this thread's own: another handle's write never
            // makes it busy.
            std::uint32_t at = 0;
            const std::uint32_t sought = CodeOf([&] { return NUVRA_Seek(h, f, 0, 2, &at); });
            if (sought != NUVRA_OK) findings.Add("a seek from the end answered " + Code(sought));
            if (at > kChunks * kChunk) findings.Add("W0.BIN ends past what was written");
            Retry(findings, "NUVRA_Close", [&] { return CodeOf([&] { return NUVRA_Close(h, f); }); });
        }
        if (round % 2 == 0) CloseDevRetry(findings, h);
        else {
            // A handle that another thread closes for us is the caller's
            // business; here the opener just keeps two at most.
            NUVRA_DEVICE second = OpenDevRetry(findings, device);
            if (second != nullptr) CloseDevRetry(findings, second);
            CloseDevRetry(findings, h);
        }
    }
}

// Queries the medium on a handle of its own while the writers grow files.
void MediaQuery(Findings& findings, const std::string& device) {
    NUVRA_DEVICE h = OpenDevRetry(findings, device);
    if (h == nullptr) return;
    for (int round = 0; round < kRounds * 4; ++round) {
        MediaAttributes media{};
        Retry(findings, "NUVRA_GetMeidaAttribute",
              [&] { return CodeOf([&] { return NUVRA_GetMeidaAttribute(h, &media); }); });
        if (std::uint64_t{media.usedBytes} + media.freeBytes + media.badBytes > media.totalBytes)
            findings.Add("media counts exceed the capacity");
        if (round % 8 == 0) (void)NUVRA_SetWindow(h, 0);
    }
    CloseDevRetry(findings, h);
}

// Two threads on one handle: one reads a file over and over, the other opens
// and closes another file and lists the directory through the same handle.
void SharedReader(Findings& findings, NUVRA_DEVICE h, const std::string& expected) {
    NUVRA_FILE f = OpenRetry(findings, h, "R.BIN", NUVRA_MODE_READ);
    if (f == nullptr) return;
    std::string back(expected.size(), '\0');
    for (int round = 0; round < kRounds; ++round) {
        std::uint32_t at = 0;
        std::uint32_t got = 0;
        Retry(findings, "NUVRA_Seek", [&] { return CodeOf([&] { return NUVRA_Seek(h, f, 0, 0, &at); }); });
        Retry(findings, "NUVRA_Read", [&] {
            return CodeOf([&] { return NUVRA_Read(h, f, back.data(), static_cast<std::uint32_t>(back.size()), &got); });
        });
        if (back != expected) findings.Add("R.BIN read back wrong");
    }
    Retry(findings, "NUVRA_Close", [&] { return CodeOf([&] { return NUVRA_Close(h, f); }); });
}

void SharedOpener(Findings& findings, NUVRA_DEVICE h) {
    std::vector<DirListing> records(64);
    for (int round = 0; round < kRounds; ++round) {
        NUVRA_FILE f = OpenRetry(findings, h, "R.BIN", NUVRA_MODE_READ);
        std::uint32_t count = 64;
        Retry(findings, "NUVRA_ListDir", [&] {
            count = 64;
            return CodeOf([&] { return NUVRA_ListDir(h, records.data(), &count); });
        });
        if (f != nullptr) Retry(findings, "NUVRA_Close", [&] { return CodeOf([&] { return NUVRA_Close(h, f); }); });
    }
}

class ConcurrencyTest : public ApiTest {};

TEST_F(ConcurrencyTest, ThreadsOnTwoCardsAnswerOkOrBusyAndLeaveCleanCards) {
    NUVRA_REQUIRE_TOOL("mkfs.fat");
    NUVRA_REQUIRE_TOOL("fsck.fat");
    ScratchDir dir;
    // Card 0 laid out by our own format (16 MB, set A: partitioned, boot
    // sector at 41); card 1 by mkfs.fat (4 MB FAT12, boot sector at 0).
    SimCard formatted(32000);
    ASSERT_EQ(NUVRA_Format(formatted.DeviceName().c_str(), 0), 1) << Code(NUVRA_GetError());
    const std::string mkfsImage = dir.File("mkfs.img");
    ASSERT_NO_FATAL_FAILURE(MakeFatImage(mkfsImage, 8192, 12, 4));
    SimCard made = SimCard::FromImage(mkfsImage);
    const std::string devices[2] = {formatted.DeviceName(), made.DeviceName()};
    const std::string shared = PatternBytes(20000, 7);

    for (const std::string& device : devices) {
        NUVRA_DEVICE h = NUVRA_OpenDev(device.c_str());
        ASSERT_NE(h, nullptr) << Code(NUVRA_GetError());
        for (int k = 0; k < kWriters; ++k) ASSERT_EQ(NUVRA_Create(h, WriterFile(k).c_str(), nullptr), 1);
        ASSERT_EQ(NUVRA_Create(h, "R.BIN", nullptr), 1);
        NUVRA_FILE f = NUVRA_Open(h, "R.BIN", NUVRA_MODE_WRITE);
        ASSERT_NE(f, nullptr);
        std::uint32_t done = 0;
        ASSERT_EQ(NUVRA_Write(h, f, shared.data(), static_cast<std::uint32_t>(shared.size()), &done), 1);
        ASSERT_EQ(NUVRA_Close(h, f), 1);
        ASSERT_EQ(NUVRA_CloseDev(h), 1);
    }

    Findings findings;
    NUVRA_DEVICE sharedHandle = NUVRA_OpenDev(devices[0].c_str());
    ASSERT_NE(sharedHandle, nullptr);
    std::vector<std::thread> threads;
    for (int card = 0; card < 2; ++card) {
        for (int k = 0; k < kWriters; ++k)
            threads.emplace_back([&, card, k] { Writer(findings, devices[card], card, k); });
        threads.emplace_back([&, card] { Opener(findings, devices[card]); });
        threads.emplace_back([&, card] { MediaQuery(findings, devices[card]); });
    }
    threads.emplace_back([&] { SharedReader(findings, sharedHandle, shared); });
    threads.emplace_back([&] { SharedOpener(findings, sharedHandle); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(findings.Count(), 0) << findings.Text();
    ASSERT_EQ(NUVRA_CloseDev(sharedHandle), 1);
    EXPECT_EQ(Registry::Instance().OpenHandleCount(), 0);
    EXPECT_EQ(Registry::Instance().OpenDeviceCount(), 0);

    // What each writer wrote is all there, read single-threaded.
    for (int card = 0; card < 2; ++card) {
        NUVRA_DEVICE h = NUVRA_OpenDev(devices[card].c_str());
        ASSERT_NE(h, nullptr);
        for (int k = 0; k < kWriters; ++k) {
            SCOPED_TRACE(devices[card] + " " + WriterFile(k));
            const std::string bytes = WriterBytes(card, k);
            NUVRA_FILE f = NUVRA_Open(h, WriterFile(k).c_str(), NUVRA_MODE_READ);
            ASSERT_NE(f, nullptr);
            std::string back(bytes.size() + 10, '\0');
            std::uint32_t got = 0;
            ASSERT_EQ(NUVRA_Read(h, f, back.data(), static_cast<std::uint32_t>(back.size()), &got), 1);
            EXPECT_EQ(got, bytes.size());
            back.resize(got);
            EXPECT_TRUE(back == bytes);
            EXPECT_EQ(NUVRA_Close(h, f), 1);
        }
        ASSERT_EQ(NUVRA_CloseDev(h), 1);
    }

    const std::string formattedImage = dir.File("formatted.img");
    formatted.SaveTo(formattedImage);
    made.SaveTo(mkfsImage);
    EXPECT_EQ(FsckFindings(formattedImage, 41ull * 512), "");
    EXPECT_EQ(FsckFindings(mkfsImage), "");
}

// The last handle of a name closes while another thread opens the name: the
// open either shares the Device before it goes or mounts a fresh one, and
// never attaches to one that is being destroyed.
TEST_F(ConcurrencyTest, OpensOfANameWhoseLastHandleClosesMeanwhile) {
    SimCard card(32000);
    ASSERT_EQ(NUVRA_Format(card.DeviceName().c_str(), 0), 1) << Code(NUVRA_GetError());
    Findings findings;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 400; ++round) {
                NUVRA_DEVICE h = OpenDevRetry(findings, card.DeviceName());
                if (h == nullptr) return;
                std::uint32_t count = 0;
                Retry(findings, "NUVRA_ListDir",
                      [&] { return CodeOf([&] { return NUVRA_ListDir(h, nullptr, &count); }); });
                CloseDevRetry(findings, h);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(findings.Count(), 0) << findings.Text();
    EXPECT_EQ(Registry::Instance().OpenHandleCount(), 0);
    EXPECT_EQ(Registry::Instance().OpenDeviceCount(), 0);
}

// Two cards opened and closed at once, from several threads each: a close
// takes its Device out of a slot of the table that the other card may take
// next while the Device still holds its card's name, and an open of that
// name meanwhile must answer busy, never "in use elsewhere", whatever the
// other card's opens and closes do with the slot.
TEST_F(ConcurrencyTest, OpensAndClosesOfTwoCardsAtOnceAnswerOkOrBusy) {
    SimCard first(32000);
    SimCard second(32000);
    const std::string names[2] = {first.DeviceName(), second.DeviceName()};
    for (const std::string& name : names) ASSERT_EQ(NUVRA_Format(name.c_str(), 0), 1) << Code(NUVRA_GetError());
    Findings findings;
    std::vector<std::thread> threads;
    // Eight threads a card: never more handles at once than the table holds.
    for (const std::string& name : names) {
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&findings, &name] {
                for (int round = 0; round < 4000 && findings.Count() == 0; ++round) {
                    NUVRA_DEVICE h = OpenDevRetry(findings, name);
                    if (h == nullptr) return;
                    CloseDevRetry(findings, h);
                }
            });
        }
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(findings.Count(), 0) << findings.Text();
    EXPECT_EQ(Registry::Instance().OpenHandleCount(), 0);
    EXPECT_EQ(Registry::Instance().OpenDeviceCount(), 0);
}

// Two threads close one file handle at once, and a third reads it meanwhile:
// one close does it, the other calls find no such file, and no call works on
// the file handle once it is gone.
TEST_F(ConcurrencyTest, OneFileHandleClosedTwiceAtOnce) {
    SimCard card(32000);
    ASSERT_EQ(NUVRA_Format(card.DeviceName().c_str(), 0), 1) << Code(NUVRA_GetError());
    NUVRA_DEVICE h = NUVRA_OpenDev(card.DeviceName().c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(NUVRA_Create(h, "A.BIN", nullptr), 1);
    DeviceHandle* handle = Registry::Instance().FindHandle(h);
    ASSERT_NE(handle, nullptr);

    Findings findings;
    for (int round = 0; round < 300; ++round) {
        FileHandle* file = nullptr;
        ASSERT_EQ(handle->Open("A.BIN", NUVRA_MODE_READ, file), NUVRA_OK);
        std::atomic<int> ready{0};
        std::atomic<int> closed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < 3) std::this_thread::yield();
                for (;;) {
                    std::uint8_t byte = 0;
                    std::uint32_t done = 0;
                    const Result r = t == 2 ? handle->Read(file, &byte, 1, &done) : handle->Close(file);
                    if (r == NUVRA_E_BUSY) continue;
                    if (t < 2 && r == NUVRA_OK) closed.fetch_add(1);
                    else if (r != NUVRA_E_BAD_FILE_HANDLE && !(t == 2 && r == NUVRA_OK))
                        findings.Add("answered " + Code(r.Code()));
                    break;
                }
            });
        }
        for (auto& t : threads) t.join();
        if (closed.load() != 1) findings.Add("closed " + std::to_string(closed.load()) + " times");
    }
    EXPECT_EQ(findings.Count(), 0) << findings.Text();
    EXPECT_EQ(NUVRA_CloseDev(h), 1);
}

// Two threads poll the physical format at once while formats of two cards
// follow one another: a poll that saw the end of one format never ends the
// next one, which holds the registry until its own end is seen.
TEST_F(ConcurrencyTest, ConcurrentPollsEndOnlyTheFormatTheyPolled) {
    SimCard quick(2000);
    SimCard held(2000);
    Semaphore* registry = Registry::Instance().RegistrySemaphore();
    Findings findings;
    std::atomic<bool> stop{false};
    std::vector<std::thread> pollers;
    for (int t = 0; t < 2; ++t) {
        pollers.emplace_back([&] {
            while (!stop.load()) (void)NUVRA_isFormatDone();
        });
    }
    for (int round = 0; round < 150 && findings.Count() == 0; ++round) {
        ASSERT_EQ(CVNT_HoldFormat(held.Name().c_str(), 1), CVN_OK);
        Retry(findings, "NUVRA_MediaFormat quick",
              [&] { return CodeOf([&] { return NUVRA_MediaFormat(quick.DeviceName().c_str()); }); });
        Retry(findings, "NUVRA_MediaFormat held",
              [&] { return CodeOf([&] { return NUVRA_MediaFormat(held.DeviceName().c_str()); }); });
        // The held card's format cannot end: the registry stays taken.
        for (int i = 0; i < 2000; ++i) {
            if (!registry->IsTaken()) {
                findings.Add("a poll ended a format that still runs, in round " + std::to_string(round));
                break;
            }
            std::this_thread::yield();
        }
        ASSERT_EQ(CVNT_HoldFormat(held.Name().c_str(), 0), CVN_OK);
        for (int i = 0; i < kMaxTries && registry->IsTaken(); ++i) std::this_thread::yield();
    }
    stop = true;
    for (auto& t : pollers) t.join();
    EXPECT_EQ(findings.Count(), 0) << findings.Text();
    EXPECT_FALSE(registry->IsTaken());
}

// A handle closed on one thread while another thread's call is inside it:
// the close answers busy until that call has left, and a call after the
// close finds no such handle.  Media queries and window lists take no
// handle semaphore, so only the registry can tell that they are inside.
TEST_F(ConcurrencyTest, AHandleIsNeverDestroyedUnderACallInsideIt) {
    SimCard card(32000);
    ASSERT_EQ(NUVRA_Format(card.DeviceName().c_str(), 0), 1) << Code(NUVRA_GetError());
    Findings findings;
    for (int round = 0; round < 200; ++round) {
        NUVRA_DEVICE h = NUVRA_OpenDev(card.DeviceName().c_str());
        ASSERT_NE(h, nullptr) << Code(NUVRA_GetError());
        std::atomic<bool> closed{false};
        std::atomic<int> calls{0};
        std::thread user([&] {
            while (!closed.load()) {
                MediaAttributes media{};
                const std::uint32_t r = CodeOf([&] { return NUVRA_GetMeidaAttribute(h, &media); });
                if (r != NUVRA_OK && r != NUVRA_E_BUSY && r != NUVRA_E_BAD_HANDLE) findings.Add("query " + Code(r));
                std::uint32_t count = 0;
                const std::uint32_t l = CodeOf([&] { return NUVRA_ListDir(h, nullptr, &count); });
                if (l != NUVRA_OK && l != NUVRA_E_BUSY && l != NUVRA_E_BAD_HANDLE) findings.Add("list " + Code(l));
                calls.fetch_add(1);
            }
        });
        while (calls.load() < 1 + round % 5) std::this_thread::yield();
        Retry(findings, "NUVRA_CloseDev", [&] { return CodeOf([&] { return NUVRA_CloseDev(h); }); });
        closed = true;
        user.join();
    }
    EXPECT_EQ(findings.Count(), 0) << findings.Text();
    EXPECT_EQ(Registry::Instance().OpenDeviceCount(), 0);
}

// The library unloaded and loaded again while other threads still call: they
// open, list and close a card and poll a physical format that another round
// starts.  Every call answers a code of either library, none touches a
// destroyed object (the sanitizers watch), and each detach leaves no handle,
// Device or running format behind.
TEST_F(ConcurrencyTest, DetachWhileOtherThreadsStillCall) {
    SimCard card(32000);
    ASSERT_EQ(NUVRA_Format(card.DeviceName().c_str(), 0), 1) << Code(NUVRA_GetError());
    SimCard erased(2000);
    Findings findings;
    std::atomic<bool> stop{false};
    auto inSpace = [](std::uint32_t code) { return (code & 0xFFFF0000u) == 0x4E550000u; };
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&] {
            while (!stop.load()) {
                const std::uint32_t polled = NUVRA_isFormatDone();
                if (!inSpace(polled)) findings.Add("poll " + Code(polled));
                NUVRA_DEVICE h = NUVRA_OpenDev(card.DeviceName().c_str());
                if (h == nullptr) continue;
                std::uint32_t count = 0;
                const std::uint32_t listed = CodeOf([&] { return NUVRA_ListDir(h, nullptr, &count); });
                if (listed != NUVRA_OK && listed != NUVRA_E_BUSY && listed != NUVRA_E_BAD_HANDLE)
                    findings.Add("list " + Code(listed));
                const std::uint32_t closed = CodeOf([&] { return NUVRA_CloseDev(h); });
                if (closed != NUVRA_OK && closed != NUVRA_E_BUSY && closed != NUVRA_E_BAD_HANDLE)
                    findings.Add("close " + Code(closed));
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        if (round % 3 == 0) {
            CVNT_HoldFormat(erased.Name().c_str(), round % 2);
            (void)NUVRA_MediaFormat(erased.DeviceName().c_str());
        }
        LibraryDetach();
        if (Registry::Instance().OpenHandleCount() != 0 || Registry::Instance().OpenDeviceCount() != 0)
            findings.Add("round " + std::to_string(round) + ": a detach left handles or Devices");
        if (NUVRA_OpenDev(card.DeviceName().c_str()) != nullptr || NUVRA_GetError() != NUVRA_E_BUSY)
            findings.Add("round " + std::to_string(round) + ": an open while detached was not busy");
        ASSERT_TRUE(LibraryAttach());
        std::this_thread::yield();
    }
    stop = true;
    for (auto& t : callers) t.join();
    CVNT_HoldFormat(erased.Name().c_str(), 0);
    EXPECT_EQ(findings.Count(), 0) << findings.Text();
}

// A seek from the end while another handle's operation holds the card: it
// reads the size without that lock and answers at once.
TEST_F(ConcurrencyTest, ASeekFromTheEndNeverWaitsForTheCard) {
    SimCard card(32000);
    ASSERT_EQ(NUVRA_Format(card.DeviceName().c_str(), 0), 1) << Code(NUVRA_GetError());
    NUVRA_DEVICE writer = NUVRA_OpenDev(card.DeviceName().c_str());
    NUVRA_DEVICE reader = NUVRA_OpenDev(card.DeviceName().c_str());
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(NUVRA_Create(writer, "GROW.BIN", nullptr), 1) << Code(NUVRA_GetError());
    NUVRA_FILE w = NUVRA_Open(writer, "GROW.BIN", NUVRA_MODE_WRITE);
    NUVRA_FILE r = NUVRA_Open(reader, "GROW.BIN", NUVRA_MODE_READ);
    ASSERT_NE(w, nullptr);
    ASSERT_NE(r, nullptr);
    const std::string bytes = PatternBytes(3000, 5);
    std::uint32_t done = 0;
    ASSERT_EQ(NUVRA_Write(writer, w, bytes.data(), 3000, &done), 1);

    Semaphore& operation = DeviceOf(reader)->OperationSemaphore();
    ASSERT_TRUE(operation.TryAcquire());  // the card is busy with another handle's work
    std::uint32_t at = 0;
    EXPECT_EQ(NUVRA_Seek(reader, r, -1000, NUVRA_SEEK_END, &at), 1) << Code(NUVRA_GetError());
    EXPECT_EQ(at, 2000u);
    operation.Release();

    EXPECT_EQ(NUVRA_Close(writer, w), 1);
    EXPECT_EQ(NUVRA_Close(reader, r), 1);
    EXPECT_EQ(NUVRA_CloseDev(writer), 1);
    EXPECT_EQ(NUVRA_CloseDev(reader), 1);
}

// Window values added from two handles of one Device at once: each of the 32
// entries is given to exactly one value, and the 33rd finds the list full.
TEST_F(ConcurrencyTest, WindowValuesFromTwoThreadsLoseNone) {
    SimCard card(32000);
    ASSERT_EQ(NUVRA_Format(card.DeviceName().c_str(), 0), 1) << Code(NUVRA_GetError());
    for (int round = 0; round < 100; ++round) {
        NUVRA_DEVICE a = NUVRA_OpenDev(card.DeviceName().c_str());
        NUVRA_DEVICE b = NUVRA_OpenDev(card.DeviceName().c_str());
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        std::atomic<int> ready{0};
        std::atomic<int> stored{0};
        auto add = [&](NUVRA_DEVICE h, std::uint32_t base) {
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
            for (std::uint32_t i = 0; i < 16; ++i) stored.fetch_add(NUVRA_SetWindow(h, base + i));
        };
        std::thread ta(add, a, 0x100u);
        std::thread tb(add, b, 0x200u);
        ta.join();
        tb.join();
        EXPECT_EQ(stored.load(), 32);
        EXPECT_EQ(NUVRA_SetWindow(a, 0x300u), 0) << "the list is full";
        std::uint32_t* list = nullptr;
        ASSERT_EQ(CVNT_GetWindowList(DeviceOf(a)->BlockHandle(), &list), CVN_OK);
        std::vector<std::uint32_t> values(list, list + 32);
        std::sort(values.begin(), values.end());
        for (std::uint32_t i = 0; i < 32; ++i) ASSERT_EQ(values[i], (i < 16 ? 0x100u : 0x200u - 16) + i) << round;
        ASSERT_EQ(NUVRA_CloseDev(a), 1);
        ASSERT_EQ(NUVRA_CloseDev(b), 1);
    }
}

// Threads on one volume of nuvra_fs.h, each with files of its own, while a
// device handle of nuvra.h lists the card: every call of nuvra_fs.h waits
// for its turn and answers NUVRA_OK, never busy; the legacy calls answer
// NUVRA_OK or NUVRA_E_BUSY; every file holds what its thread wrote.
TEST_F(ConcurrencyTest, CallsOfTheFileSystemApiWaitTheirTurnsWhileLegacyCallsMayBeBusy) {
    SimCard card(32000);
    ASSERT_EQ(NUVRA_Format(card.DeviceName().c_str(), 0), 1) << Code(NUVRA_GetError());
    nuvra_volume* volume = nullptr;
    ASSERT_EQ(nuvra_mount(card.DeviceName().c_str(), 0, &volume), NUVRA_OK);
    NUVRA_DEVICE legacy = NUVRA_OpenDev(card.DeviceName().c_str());
    ASSERT_NE(legacy, nullptr);
    Findings findings;
    const auto expect = [&](std::uint32_t got, const std::string& what) {
        if (got != NUVRA_OK) findings.Add(what + " answered " + Code(got));
    };
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string dir = "/Thread " + std::to_string(t);
            expect(nuvra_mkdir(volume, dir.c_str()), "mkdir " + dir);
            for (int round = 0; round < 40; ++round) {
                const std::string path = dir + "/File number " + std::to_string(round) + ".bin";
                const std::string bytes = PatternBytes(3000 + static_cast<std::size_t>(round) * 97,
                                                       static_cast<std::uint32_t>(t * 100 + round));
                nuvra_file* f = nullptr;
                expect(nuvra_open(volume, path.c_str(), NUVRA_O_READ | NUVRA_O_WRITE | NUVRA_O_CREATE, &f),
                       "open " + path);
                if (f == nullptr) continue;
                std::size_t moved = 0;
                expect(nuvra_write(f, bytes.data(), bytes.size(), &moved), "write " + path);
                expect(nuvra_sync(f), "sync " + path);
                std::string back(bytes.size(), '\0');
                expect(nuvra_pread(f, back.data(), back.size(), 0, &moved), "pread " + path);
                if (back != bytes) findings.Add(path + " read back wrong");
                expect(nuvra_close(f), "close " + path);
                if (round % 2 == 1) expect(nuvra_unlink(volume, path.c_str()), "unlink " + path);
            }
        });
    }
    std::thread lister([&] {
        std::vector<DirListing> records(64);
        while (!done) {
            std::uint32_t count = 64;
            if (NUVRA_ListDir(legacy, records.data(), &count) != 1 && NUVRA_GetError() != NUVRA_E_BUSY &&
                NUVRA_GetError() != NUVRA_E_TOO_MANY)
                findings.Add("NUVRA_ListDir answered " + Code(NUVRA_GetError()));
        }
    });
    for (auto& thread : threads) thread.join();
    done = true;
    lister.join();
    EXPECT_EQ(findings.Count(), 0) << findings.Text();
    for (int t = 0; t < 4; ++t) {
        nuvra_dir* d = nullptr;
        ASSERT_EQ(nuvra_opendir(volume, ("/Thread " + std::to_string(t)).c_str(), &d), NUVRA_OK);
        int found = 0;
        int files = 0;
        nuvra_entry e{};
        while (nuvra_readdir(d, &e, &found) == NUVRA_OK && found != 0) ++files;
        EXPECT_EQ(files, 20);
        EXPECT_EQ(nuvra_closedir(d), NUVRA_OK);
    }
    EXPECT_EQ(NUVRA_CloseDev(legacy), 1);
    EXPECT_EQ(nuvra_unmount(volume), NUVRA_OK);
}

}  // namespace
}  // namespace nuvra::test
