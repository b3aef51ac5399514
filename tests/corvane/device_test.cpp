// Opening devices, capacity, reads and writes, bad input, handles, the timeout
// and the window list, on image files and simulated cards alike.
#include <fcntl.h>
#include <grp.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "corvane_fixture.h"

namespace corvane_test {
namespace {

// Acts on a medium through a device handle, then looks at the same medium another way, through the
// file itself or the CVNT_ calls, so a wrong answer cannot vouch for itself. Contents come from
// Sectors, whose bytes depend on the sector number and a seed; a new seed marks what a test wrote.
// MediumTest runs its tests on both backends, while the other suites make the medium they need.
// The base fixture resets the simulated cards around each test, so the name "card" can be used
// again and again. The tests on loop devices skip themselves where they cannot run.
constexpr std::uint32_t kSectors = 64;

enum class Backend { Image, Sim };

// A medium of kSectors sectors of a known pattern, as an image file or a card.
class MediumTest : public CorvaneTest, public ::testing::WithParamInterface<Backend> {
protected:
    // The base SetUp has to come first: it resets the library, and a card made before it would be
    // gone.
    void SetUp() override {
        CorvaneTest::SetUp();
        const Bytes initial = Sectors(0, kSectors, 1);
        if (GetParam() == Backend::Image) {
            name_ = scratch_.File("card.img");
            // An ASSERT inside WriteFile leaves only WriteFile. The wrapper carries its failure up
            // to here, so no test starts on a half-made image.
            ASSERT_NO_FATAL_FAILURE(WriteFile(name_, initial));
        } else {
            ASSERT_CODE(CVN_OK, CVNT_CreateSimCard("card", kSectors));
            ASSERT_CODE(CVN_OK, CVNT_WriteSimCard("card", 0, initial.data(), initial.size()));
            // Device calls take the name with its "sim:" prefix, while the calls above that make
            // and fill the card take it bare.
            name_ = "sim:card";
        }
    }

    // The medium's bytes, read behind the library's back.
    Bytes Medium() const {
        // The image is read whole, whatever its length, so a write that made the file longer also
        // fails a comparison with the expected 64 sectors.
        return GetParam() == Backend::Image ? ReadFile(name_) : SimBytes("card", 0, kSectors * CVN_SECTOR_SIZE);
    }

