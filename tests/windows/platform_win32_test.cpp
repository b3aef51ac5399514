// The Win32 platform layer: named semaphores, ANSI code-page text, the DOS
// clock.  Text cases are for code page 1252, the one Wine gives.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/dos_clock.h"
#include "platform/named_semaphore.h"
#include "platform/text.h"
#include "support/oracle.h"

namespace nuvra {
namespace {

TEST(NamedSemaphoreWin32, OneHolderPerNameAndNamesKeptApart) {
    const std::string longName = "Z:\\cards\\" + std::string(300, 'x') + "\\card.img";
    std::string longOther = longName;
    longOther.back() = 'G';
    const std::string names[] = {"Z:\\card.img", "z:\\card.img", "\\\\.\\E:", "sim:caf\xE9", longName, longOther};
    std::unique_ptr<NamedSemaphore> held[std::size(names)];
    for (std::size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(i);
        const std::string object = NamedSemaphore::LockPathFor(names[i]);
        EXPECT_LT(object.size(), static_cast<std::size_t>(MAX_PATH));
        EXPECT_EQ(object.find('\\', 6), std::string::npos) << object;  // only after "Local"
        held[i] = NamedSemaphore::Open(names[i]);
        ASSERT_NE(held[i], nullptr);
        // Held by none of the others: names differing in case or in their
        // last byte past the kept length are other cards.
        EXPECT_TRUE(held[i]->TryAcquire());
        EXPECT_FALSE(held[i]->TryAcquire());
        const auto second = NamedSemaphore::Open(names[i]);
        ASSERT_NE(second, nullptr);
        EXPECT_FALSE(second->TryAcquire());
    }
    held[0]->Release();
    const auto again = NamedSemaphore::Open(names[0]);
    EXPECT_TRUE(again->TryAcquire());
    held[1].reset();  // destruction releases
    EXPECT_TRUE(NamedSemaphore::Open(names[1])->TryAcquire());
}

// Image files are keyed on what they are: every spelling of one file takes
// its lock, two files on one volume (one disk) never share one.
TEST(NamedSemaphoreWin32, ImagesAreKeyedOnTheirFileNotTheirDisk) {
    test::ScratchDir scratch;
    std::string folder = scratch.Path();
    for (char& c : folder) c = c == '/' ? '\\' : c;
    const std::string first = folder + "\\first.img";
    const std::string second = folder + "\\second.img";
    ASSERT_NO_FATAL_FAILURE(test::MakeZeroImage(first, 64));
    ASSERT_NO_FATAL_FAILURE(test::MakeZeroImage(second, 64));
    std::string upper = first;
    CharUpperBuffA(upper.data(), static_cast<DWORD>(upper.size()));
    const std::string object = NamedSemaphore::LockPathFor(first);
    EXPECT_EQ(object.rfind("nuvra-card-file-", 0), 0u) << object;
    for (const std::string& spelling : {upper, folder + "\\.\\first.img", scratch.File("first.img")})
        EXPECT_EQ(NamedSemaphore::LockPathFor(spelling), object) << spelling;
    EXPECT_NE(NamedSemaphore::LockPathFor(second), object);

    const auto one = NamedSemaphore::Open(first);
    const auto other = NamedSemaphore::Open(second);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(one->TryAcquire());
    EXPECT_TRUE(other->TryAcquire());
    EXPECT_FALSE(NamedSemaphore::Open(upper)->TryAcquire());
}

class AnsiText : public ::testing::Test {
protected:
    void SetUp() override {
        if (::GetACP() != 1252) GTEST_SKIP() << "these cases are for code page 1252, not " << ::GetACP();
    }
};

TEST_F(AnsiText, ConvertsThroughTheCodePage) {
    char16_t wide[16];
    EXPECT_EQ(AnsiToUtf16("Caf\xE9 \x80", wide, 16), 6);
    EXPECT_EQ(std::u16string(wide), u"Caf\u00E9 \u20AC");
    char ansi[16];
    EXPECT_EQ(Utf16ToAnsi(u"Caf\u00E9 \u20AC", 6, ansi, sizeof ansi), 6);
    EXPECT_STREQ(ansi, "Caf\xE9 \x80");
    // No look-alike for what the code page lacks, lone surrogates included.
    EXPECT_EQ(Utf16ToAnsi(u"\u0101\u65E5\xD800z", 4, ansi, sizeof ansi), 4);
    EXPECT_STREQ(ansi, "???z");
}

TEST_F(AnsiText, TooSmallBuffersAndNulls) {
    char16_t wide[4] = {u'x', u'x', u'x', u'x'};
    EXPECT_EQ(AnsiToUtf16("abcd", wide, 4), -1);
    EXPECT_EQ(std::u16string(wide), u"abc");  // cut between characters
    EXPECT_EQ(AnsiToUtf16(nullptr, wide, 4), -1);
    EXPECT_EQ(AnsiToUtf16("a", nullptr, 4), -1);
    char ansi[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(Utf16ToAnsi(u"abcd", 4, ansi, 4), -1);
    EXPECT_STREQ(ansi, "");
    EXPECT_EQ(Utf16ToAnsi(u"abc", 3, ansi, 4), 3);
    EXPECT_EQ(Utf16ToAnsi(nullptr, 3, ansi, 4), 0);
    EXPECT_STREQ(ansi, "");
}

TEST_F(AnsiText, ComparesWithoutCaseAsTheSystem) {
    EXPECT_TRUE(EqualsNoCase("\xC9T\xC9.TXT", "\xE9t\xE9.txt"));  // ÉTÉ, été
    EXPECT_TRUE(EqualsNoCase(nullptr, ""));
    EXPECT_FALSE(EqualsNoCase("A.TXT", "B.TXT"));
    EXPECT_LT(CompareNoCase("a", "B"), 0);
    EXPECT_GT(CompareNoCase("b", "A"), 0);
}

TEST(DosClockWin32, IsTheLocalTime) {
    // Taken between two readings of the system's local time, so a second
    // that turns between them cannot fail the test.
    SYSTEMTIME before{};
    SYSTEMTIME after{};
    ::GetLocalTime(&before);
    const DosDateTime now = DosNow();
    ::GetLocalTime(&after);
    const auto dos = [](const SYSTEMTIME& t) {
        return (static_cast<std::uint32_t>(((t.wYear - 1980) << 9) | (t.wMonth << 5) | t.wDay) << 16) |
               static_cast<std::uint32_t>((t.wHour << 11) | (t.wMinute << 5) | (t.wSecond / 2));
    };
    const std::uint32_t value = (static_cast<std::uint32_t>(now.date) << 16) | now.time;
    EXPECT_GE(value, dos(before));
    EXPECT_LE(value, dos(after));
}

}  // namespace
}  // namespace nuvra
