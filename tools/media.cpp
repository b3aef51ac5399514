// The commands that work on a whole card or image: format, erase, mkimage,
// devices.  erase is the one command on nuvra.h: the physical format is the
// card standard's own, and nuvra_fs.h has none.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "card.h"
#include "corvane.h"
#include "layout.h"
#include "nuvra.h"
#include "nuvra_fs.h"
#include "progress.h"
#include "tool.h"

namespace nuvractl {
namespace {

// The sector count of a card, or nothing when it cannot be read.
std::optional<std::uint32_t> CardSectors(const std::string& name) {
    std::uint32_t handle = 0;
    if (CVN_OpenDev(name.c_str(), &handle) != CVN_OK) return std::nullopt;
    std::uint32_t last = 0;
    std::uint32_t size = 0;
    const std::uint32_t r = CVN_ReadCapacity(handle, &last, &size);
    (void)CVN_CloseDev(handle);
    if (r != CVN_OK) return std::nullopt;
    return last + 1;
}

// "a"/"A" 0, "b"/"B" 1, anything else nothing.
std::optional<std::uint32_t> TemplateSet(const std::string& text) {
    if (text == "a" || text == "A") return 0;
    if (text == "b" || text == "B") return 1;
    return std::nullopt;
}

// The fresh file system: the template of set for a card of the eight sizes,
// a fitted layout for any other; then the label, when one is given.
int Format(const std::string& card, std::uint32_t set, const std::optional<std::string>& label) {
    if (const std::string refusal = NotACardImage(card); !refusal.empty()) return FailText("format", "", refusal);
    const std::uint32_t r = nuvra_format(card.c_str(), set != 0 ? NUVRA_FORMAT_SET_B : 0);
    if (r == NUVRA_E_BAD_FORMAT) {
        const std::optional<std::uint32_t> sectors = CardSectors(card);
        return FailText("format", card,
                        "a card of " + (sectors ? std::to_string(*sectors) + " sectors" : std::string("this size")) +
                            " takes no FAT12 or FAT16 file system: from 128 sectors (64 KB) to 4194304 (2 GB)");
    }
    if (r != NUVRA_OK) return Fail("format", card, r);
    if (!label || label->empty()) return kExitOk;
    Card mounted(card);
    if (!mounted.Open("format")) return kExitFailed;
    if (const std::uint32_t l = nuvra_set_label(mounted.Volume(), label->c_str()); l != NUVRA_OK) {
        if (l == NUVRA_E_INVALID_ARG)
            return FailText("format", Printable(*label),
                            "a label is at most 11 characters an 8.3 name may hold, or spaces, and starts with none");
        return Fail("format", card, l);
    }
    return mounted.Close("format");
}

// "16M" (or "16m", "16MB"): a card size's sector count; a plain number: sectors.
std::optional<std::uint32_t> ParseImageSize(std::string text) {
    if (text.empty()) return std::nullopt;
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "MB") == 0) text.pop_back();
    if (text.back() == 'M') {
        for (const CardSize& size : kCardSizes) {
            if (text == size.name) return size.sectors;
        }
        return std::nullopt;
    }
    if (text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10) return std::nullopt;
    const unsigned long long sectors = std::strtoull(text.c_str(), nullptr, 10);
    // 4 GiB of sectors is the most a 32-bit sector number reaches.
    if (sectors == 0 || sectors > 0x800000ull) return std::nullopt;
    return static_cast<std::uint32_t>(sectors);
}

}  // namespace

int CmdFormat(const Args& args) {
    std::uint32_t set = 0;
    if (args.rest.size() > 1) {
        const std::optional<std::uint32_t> given = TemplateSet(args.rest[1]);
        if (!given) return UsageError("format", "the template set is a or b, not \"" + args.rest[1] + "\"");
        set = *given;
    }
    return Format(args.rest[0], set, args.haveLabel ? std::optional<std::string>(args.label) : std::nullopt);
}