    std::string name_;
};

TEST_P(MediumTest, WritesReachTheMediumAtTheirSectorAndReadBack) {
    Device device(name_);
    ASSERT_CODE(CVN_OK, device.Ready());
    std::uint32_t last = 0;
    std::uint32_t size = 0;
    ASSERT_CODE(CVN_OK, CVN_ReadCapacity(device.Handle(), &last, &size));
    // The capacity is given as the number of the last sector, 63 here, not as the count of 64.
    EXPECT_EQ(kSectors - 1, last);
    EXPECT_EQ(CVN_SECTOR_SIZE, size);

    // Seed 2 changes every byte of the run, since the seeds move the pattern by 29 modulo 251: the
    // first byte of sector 10 was (1310 + 29) % 251 = 84 and becomes 113.
    const Bytes written = Sectors(10, 3, 2);
    std::uint16_t done = 0;
    ASSERT_CODE(CVN_OK, device.Write(written, 10, &done));
    EXPECT_EQ(3, done);

    Bytes expected = Sectors(0, kSectors, 1);
    // The whole medium is compared, not just sectors 10 to 12, so a write that also touched a
    // neighbour is caught.
    std::copy(written.begin(), written.end(), expected.begin() + 10 * CVN_SECTOR_SIZE);
    EXPECT_EQ(expected, Medium());

    Bytes read;
    // Sectors 9 to 13 take in the new run and one old sector on either side, so a read that is off
    // by one sector shows.
    ASSERT_CODE(CVN_OK, device.Read(read, 9, 5, &done));
    EXPECT_EQ(5, done);
    EXPECT_TRUE(std::equal(read.begin(), read.end(), expected.begin() + 9 * CVN_SECTOR_SIZE));

    // The last sector is reachable; a zero count moves nothing and succeeds.
    ASSERT_CODE(CVN_OK, device.Read(read, kSectors - 1, 1, &done));
    // The start may equal the sector count when nothing is asked for: 64 + 0 does not pass the
    // end. A start of 65 with count 0 is refused in the next test.
    EXPECT_CODE(CVN_OK, CVN_Read(device.Handle(), read.data(), kSectors, 0, &done));
    EXPECT_EQ(0, done);
}

TEST_P(MediumTest, RequestsPastTheLastSectorMoveNothing) {
    struct Case {
        std::uint32_t first;
        std::uint32_t count;
    };
    // The first three end one sector too far, at 65. 0xFFFFFFFF + 2 wraps round to 1 in 32 bits,
    // so a range check that adds in 32 bits would let that one through to the start of the medium.
    const Case cases[] = {{kSectors, 1},     {kSectors - 1, 2}, {0, kSectors + 1},
                          {kSectors + 1, 0}, {0xFFFFFFFFu, 2},  {0xFFFFFFFFu, 0xFFFF}};
    Device device(name_);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "first " << c.first << " count " << c.count);
        // The extra byte keeps data() from being null when the count is 0; a null buffer could be
        // refused for another reason than the range.
        Bytes buffer(std::size_t{c.count} * CVN_SECTOR_SIZE + 1, 0xA5);
        // A value no call here should give back, so the 0 expected below must have been stored by
        // the refused call itself.
        std::uint16_t done = 7;
        EXPECT_CODE(CVN_E_OUT_OF_RANGE,
                    CVN_Read(device.Handle(), buffer.data(), c.first, static_cast<std::uint16_t>(c.count), &done));
        EXPECT_EQ(0, done);
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](unsigned char b) { return b == 0xA5; }));
        done = 7;
        EXPECT_CODE(CVN_E_OUT_OF_RANGE,
                    CVN_Write(device.Handle(), buffer.data(), c.first, static_cast<std::uint16_t>(c.count), &done));
        EXPECT_EQ(0, done);
    }
    EXPECT_EQ(Sectors(0, kSectors, 1), Medium());
    // Not a lost medium: the device goes on working.
    EXPECT_CODE(CVN_OK, device.Ready());
}

TEST_P(MediumTest, NullPointersAreRefused) {
    Device device(name_);
    const std::uint32_t h = device.Handle();
    std::uint32_t value = 0;
    std::uint16_t done = 0;
    // Each call has one null pointer and is otherwise in order, so the refusal can only be about
    // that pointer.
    EXPECT_CODE(CVN_E_INVALID_ARG, CVN_Read(h, nullptr, 0, 1, &done));
    EXPECT_CODE(CVN_E_INVALID_ARG, CVN_Write(h, nullptr, 0, 1, &done));
    EXPECT_CODE(CVN_E_INVALID_ARG, CVN_ReadCapacity(h, nullptr, &value));
    EXPECT_CODE(CVN_E_INVALID_ARG, CVN_ReadCapacity(h, &value, nullptr));
    EXPECT_CODE(CVN_E_INVALID_ARG, CVN_SetWindowList(h, nullptr));
    EXPECT_CODE(CVN_E_INVALID_ARG, CVN_OpenDev(name_.c_str(), nullptr));
    // done may be null.
    Bytes buffer(CVN_SECTOR_SIZE);
    EXPECT_CODE(CVN_OK, CVN_Read(h, buffer.data(), 0, 1, nullptr));
    EXPECT_CODE(CVN_OK, CVN_Write(h, buffer.data(), 0, 1, nullptr));
}

TEST_P(MediumTest, TwoHandlesOnOneNameShareTheMedium) {
    Device first(name_);
    Device second(name_);
    ASSERT_NE(first.Handle(), second.Handle());
    const Bytes written = Sectors(5, 2, 9);
    ASSERT_CODE(CVN_OK, first.Write(written, 5));
    Bytes read;
    // Read through the other handle straight after the write, with no close between: data held
    // back for the first handle alone would show up as old bytes here.
    ASSERT_CODE(CVN_OK, second.Read(read, 5, 2));
    EXPECT_EQ(written, read);
    EXPECT_CODE(CVN_OK, first.Close());
    // Closing one handle must not take the medium from under the other.
    EXPECT_CODE(CVN_OK, second.Read(read, 5, 2));
}

