// 8.3 names in the system's OEM code page through NUVRA.dll, on cards that
// mkfs.fat made and mcopy filled with mtools' code page set to the one of
// the program's locale (dll_oem_names_test.sh): 932 (Shift-JIS, characters
// of two bytes) and 866 (Cyrillic, whose upper half code page 850 reads as
// other letters).  The script checks the names we create with mdir in that
// code page, and the card with fsck.fat.
//
//   nuvra_dll_oem_names OEMCP find IMAGE LIST    every name of LIST is found
//       by its spelling in the ANSI code page, in ASCII lower case too, and
//       NUVRA_ListDir gives it as an 8.3 name without a long name, its raw
//       bytes read with CP_OEMCP
//   nuvra_dll_oem_names OEMCP create IMAGE LIST  creates a file of each name
//       of LIST, an 8.3 name with long names off
//
// LIST is a file of UTF-8 names, one a line; OEMCP the OEM code page the
// program must run with.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "nuvra.h"

namespace {

int failures = 0;

void Check(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "FAILED: %s (last result 0x%08lX)\n", what.c_str(),
                 static_cast<unsigned long>(NUVRA_GetError()));
    ++failures;
}

std::wstring Wide(const std::string& text, UINT codePage) {
    if (text.empty()) return {};
    const int units = ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(units > 0 ? units : 0), L'\0');
    if (units > 0) ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
    return wide;
}

// The name in the ANSI code page; empty when it lacks a character.
std::string Ansi(const std::wstring& wide) {
    if (wide.empty()) return {};
    BOOL lossy = FALSE;
    const int n = static_cast<int>(wide.size());
    const int bytes = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), n, nullptr, 0, nullptr, &lossy);
    if (bytes <= 0 || lossy) return {};
    std::string text(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), n, text.data(), bytes, nullptr, &lossy);
    return text;
}

std::wstring AsciiLower(std::wstring text) {
    for (wchar_t& c : text) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
    }
    return text;
}

std::string Shown(const std::wstring& wide) {
    std::string utf8(wide.size() * 3 + 1, '\0');
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(),
                                        static_cast<int>(utf8.size()), nullptr, nullptr);
    utf8.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    return utf8;
}

// The dotted 8.3 name of a listing's raw bytes, as a caller reads them: in
// the OEM code page, a first 0x05 standing for 0xE5.
std::wstring DottedOemName(const std::uint8_t* raw) {
    std::string base(reinterpret_cast<const char*>(raw), 8);
    std::string extension(reinterpret_cast<const char*>(raw) + 8, 3);
    if (base[0] == '\x05') base[0] = '\xE5';
    base.erase(base.find_last_not_of(' ') + 1);
    extension.erase(extension.find_last_not_of(' ') + 1);
    std::wstring name = Wide(base, CP_OEMCP);
    if (!extension.empty()) name += L"." + Wide(extension, CP_OEMCP);
    return name;
}

std::vector<std::wstring> ReadList(const char* path) {
    std::vector<std::wstring> names;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) names.push_back(Wide(line, CP_UTF8));
    }
    return names;
}

bool Exists(NUVRA_DEVICE device, const std::string& name) {
    EntryInfo info{};
    return !name.empty() && NUVRA_GetAttribute(device, name.c_str(), &info) == 1;
}

void Find(NUVRA_DEVICE device, const std::vector<std::wstring>& names) {
    std::vector<DirListing> records(64);
    auto count = static_cast<std::uint32_t>(records.size());
    Check(NUVRA_ListDir(device, records.data(), &count) == 1, "list the root");
    for (const std::wstring& name : names) {
        Check(Exists(device, Ansi(name)), "found by its spelling: " + Shown(name));
        Check(Exists(device, Ansi(AsciiLower(name))), "found in lower case: " + Shown(AsciiLower(name)));
        bool listed = false;
        for (std::uint32_t i = 0; i < count && !listed; ++i) {
            listed =
                DottedOemName(records[i].rawName) == name && records[i].longName[0] == 0 && records[i].longName[1] == 0;
        }
        Check(listed, "listed as an 8.3 name without a long name: " + Shown(name));
    }
}

void Create(NUVRA_DEVICE device, const std::vector<std::wstring>& names) {
    NUVRA_SetOption(NUVRA_OPT_LONG_NAMES, 0);
    for (const std::wstring& name : names) {
        const std::string ansi = Ansi(name);
        Check(!ansi.empty() && NUVRA_Create(device, ansi.c_str(), nullptr) == 1, "create " + Shown(name));
        Check(Exists(device, ansi), "found once created: " + Shown(name));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 || (std::strcmp(argv[2], "find") != 0 && std::strcmp(argv[2], "create") != 0)) {
        std::fprintf(stderr, "usage: nuvra_dll_oem_names OEMCP find|create IMAGE LIST\n");
        return 2;
    }
    const auto wanted = static_cast<UINT>(std::strtoul(argv[1], nullptr, 10));
    if (::GetOEMCP() != wanted) {
        std::fprintf(stderr, "FAILED: the OEM code page is %u, not %u\n", ::GetOEMCP(), wanted);
        return 1;
    }
    const std::vector<std::wstring> names = ReadList(argv[4]);
    Check(!names.empty(), "names to look at");
    NUVRA_DEVICE device = NUVRA_OpenDev(argv[3]);
    Check(device != nullptr, "open");
    if (device == nullptr) return 1;
    if (std::strcmp(argv[2], "find") == 0) {
        Find(device, names);
    } else {
        Create(device, names);
    }
    Check(NUVRA_CloseDev(device) == 1, "close");
    return failures;
}
