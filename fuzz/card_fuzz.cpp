// Fuzzes what a card can hold.  The input's first byte picks a sound card (one
// laid out by our own format, set A, with a small tree; or one that mkfs.fat
// made and mtools filled, when those tools are there); the rest is laid over
// that card from its first byte on (partition table, boot sector, FATs, root
// and the first directory clusters lie there).  Then the card is mounted,
// walked, every file read and the tree changed; checked and repaired twice;
// and mounted again.
// Every call must answer a code of either library, in time.
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/registry.h"
#include "dir/names.h"
#include "fuzz_support.h"
#include "nuvra_check.h"
#include "platform/text.h"

namespace nuvra::fuzz {
namespace {

constexpr const char* kCard = "fz-card";
constexpr const char* kCardDevice = "sim:fz-card";
// The part of a card an input may cover: far past the tables and the first
// directory clusters of every base.
constexpr std::size_t kOverlayBytes = 512 * 1024;
constexpr int kMaxDepth = 6;
constexpr std::uint32_t kMaxListing = 256;
constexpr std::uint32_t kMaxReadBytes = 512 * 1024;

std::vector<CardImage>& Bases() {
    static std::vector<CardImage> bases;
    return bases;
}

void WriteFile(NUVRA_DEVICE dev, const char* shortName, const char* longName, std::size_t bytes) {
    (void)NUVRA_Create(dev, shortName, longName);
    NUVRA_FILE f = NUVRA_Open(dev, shortName, NUVRA_MODE_WRITE);
    if (f == nullptr) return;
    const std::string data(bytes, 'x');
    std::uint32_t done = 0;
    (void)NUVRA_Write(dev, f, data.data(), static_cast<std::uint32_t>(data.size()), &done);
    (void)NUVRA_Close(dev, f);
}

// Our own format's card, set A (a partition, the boot sector at 41), with a
// directory, files of one and several clusters, and long names.
CardImage TemplateBase() {
    const char* name = "fz-base-a";
    (void)CVNT_CreateSimCard(name, 32000);
    (void)NUVRA_Format("sim:fz-base-a", 0);
    NUVRA_SetOption(NUVRA_OPT_LONG_NAMES, 0);
    if (NUVRA_DEVICE dev = NUVRA_OpenDev("sim:fz-base-a")) {
        WriteFile(dev, "SMALL.TXT", "A small file.txt", 300);
        WriteFile(dev, "BIG.BIN", nullptr, 40000);
        (void)NUVRA_CreateDir(dev, "SUB");
        (void)NUVRA_ChangeDir(dev, "SUB");
        WriteFile(dev, "INNER.TXT", "Inner file with a long name.txt", 5000);
        (void)NUVRA_CloseDev(dev);
    }
    NUVRA_SetOption(0, NUVRA_OPT_LONG_NAMES);
    CardImage image = CardImage::FromSimCard(name, 32000);
    (void)CVNT_DestroySimCard(name);
    return image;
}

// A card of mkfs.fat's own defaults filled by mtools: empty when the tools
// are missing.
bool MkfsBase(CardImage& out) {
    char folder[] = "/tmp/nuvra-fuzz-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return false;
    const std::string dir = folder;
    const std::string image = dir + "/card.img";
    const std::string env = "MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null LC_ALL=C.UTF-8 ";
    const std::string m = " -i '" + image + "' ";
    const std::string script =
        "cd '" + dir + "' && printf 'hello' > a && head -c 70000 /dev/zero | tr '\\0' 'z' > b && " +
        "timeout 30 mkfs.fat -C '" + image + "' 8192 >/dev/null 2>&1 && " + env + "timeout 30 mmd" + m +
        "'::Sub Dir' && " + env + "timeout 30 mcopy" + m + "a '::Long name.txt' && " + env + "timeout 30 mcopy" + m +
        "b ::BIG.BIN && " + env + "timeout 30 mcopy" + m +
        "a '::Sub Dir/\xC3\x9C"
        "ber.txt' && " +
        env + "timeout 30 mcopy" + m + "a '::Sub Dir/PLAIN.TXT'";
    const bool made = std::system(script.c_str()) == 0;
    if (made && CVNT_LoadSimCard("fz-base-m", image.c_str()) == CVN_OK) {
        out = CardImage::FromSimCard("fz-base-m", 16384);
        (void)CVNT_DestroySimCard("fz-base-m");
    }
    (void)std::system(("rm -rf '" + dir + "'").c_str());
    return made && !out.sectors.empty();
}

// The name to enter or open an entry by: its long name, else its 8.3 form.
std::string NameOf(const DirListing& record) {
    char16_t units[133] = {};
    for (std::size_t i = 0; i < 132; ++i)
        units[i] = static_cast<char16_t>(record.longName[2 * i] | (record.longName[2 * i + 1] << 8));
    char text[kMaxLongNameBytes];
    if (units[0] != 0 && Utf16ToAnsi(units, 132, text, sizeof text) > 0) return text;
    char dotted[kDisplayNameBytes];
    DisplayName(record.rawName, dotted);
    return dotted;
}

void ReadWhole(NUVRA_DEVICE dev, const std::string& name) {
    NUVRA_FILE f = nullptr;
    Export("NUVRA_Open", [&] {
        f = NUVRA_Open(dev, name.c_str(), NUVRA_MODE_READ);
        return f != nullptr ? 1 : 0;
    });
    if (f == nullptr) return;
    std::vector<char> buffer(64 * 1024);
    std::uint32_t total = 0;
    for (;;) {
        std::uint32_t done = 0;
        const int ok = Export("NUVRA_Read", [&] {
            return NUVRA_Read(dev, f, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &done);
        });
        if (done > buffer.size()) Fail("NUVRA_Read", "more bytes than asked for", done);
        total += done;
        if (!ok || done == 0 || total >= kMaxReadBytes) break;
    }
    std::uint32_t at = 0;
    Export("NUVRA_Seek", [&] { return NUVRA_Seek(dev, f, -1, NUVRA_SEEK_END, &at); });
    Export("NUVRA_Close", [&] { return NUVRA_Close(dev, f); });
}

// Lists the current directory, reads its files and walks into its
// directories; up again after each.
void Walk(NUVRA_DEVICE dev, int depth) {
    std::vector<DirListing> records(kMaxListing);
    std::uint32_t count = kMaxListing;
    Export("NUVRA_ListDir", [&] { return NUVRA_ListDir(dev, records.data(), &count); });
    if (count > kMaxListing) Fail("NUVRA_ListDir", "more records than room", count);
    MediaAttributes media{};
    Export("NUVRA_GetMeidaAttribute", [&] { return NUVRA_GetMeidaAttribute(dev, &media); });
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string name = NameOf(records[i]);
        EntryInfo info{};
        Export("NUVRA_GetAttribute", [&] { return NUVRA_GetAttribute(dev, name.c_str(), &info); });
        if (records[i].kind == 1) {
            if (depth >= kMaxDepth) continue;
            if (Export("NUVRA_ChangeDir", [&] { return NUVRA_ChangeDir(dev, name.c_str()); })) {
                Walk(dev, depth + 1);
                Export("NUVRA_ChangeDir ..", [&] { return NUVRA_ChangeDir(dev, ".."); });
            }
        } else {
            ReadWhole(dev, name);
        }
    }
}

// Changes the tree where the handle is: a directory, a file written, renamed,
// resized and deleted.
void Change(NUVRA_DEVICE dev) {
    Export("NUVRA_CreateDir", [&] { return NUVRA_CreateDir(dev, "FZDIR"); });
    Export("NUVRA_Create", [&] { return NUVRA_Create(dev, "FZ.TXT", nullptr); });
    NUVRA_FILE f = nullptr;
    Export("NUVRA_Open", [&] {
        f = NUVRA_Open(dev, "FZ.TXT", NUVRA_MODE_READ | NUVRA_MODE_WRITE);
        return f != nullptr ? 1 : 0;
    });
    if (f != nullptr) {
        const std::string data(9000, 'q');
        std::uint32_t done = 0;
        Export("NUVRA_Write", [&] { return NUVRA_Write(dev, f, data.data(), 9000, &done); });
        Export("NUVRA_Close", [&] { return NUVRA_Close(dev, f); });
    }
    Export("NUVRA_Rename", [&] { return NUVRA_Rename(dev, "FZ.TXT", "FZ2.TXT"); });
    EntryInfo info{};
    if (Export("NUVRA_GetAttribute", [&] { return NUVRA_GetAttribute(dev, "FZ2.TXT", &info); })) {
        info.size = 100;
        Export("NUVRA_SetAttribute", [&] { return NUVRA_SetAttribute(dev, "FZ2.TXT", &info); });
    }
    Export("NUVRA_Delete", [&] { return NUVRA_Delete(dev, "FZ2.TXT"); });
    Export("NUVRA_DeleteDir", [&] { return NUVRA_DeleteDir(dev, "FZDIR"); });
}

// The checker on the card as the input left it, then its repair: answers in
// both libraries' code space and in time; a second repair finds nothing more
// to mend and writes nothing.
void CheckAndRepair() {
    const auto run = [](const char* what, std::uint32_t flags, NuvraCheckSummary& summary) {
        const auto start = std::chrono::steady_clock::now();
        const std::uint32_t code = NUVRA_Check(kCardDevice, flags, nullptr, nullptr, &summary);
        CheckCode(what, code);
        if (NUVRA_GetError() != code) Fail(what, "the answer and the last result disagree", code);
        if (std::chrono::steady_clock::now() - start > kCallBound)
            Fail(what, "a call took longer than its bound", code);
        return code;
    };
    NuvraCheckSummary summary{};
    (void)run("NUVRA_Check", 0, summary);
    if (run("NUVRA_Check repair", NUVRA_CHECK_REPAIR, summary) != NUVRA_OK) return;
    if (run("NUVRA_Check repair again", NUVRA_CHECK_REPAIR, summary) != NUVRA_OK)
        Fail("NUVRA_Check repair again", "a card the repair read whole could not be read again", 0);
    if (summary.mended != 0 || summary.sectorsWritten != 0)
        Fail("NUVRA_Check repair again", "a repaired card had more to mend", summary.mended);
}

void MountWalkChange(bool change) {
    NUVRA_DEVICE dev = nullptr;
    Export("NUVRA_OpenDev", [&] {
        dev = NUVRA_OpenDev(kCardDevice);
        return dev != nullptr ? 1 : 0;
    });
    if (dev == nullptr) return;
    Walk(dev, 0);
    if (change) {
        Change(dev);
        // Into the first directory too, when there is one.
        std::vector<DirListing> records(kMaxListing);
        std::uint32_t count = kMaxListing;
        if (NUVRA_ListDir(dev, records.data(), &count)) {
            for (std::uint32_t i = 0; i < count; ++i) {
                if (records[i].kind != 1) continue;
                if (NUVRA_ChangeDir(dev, NameOf(records[i]).c_str())) {
                    Change(dev);
                    Export("NUVRA_ChangeDir \\", [&] { return NUVRA_ChangeDir(dev, "\\"); });
                }
                break;
            }
        }
    }
    Export("NUVRA_CloseDev", [&] { return NUVRA_CloseDev(dev); });
}

}  // namespace
}  // namespace nuvra::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    using namespace nuvra::fuzz;
    nuvra::LibraryDetach();
    (void)nuvra::LibraryAttach();
    Bases().push_back(TemplateBase());
    CardImage mkfs;
    if (MkfsBase(mkfs)) Bases().push_back(std::move(mkfs));
    std::fprintf(stderr, "card bases: %zu (our format%s)\n", Bases().size(),
                 Bases().size() > 1 ? ", a mkfs.fat/mtools card" : " only; mkfs.fat or mtools missing");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvra::fuzz;
    if (size == 0 || Bases().empty()) return 0;
    const CardImage& base = Bases()[data[0] % Bases().size()];
    nuvra::LibraryDetach();
    (void)nuvra::LibraryAttach();
    (void)CVNT_DestroySimCard(kCard);
    if (!base.Lay(kCard)) return 0;
    const std::size_t overlay = std::min(size - 1, kOverlayBytes);
    if (overlay > 0) (void)CVNT_WriteSimCard(kCard, 0, data + 1, overlay);
    // The mount sees the card as the input made it, the checker after it.
    MountWalkChange(true);
    CheckAndRepair();
    MountWalkChange(false);
    (void)CVNT_DestroySimCard(kCard);
    return 0;
}