TEST_P(MediumTest, TimeoutIsKeptPerDeviceAndTheWindowListAddress) {
    Device first(name_);
    Device second(name_);
    // CVN_SetTimeout answers with the value it replaces, so each call checks the one before: 0 at
    // first, then 1500, then 0xFFFFFFFF. The second device still starts from 0 after the first was
    // set.
    EXPECT_EQ(0u, CVN_SetTimeout(first.Handle(), 1500));
    EXPECT_EQ(1500u, CVN_SetTimeout(first.Handle(), 0xFFFFFFFFu));
    EXPECT_EQ(0u, CVN_SetTimeout(second.Handle(), 7));
    EXPECT_EQ(0xFFFFFFFFu, CVN_SetTimeout(first.Handle(), 0));

    // kept starts out pointing at something, so the null checked below has to come from the call.
    std::uint32_t sentinel = 0;
    std::uint32_t* kept = &sentinel;
    ASSERT_CODE(CVN_OK, CVNT_GetWindowList(first.Handle(), &kept));
    EXPECT_EQ(nullptr, kept);
    // Both arrays hold the same zeros, so only the address can tell which list the device keeps.
    std::uint32_t windows[32] = {};
    std::uint32_t others[32] = {};
    ASSERT_CODE(CVN_OK, CVN_SetWindowList(first.Handle(), windows));
    ASSERT_CODE(CVN_OK, CVNT_GetWindowList(first.Handle(), &kept));
    EXPECT_EQ(windows, kept);
    ASSERT_CODE(CVN_OK, CVN_SetWindowList(first.Handle(), others));
    ASSERT_CODE(CVN_OK, CVNT_GetWindowList(first.Handle(), &kept));
    EXPECT_EQ(others, kept);
    ASSERT_CODE(CVN_OK, CVNT_GetWindowList(second.Handle(), &kept));
    EXPECT_EQ(nullptr, kept);
}

INSTANTIATE_TEST_SUITE_P(Backends, MediumTest, ::testing::Values(Backend::Image, Backend::Sim),
                         [](const auto& instance) { return instance.param == Backend::Image ? "Image" : "Sim"; });

using OpenTest = CorvaneTest;

TEST_F(OpenTest, NamesWithoutADeviceAreRefused) {
    const std::string file = scratch_.File("plain.img");
    ASSERT_NO_FATAL_FAILURE(WriteFile(file, Sectors(0, 4, 0)));
    struct Case {
        std::string name;
        std::uint32_t code;
    };
    // The system meets these names in different ways: a missing file or folder fails to open,
    // while a folder or /dev/null can be opened for reading and has to be turned down by its type.
    // All of them come out as one code; only the empty name counts as a bad argument.
    const Case cases[] = {
        {scratch_.File("missing.img"), CVN_E_NO_DEVICE},
        {scratch_.File("missing/card.img"), CVN_E_NO_DEVICE},
        {file + "/inside", CVN_E_NO_DEVICE},  // a file is no folder
        {scratch_.Path(), CVN_E_NO_DEVICE},   // a folder is no device
        {"/dev/null", CVN_E_NO_DEVICE},       // nor is a character device
        {"sim:nosuchcard", CVN_E_NO_DEVICE},
        {"sim:", CVN_E_NO_DEVICE},
        {"", CVN_E_INVALID_ARG},
    };
    for (const Case& c : cases) {
        // Starts nonzero to show that a failed open clears the handle rather than leaving what the
        // caller had.
        std::uint32_t handle = 99;
        EXPECT_CODE(c.code, CVN_OpenDev(c.name.c_str(), &handle)) << c.name;
        EXPECT_EQ(0u, handle) << c.name;
    }
    std::uint32_t handle = 0;
    EXPECT_CODE(CVN_E_INVALID_ARG, CVN_OpenDev(nullptr, &handle));
}

