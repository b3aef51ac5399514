// nuvractl: the command-line face of the library.  Every command opens the
// card (an image file or a reader's block device) through the public API,
// does one thing and closes it again.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "corvane.h"
#include "nuvra.h"

namespace {

int Usage() {
    std::cerr << "usage: nuvractl COMMAND ...\n"
                 "  mkimage IMAGE SECTORS          create a blank card image (zero-filled)\n"
                 "  devices                        list removable devices the system reports\n"
                 "  format CARD [A|B]              lay a fresh file system on the card\n"
                 "  info CARD                      capacity, used, free and bad bytes\n"
                 "  ls CARD [DIR/...]              list a directory\n"
                 "  mkdir CARD DIR/.../NAME        create a directory (8.3 name)\n"
                 "  rmdir CARD DIR/.../NAME        delete an empty directory\n"
                 "  put CARD LOCAL DIR/.../NAME [LONG NAME]   copy a local file onto the card\n"
                 "  get CARD DIR/.../NAME          copy a file of the card to standard output\n"
                 "  rm CARD DIR/.../NAME           delete a file\n"
                 "  mv CARD DIR/.../OLD NEW        rename an entry (new 8.3 name)\n"
                 "  stat CARD DIR/.../NAME         size, date, time and attributes\n";
    return 2;
}

std::string Hex(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

int Fail(const std::string& what) {
    std::cerr << "nuvractl: " << what << " failed: " << Hex(NUVRA_GetError()) << "\n";
    return 1;
}

std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::stringstream in(path);
    std::string part;
    while (std::getline(in, part, '/')) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

// An open card, closed when it goes out of scope.
class Card {
public:
    explicit Card(const std::string& name) : handle_(NUVRA_OpenDev(name.c_str())) {}
    ~Card() {
        if (handle_ != nullptr) NUVRA_CloseDev(handle_);
    }
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;
    [[nodiscard]] NUVRA_DEVICE Get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

    // Enters every directory of parts but the last; gives the last.
    bool Walk(const std::vector<std::string>& parts, size_t keep) const {
        for (size_t i = 0; i + keep < parts.size(); ++i) {
            if (!NUVRA_ChangeDir(handle_, parts[i].c_str())) return false;
        }
        return true;
    }

private:
    NUVRA_DEVICE handle_;
};

std::string LongNameText(const DirListing& record) {
    std::u16string units;
    for (size_t i = 0; i + 1 < sizeof record.longName; i += 2) {
        const auto unit = static_cast<char16_t>(record.longName[i] | (record.longName[i + 1] << 8));
        if (unit == 0) break;
        units.push_back(unit);
    }
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t cp = units[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units.size()) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00u);
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string ShortText(const uint8_t* raw) {
    std::string base(reinterpret_cast<const char*>(raw), 8);
    std::string ext(reinterpret_cast<const char*>(raw + 8), 3);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    while (!ext.empty() && ext.back() == ' ') ext.pop_back();
    return ext.empty() ? base : base + "." + ext;
}

std::string DosDate(uint16_t date, uint16_t time) {
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980u + (date >> 9), (date >> 5) & 0xFu,
                  date & 0x1Fu, time >> 11, (time >> 5) & 0x3Fu, (time & 0x1Fu) * 2);
    return text;
}

int MakeImage(const std::string& path, const std::string& sectors) {
    char* end = nullptr;
    const unsigned long count = std::strtoul(sectors.c_str(), &end, 10);
    if (end == sectors.c_str() || *end != '\0' || count == 0 || count > 0x7FFFFFUL) {
        std::cerr << "nuvractl: a sector count from 1 to 8388607 is wanted\n";
        return 2;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        std::cerr << "nuvractl: cannot create " << path << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    const std::vector<char> zero(512, 0);
    for (unsigned long i = 0; i < count; ++i) out.write(zero.data(), static_cast<std::streamsize>(zero.size()));
    return out ? 0 : 1;
}

int Devices() {
    uint32_t count = 0;
    if (!NUVRA_ListDev(nullptr, &count)) return Fail("listing devices");
    std::vector<CvnDeviceEntry> list(count + 1);
    count = static_cast<uint32_t>(list.size());
    if (!NUVRA_ListDev(list.data(), &count)) return Fail("listing devices");
    std::cout << count << " device(s)\n";
    for (uint32_t i = 0; i < count; ++i) {
        std::cout << "  " << list[i].name << "  " << list[i].sectorCount << " sectors"
                  << ((list[i].flags & CVN_DEVICE_READ_ONLY) ? "  read-only" : "") << "\n";
    }
    return 0;
}

int Info(const Card& card) {
    MediaAttributes media{};
    if (!NUVRA_GetMeidaAttribute(card.Get(), &media)) return Fail("media query");
    std::cout << "total " << media.totalBytes << " bytes, used " << media.usedBytes << ", free " << media.freeBytes
              << ", bad " << media.badBytes << "\n";
    return 0;
}

int List(const Card& card, const std::string& path) {
    if (!card.Walk(SplitPath(path), 0)) return Fail("entering " + path);
    uint32_t count = 0;
    NUVRA_ListDir(card.Get(), nullptr, &count);  // counts; a capacity of 0 is always short
    std::vector<DirListing> records(1024);
    count = static_cast<uint32_t>(records.size());
    if (!NUVRA_ListDir(card.Get(), records.data(), &count) && NUVRA_GetError() != NUVRA_E_TOO_MANY)
        return Fail("listing");
    for (uint32_t i = 0; i < count; ++i) {
        const DirListing& r = records[i];
        const std::string shortName = ShortText(r.rawName);
        EntryInfo info{};
        const bool haveInfo = NUVRA_GetAttribute(card.Get(), shortName.c_str(), &info) != 0;
        std::cout << (r.kind == 1 ? "<DIR> " : "      ");
        std::cout.width(10);
        std::cout << (haveInfo ? info.size : 0) << "  " << (haveInfo ? DosDate(info.date, info.time) : "") << "  ";
        std::cout.width(12);
        std::cout << std::left << shortName << std::right;
        const std::string longName = LongNameText(r);
        if (!longName.empty()) std::cout << "  " << longName;
        std::cout << "\n";
    }
    return 0;
}

int Put(const Card& card, const std::string& local, const std::string& path, const char* longName) {
    std::ifstream in(local, std::ios::binary);
    if (!in) {
        std::cerr << "nuvractl: cannot read " << local << "\n";
        return 1;
    }
    const auto parts = SplitPath(path);
    if (parts.empty() || !card.Walk(parts, 1)) return Fail("entering " + path);
    const std::string& name = parts.back();
    if (longName != nullptr) NUVRA_SetOption(NUVRA_OPT_LONG_NAMES, 0);
    if (!NUVRA_Create(card.Get(), name.c_str(), longName) && NUVRA_GetError() != NUVRA_E_EXISTS)
        return Fail("creating " + name);
    NUVRA_FILE file = NUVRA_Open(card.Get(), name.c_str(), NUVRA_MODE_WRITE);
    if (file == nullptr) return Fail("opening " + name);
    std::vector<char> buffer(128 * 1024);
    int status = 0;
    while (in && status == 0) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<uint32_t>(in.gcount());
        uint32_t done = 0;
        if (got > 0 && !NUVRA_Write(card.Get(), file, buffer.data(), got, &done)) status = Fail("writing");
    }
    if (!NUVRA_Close(card.Get(), file) && status == 0) status = Fail("closing");
    return status;
}

int Get(const Card& card, const std::string& path) {
    const auto parts = SplitPath(path);
    if (parts.empty() || !card.Walk(parts, 1)) return Fail("entering " + path);
    NUVRA_FILE file = NUVRA_Open(card.Get(), parts.back().c_str(), NUVRA_MODE_READ);
    if (file == nullptr) return Fail("opening " + parts.back());
    std::vector<char> buffer(128 * 1024);
    int status = 0;
    for (;;) {
        uint32_t done = 0;
        if (!NUVRA_Read(card.Get(), file, buffer.data(), static_cast<uint32_t>(buffer.size()), &done)) {
            status = Fail("reading");
            break;
        }
        if (done == 0) break;
        std::cout.write(buffer.data(), done);
    }
    NUVRA_Close(card.Get(), file);
    return status;
}

// Runs a one-name operation in the directory that holds the path's last part.
template <typename Op>
int OnLast(const Card& card, const std::string& path, const char* what, Op&& op) {
    const auto parts = SplitPath(path);
    if (parts.empty() || !card.Walk(parts, 1)) return Fail("entering " + path);
    return op(parts.back().c_str()) ? 0 : Fail(std::string(what) + " " + parts.back());
}

int Stat(const Card& card, const std::string& path) {
    EntryInfo info{};
    const int r = OnLast(card, path, "looking up", [&](const char* n) { return NUVRA_GetAttribute(card.Get(), n, &info); });
    if (r == 0) {
        std::cout << "size " << info.size << ", changed " << DosDate(info.date, info.time) << ", attributes "
                  << Hex(info.attributes) << "\n";
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    if (command == "mkimage") return argc == 4 ? MakeImage(argv[2], argv[3]) : Usage();
    if (command == "devices") return Devices();
    if (argc < 3) return Usage();
    const std::string cardName = argv[2];
    if (command == "format") {
        const uint32_t set = (argc > 3 && std::strcmp(argv[3], "B") == 0) ? 1 : 0;
        return NUVRA_Format(cardName.c_str(), set) ? 0 : Fail("format");
    }
    Card card(cardName);
    if (!card) return Fail("opening " + cardName);
    if (command == "info") return Info(card);
    if (command == "ls") return List(card, argc > 3 ? argv[3] : "");
    if (argc < 4) return Usage();
    const std::string path = argv[3];
    const NUVRA_DEVICE h = card.Get();
    if (command == "mkdir") return OnLast(card, path, "creating", [&](const char* n) { return NUVRA_CreateDir(h, n); });
    if (command == "rmdir") return OnLast(card, path, "deleting", [&](const char* n) { return NUVRA_DeleteDir(h, n); });
    if (command == "rm") return OnLast(card, path, "deleting", [&](const char* n) { return NUVRA_Delete(h, n); });
    if (command == "stat") return Stat(card, path);
    if (command == "get") return Get(card, path);
    if (argc < 5) return Usage();
    if (command == "put") return Put(card, path, argv[4], argc > 5 ? argv[5] : nullptr);
    if (command == "mv")
        return OnLast(card, path, "renaming", [&](const char* n) { return NUVRA_Rename(h, n, argv[4]); });
    return Usage();
}