int CmdErase(const Args& args) {
    if (args.Has('a') && args.Has('b')) return UsageError("erase", "-a and -b exclude each other");
    const std::string& card = args.rest[0];
    // The physical format is the card standard's own, which nuvra_fs.h does
    // not carry: nuvra.h starts it and tells its end.
    if (!NUVRA_MediaFormat(card.c_str())) return Fail("erase", card, NUVRA_GetError());
    const auto start = std::chrono::steady_clock::now();
    const bool terminal = Progress::OnTerminal();
    std::uint32_t r = CVN_E_FORMAT_RUNNING;
    for (;;) {
        r = NUVRA_isFormatDone();
        if (r != CVN_E_FORMAT_RUNNING) break;
        if (terminal) {
            std::fprintf(stderr, "\rerasing %s  %s\033[K", card.c_str(),
                         Progress::Duration(std::chrono::steady_clock::now() - start).c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (terminal) std::fputs("\r\033[K", stderr);
    if (r != NUVRA_OK && r != NUVRA_E_FORMAT_ENDED) return Fail("erase", card, r);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("erased %s in %.1f s\n", card.c_str(), seconds);
    std::fflush(stdout);
    if (args.Has('a')) return Format(card, 0, std::nullopt);
    if (args.Has('b')) return Format(card, 1, std::nullopt);
    return kExitOk;
}

int CmdMkimage(const Args& args) {
    const std::string& image = args.rest[0];
    const std::optional<std::uint32_t> sectors = ParseImageSize(args.rest[1]);
    if (!sectors) {
        return UsageError("mkimage", "\"" + args.rest[1] + "\" is no size: give a card size, " + CardSizesText() +
                                         ", or a sector count from 1 to 8388608");
    }
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (args.Has('o') ? O_TRUNC : O_EXCL);
    const int fd = open(image.c_str(), flags, 0666);
    if (fd < 0 && errno == EEXIST) return FailText("mkimage", image, "exists (use -o to replace it)");
    if (fd < 0) return FailText("mkimage", image, std::strerror(errno));
    // A blank card reads as zeros; the file stays sparse until it is written.
    const bool sized = ftruncate(fd, 0) == 0 && ftruncate(fd, static_cast<off_t>(*sectors) * 512) == 0;
    const std::string error = sized ? "" : std::strerror(errno);
    close(fd);
    if (!sized) return FailText("mkimage", image, error);
    const std::optional<std::string> size = CardSizeName(*sectors);
    std::cout << image << ": " << *sectors << " sectors"
              << (size ? ", a blank " + *size + " card" : ", not one of the eight card sizes") << "\n";
    return kExitOk;
}

int CmdDevices(const Args&) {
    std::uint32_t count = 0;
    if (const std::uint32_t r = CVN_ListDevice(nullptr, &count); r != CVN_OK) return Fail("devices", "", r);
    std::vector<CvnDeviceEntry> list(count + 1);
    count = static_cast<std::uint32_t>(list.size());
    if (const std::uint32_t r = CVN_ListDevice(list.data(), &count); r != CVN_OK) return Fail("devices", "", r);
    if (count == 0) std::cout << "no removable devices\n";
    for (std::uint32_t i = 0; i < count && i < list.size(); ++i) {
        list[i].name[sizeof list[i].name - 1] = '\0';
        std::cout << list[i].name << "  ";
        if (list[i].sectorCount == 0) {
            std::cout << "no card";
        } else {
            std::cout << list[i].sectorCount << " sectors";
            const std::optional<std::string> size = CardSizeName(list[i].sectorCount);
            if (size) std::cout << " (" << *size << " card)";
        }
        if ((list[i].flags & CVN_DEVICE_READ_ONLY) != 0) std::cout << "  read-only";
        std::cout << "\n";
    }
    return kExitOk;
}

}  // namespace nuvractl