TEST_F(OpenTest, ASimNameNeverOpensAFile) {
    // A file called "sim:card" in the working folder is not what "sim:card" opens.
    const auto previous = std::filesystem::current_path();
    // The working folder belongs to the whole process, so it is put back at the end for the tests
    // that follow.
    std::filesystem::current_path(scratch_.Path());
    ASSERT_NO_FATAL_FAILURE(WriteFile("sim:card", Sectors(0, 8, 0)));
    std::uint32_t handle = 0;
    EXPECT_CODE(CVN_E_NO_DEVICE, CVN_OpenDev("sim:card", &handle));
    // With "./" in front the name no longer starts with "sim:", so the same file opens as an
    // image. This also proves that the file was there for the refused open above.
    EXPECT_CODE(CVN_OK, CVN_OpenDev("./sim:card", &handle));
    EXPECT_CODE(CVN_OK, CVN_CloseDev(handle));
    std::filesystem::current_path(previous);
}

TEST_F(OpenTest, CapacityCountsWholeSectorsAndTheTailIsNeverTouched) {
    const std::string image = scratch_.File("odd.img");
    Bytes bytes = Sectors(0, 10, 3);
    // Ten whole sectors and 100 bytes over. The last sector is then 9, and a read of two sectors
    // from 9 would run into the tail.
    bytes.resize(bytes.size() + 100, 0x5A);
    ASSERT_NO_FATAL_FAILURE(WriteFile(image, bytes));
    Device device(image);
    std::uint32_t last = 0;
    std::uint32_t size = 0;
    ASSERT_CODE(CVN_OK, CVN_ReadCapacity(device.Handle(), &last, &size));
    EXPECT_EQ(9u, last);
    Bytes buffer;
    EXPECT_CODE(CVN_E_OUT_OF_RANGE, device.Read(buffer, 9, 2));
    // Writes the last whole sector, right up against the tail, where a write that is too long
    // would do its harm.
    ASSERT_CODE(CVN_OK, device.Write(Sectors(9, 1, 4), 9));
    const Bytes after = ReadFile(image);
    // The length must stay as it was: the tail is neither cut off nor filled up to a sector.
    ASSERT_EQ(bytes.size(), after.size());
    EXPECT_TRUE(std::all_of(after.end() - 100, after.end(), [](unsigned char b) { return b == 0x5A; }));
}

TEST_F(OpenTest, AnEmptyImageIsNotReadyUntilItHoldsASector) {
    // Never ready before, so not ready is only a card settling.
    const std::string image = scratch_.File("empty.img");
    // 100 bytes hold no whole sector. The open succeeds all the same, and it is the calls after it
    // that report not ready.
    ASSERT_NO_FATAL_FAILURE(WriteFile(image, Bytes(100, 0)));
    Device device(image);
    std::uint32_t last = 0;
    std::uint32_t size = 0;
    EXPECT_CODE(CVN_E_NOT_READY, device.Ready());
    EXPECT_CODE(CVN_E_NOT_READY, CVN_ReadCapacity(device.Handle(), &last, &size));
    Bytes buffer;
    EXPECT_CODE(CVN_E_NOT_READY, device.Read(buffer, 0, 1));
    // The file grows while the handle stays open, so the size has to be looked up again and not
    // kept from the open: 8 sectors, last number 7.
    std::filesystem::resize_file(image, 8 * CVN_SECTOR_SIZE);
    EXPECT_CODE(CVN_OK, device.Ready());
    ASSERT_CODE(CVN_OK, CVN_ReadCapacity(device.Handle(), &last, &size));
    EXPECT_EQ(7u, last);
}

using HandleTest = CorvaneTest;

TEST_F(HandleTest, HandlesAreSmallNumbersAndRunOutAt64) {
    ASSERT_CODE(CVN_OK, CVNT_CreateSimCard("card", 8));
    std::vector<std::uint32_t> handles;
    for (int i = 0; i < 64; ++i) {
        std::uint32_t handle = 0;
        ASSERT_CODE(CVN_OK, CVN_OpenDev("sim:card", &handle));
        EXPECT_GE(handle, 1u);
        EXPECT_LE(handle, 64u);
        handles.push_back(handle);
    }
    // Sorting puts equal handles side by side, where adjacent_find sees them. With 64 different
    // values from 1 to 64, the table is then exactly 1 to 64.
    std::sort(handles.begin(), handles.end());
    EXPECT_EQ(handles.end(), std::adjacent_find(handles.begin(), handles.end()));
    // One open more than the table holds. The same variable later takes the handle that is freed
    // for it.
    std::uint32_t extra = 0;
    EXPECT_CODE(CVN_E_TOO_MANY, CVN_OpenDev("sim:card", &extra));
    EXPECT_EQ(0u, extra);
    ASSERT_CODE(CVN_OK, CVN_CloseDev(handles[10]));
    ASSERT_CODE(CVN_OK, CVN_OpenDev("sim:card", &extra));
    EXPECT_EQ(handles[10], extra);  // the only free one
    // handles[10] is open again under the same number, so this loop closes all 64 once each.
    for (const std::uint32_t handle : handles) EXPECT_CODE(CVN_OK, CVN_CloseDev(handle));
}

TEST_F(HandleTest, HandlesThatNameNoOpenDeviceAreRefusedEverywhere) {
    ASSERT_CODE(CVN_OK, CVNT_CreateSimCard("card", 8));
    std::uint32_t closed = 0;
    ASSERT_CODE(CVN_OK, CVN_OpenDev("sim:card", &closed));
    ASSERT_CODE(CVN_OK, CVN_CloseDev(closed));
    // A handle just closed is not handed out again at once.
    Device other("sim:card");
    // Needed by the loop below as well: were the number given out again, closed would name an open
    // device and its calls would succeed.
    EXPECT_NE(closed, other.Handle());

    Bytes buffer(CVN_SECTOR_SIZE);
    std::uint32_t windows[32] = {};
    // Zero, a number that was valid a moment ago, one past the largest handle, and the largest
    // 32-bit value.
    for (const std::uint32_t h : {0u, closed, 65u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(h);
        std::uint32_t last = 0;
        std::uint32_t size = 0;
        std::uint16_t done = 5;
        EXPECT_CODE(CVN_E_BAD_HANDLE, CVN_CloseDev(h));
        EXPECT_CODE(CVN_E_BAD_HANDLE, CVN_TestMediaReady(h));
        EXPECT_CODE(CVN_E_BAD_HANDLE, CVN_ReadCapacity(h, &last, &size));
        EXPECT_CODE(CVN_E_BAD_HANDLE, CVN_Read(h, buffer.data(), 0, 1, &done));
        EXPECT_EQ(0, done);
        EXPECT_CODE(CVN_E_BAD_HANDLE, CVN_Write(h, buffer.data(), 0, 1, &done));
        EXPECT_CODE(CVN_E_BAD_HANDLE, CVN_Format(h));
        EXPECT_CODE(CVN_E_BAD_HANDLE, CVN_SetWindowList(h, windows));
        EXPECT_CODE(CVN_E_BAD_HANDLE, CVN_BeginWriteRun(h));
        EXPECT_CODE(CVN_E_BAD_HANDLE, CVN_EndWriteRun(h));
        // This call has no result code to refuse with, so a bad handle reads as a previous timeout
        // of 0.
        EXPECT_EQ(0u, CVN_SetTimeout(h, 100));
    }
    // Requests on bad handles are nobody's requests.
    EXPECT_EQ(0u, Counters("sim:card").reads);
}

// Calls find their device without a lock: a close while other threads call
// on the handle waits for the calls inside it, and every call answers as the
// device it found or as a bad handle, never from a device half gone (the
// sanitizer build sees any use after the close).
TEST_F(HandleTest, ACloseWhileOtherThreadsCallTheHandleIsClean) {
    const std::string image = scratch_.File("card.img");
    ASSERT_NO_FATAL_FAILURE(WriteFile(image, Sectors(0, 16, 1)));
    // Where the close falls among the calls is up to the scheduler, so many rounds give it many
    // chances to fall inside one.
    for (int round = 0; round < 20; ++round) {
        std::uint32_t handle = 0;
        ASSERT_CODE(CVN_OK, CVN_OpenDev(image.c_str(), &handle));
        std::atomic<int> started{0};
        std::atomic<int> strange{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 4; ++t) {
            callers.emplace_back([&, t] {
                Bytes buffer(CVN_SECTOR_SIZE);
                started.fetch_add(1);
                for (;;) {
                    std::uint16_t done = 0;
                    // Even threads poll and odd ones read, so the close meets both kinds of call.
                    const std::uint32_t r =
                        t % 2 == 0 ? CVN_TestMediaReady(handle) : CVN_Read(handle, buffer.data(), 3, 1, &done);
                    // The only way out of the loop. It holds because nothing opens a device until
                    // the threads are joined, so the closed number cannot come back to life in
                    // this round.
                    if (r == CVN_E_BAD_HANDLE) return;
                    if (r != CVN_OK) strange.fetch_add(1);
                }
            });
        }
        while (started.load() < 4) std::this_thread::yield();
        EXPECT_CODE(CVN_OK, CVN_CloseDev(handle));
        for (std::thread& caller : callers) caller.join();
        EXPECT_EQ(0, strange.load());
        EXPECT_CODE(CVN_E_BAD_HANDLE, CVN_TestMediaReady(handle));
    }
}

// Read-only media: the write-protect switch of a simulated card, an image the
// caller may not write, and a read-only block device.
using ReadOnlyTest = CorvaneTest;

TEST_F(ReadOnlyTest, AWriteProtectedCardReadsButRefusesWrites) {
    ASSERT_CODE(CVN_OK, CVNT_CreateSimCard("card", 16));
    Device device("sim:card");
    // The switch is thrown after the open, so the refusals below cannot rest on what the open
    // found.
    ASSERT_CODE(CVN_OK, CVNT_SetReadOnly("card", 1));
    std::uint16_t done = 9;
    EXPECT_CODE(CVN_E_WRITE_PROTECTED, device.Write(Sectors(0, 2, 1), 0, &done));
    EXPECT_EQ(0, done);
    EXPECT_CODE(CVN_E_WRITE_PROTECTED, CVN_Format(device.Handle()));
    // A new card is all zeros, so neither the refused write nor the refused format may have left a
    // mark.
    EXPECT_EQ(Bytes(16 * CVN_SECTOR_SIZE, 0), SimBytes("card", 0, 16 * CVN_SECTOR_SIZE));
    Bytes buffer;
    EXPECT_CODE(CVN_OK, device.Read(buffer, 0, 16));
    EXPECT_CODE(CVN_OK, device.Ready());
    ASSERT_CODE(CVN_OK, CVNT_SetReadOnly("card", 0));
    // The same handle writes again once the switch is back: the refusal is not remembered.
    EXPECT_CODE(CVN_OK, device.Write(Sectors(0, 2, 1), 0));
}

// Runs body in a child process that has given up root, when we are root
// (root writes a 0444 file all the same).  The child's exit code is the
// number of failed checks.
int RunUnprivileged(const std::function<int()>& body) {
    const pid_t child = ::fork();
    // The child leaves through _exit, which skips the exit handlers and the flushing of stdio
    // buffers it shares in copy with the test program.
    if (child == 0) {
        // The order matters: groups and group id go first, because after setuid the process no
        // longer has the right to change them.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(100);
        }
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    // A child ended by a signal has no exit code and gives -1, as a failed fork does, so a crash
    // is not taken for zero failed checks.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ReadOnlyTest, AnImageTheCallerMayNotWriteOpensReadOnly) {
    const std::string image = scratch_.File("locked.img");
    const Bytes initial = Sectors(0, 8, 6);
    ASSERT_NO_FATAL_FAILURE(WriteFile(image, initial));
    // The child may run as another user than the folder's owner and must still be able to pass
    // through it to the image.
    ASSERT_EQ(0, ::chmod(scratch_.Path().c_str(), 0755));
    ASSERT_EQ(0, ::chmod(image.c_str(), 0444));
    const int failed = RunUnprivileged([&] {
        // Failures are counted by hand because a gtest failure recorded in the child would never
        // reach the parent. Five checks give at most 5, well apart from the special codes 50 and
        // 100.
        int failures = 0;
        std::uint32_t handle = 0;
        // Stops here, since the checks that follow need an open handle.
        if (CVN_OpenDev(image.c_str(), &handle) != CVN_OK) return 50;
        Bytes buffer(8 * CVN_SECTOR_SIZE);
        failures += CVN_TestMediaReady(handle) != CVN_OK;
        failures += CVN_Read(handle, buffer.data(), 0, 8, nullptr) != CVN_OK || buffer != initial;
        failures += CVN_Write(handle, buffer.data(), 0, 1, nullptr) != CVN_E_WRITE_PROTECTED;
        failures += CVN_Format(handle) != CVN_E_WRITE_PROTECTED;
        failures += CVN_CloseDev(handle) != CVN_OK;
        return failures;
    });
    EXPECT_EQ(0, failed) << "checks failed in the unprivileged child (100: could not drop root, 50: no open)";
    EXPECT_EQ(initial, ReadFile(image));
}

// A loop device over an image file: a real block device, as a card reader is.
class LoopDevice {
public:
    // A failure does not throw: path_ stays empty and error_ keeps what losetup said, for
    // REQUIRE_LOOP_DEVICE to report. With --show, losetup prints the device's path and a line
    // break, which is cut off.
    LoopDevice(const std::string& image, bool readOnly) {
        std::vector<std::string> argv = {"losetup", "--find", "--show"};
        if (readOnly) argv.push_back("--read-only");
        argv.push_back(image);
        const nuvra::test::CommandResult result = nuvra::test::RunTool(argv);
        if (result.exitCode == 0) path_ = result.out.substr(0, result.out.find('\n'));
        error_ = result.err;
    }
    ~LoopDevice() {
        // In the tests the Device is declared after the LoopDevice, so it is destroyed first and
        // its handle is closed before the detach.
        if (!path_.empty()) static_cast<void>(nuvra::test::RunTool({"losetup", "--detach", path_}));
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    [[nodiscard]] const std::string& Path() const { return path_; }
    [[nodiscard]] const std::string& Error() const { return error_; }

private:
    std::string path_;
    std::string error_;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and has to
// end the test itself. The loop device is made before this check, so the missing right or tool is
// named first, ahead of the error it leads to.
#define REQUIRE_LOOP_DEVICE(loop)                                                                            \
    do {                                                                                                     \
        if (::geteuid() != 0 || !nuvra::test::HaveTool("losetup")) GTEST_SKIP() << "needs root and losetup"; \
        if ((loop).Path().empty()) GTEST_SKIP() << "no loop device: " << (loop).Error();                     \
    } while (0)

TEST_F(ReadOnlyTest, AReadOnlyBlockDeviceOpensReadOnly) {
    // Root writes a 0444 file, but not a read-only block device: this is the
    // fallback as a card with its write-protect switch on meets it.
    const std::string image = scratch_.File("loop.img");
    const Bytes initial = Sectors(0, 2048, 8);
    ASSERT_NO_FATAL_FAILURE(WriteFile(image, initial));
    LoopDevice loop(image, true);
    REQUIRE_LOOP_DEVICE(loop);
    {
        Device device(loop.Path());
        ASSERT_CODE(CVN_OK, device.Ready());
        std::uint32_t last = 0;
        std::uint32_t size = 0;
        ASSERT_CODE(CVN_OK, CVN_ReadCapacity(device.Handle(), &last, &size));
        EXPECT_EQ(2047u, last);
        Bytes read;
        ASSERT_CODE(CVN_OK, device.Read(read, 100, 4));
        EXPECT_TRUE(std::equal(read.begin(), read.end(), initial.begin() + 100 * CVN_SECTOR_SIZE));
        EXPECT_CODE(CVN_E_WRITE_PROTECTED, device.Write(Sectors(0, 1, 0), 0));
        EXPECT_CODE(CVN_E_WRITE_PROTECTED, CVN_Format(device.Handle()));
    }
    EXPECT_EQ(initial, ReadFile(image));
}

using BlockDeviceTest = CorvaneTest;

TEST_F(BlockDeviceTest, ACardSwappedForOneOfTheSameSizeIsLostForGood) {
    // The kernel changes a read-only loop device's backing file as a reader
    // changes its card: same size, new medium, no request of ours between.
    const std::string first = scratch_.File("first.img");
    const std::string second = scratch_.File("second.img");
    ASSERT_NO_FATAL_FAILURE(WriteFile(first, Sectors(0, 256, 1)));
    ASSERT_NO_FATAL_FAILURE(WriteFile(second, Sectors(0, 256, 2)));
    // LOOP_CHANGE_FD works only on a read-only loop device and with a new file of the same size,
    // hence the flag here and the 256 sectors in both images.
    LoopDevice loop(first, true);
    REQUIRE_LOOP_DEVICE(loop);
    Device device(loop.Path());
    Bytes read;
    // The handle has to have used the first medium; a device that was never ready may still become
    // so, as the empty image does.
    ASSERT_CODE(CVN_OK, device.Read(read, 0, 4));
    ASSERT_EQ(Sectors(0, 4, 1), read);

    const int loopFd = ::open(loop.Path().c_str(), O_RDONLY | O_CLOEXEC);
    const int newFd = ::open(second.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(loopFd, 0);
    ASSERT_GE(newFd, 0);
    const int changed = ::ioctl(loopFd, LOOP_CHANGE_FD, newFd);
    // Saved at once, because the two closes may overwrite errno.
    const int err = errno;
    ::close(newFd);
    ::close(loopFd);
    if (changed != 0) GTEST_SKIP() << "LOOP_CHANGE_FD: " << std::strerror(err);

    // The new medium could be read, and its size gives nothing away. Success here would mean
    // sectors of another card handed out under the old handle.
    EXPECT_CODE(CVN_E_NOT_READY, device.Read(read, 0, 4));
    // Asking again does not bring the handle back, though the device is readable; only a new open
    // does.
    EXPECT_CODE(CVN_E_NOT_READY, device.Ready());
    EXPECT_CODE(CVN_OK, device.Close());
    Device again(loop.Path());
    ASSERT_CODE(CVN_OK, again.Read(read, 0, 4));
    EXPECT_EQ(Sectors(0, 4, 2), read);
}

TEST_F(BlockDeviceTest, WritesReachTheDeviceAndReadBack) {
    const std::string image = scratch_.File("loop.img");
    ASSERT_NO_FATAL_FAILURE(WriteFile(image, Bytes(1024 * CVN_SECTOR_SIZE, 0)));
    LoopDevice loop(image, false);
    REQUIRE_LOOP_DEVICE(loop);
    // Sectors 1000 to 1023 are the last 24 of 1024. The same run from 1001 would end at 1025 and
    // is refused below.
    const Bytes written = Sectors(1000, 24, 3);
    {
        Device device(loop.Path());
        ASSERT_CODE(CVN_OK, device.Ready());
        std::uint16_t done = 0;
        ASSERT_CODE(CVN_OK, device.Write(written, 1000, &done));
        EXPECT_EQ(24, done);
        EXPECT_CODE(CVN_E_OUT_OF_RANGE, device.Write(written, 1001));
        Bytes read;
        ASSERT_CODE(CVN_OK, device.Read(read, 1000, 24));
        EXPECT_EQ(written, read);
    }
    // The write was on the device when CVN_Write returned, so the backing
    // file has it without a flush of ours.
    const Bytes file = ReadFile(image);
    // The size is checked first, so the comparison below stays inside the file's bytes.
    ASSERT_EQ(1024 * CVN_SECTOR_SIZE, file.size());
    EXPECT_TRUE(std::equal(written.begin(), written.end(), file.begin() + 1000 * CVN_SECTOR_SIZE));
}

}  // namespace
}  // namespace corvane_test
