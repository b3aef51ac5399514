// Names through NUVRA.dll in code page 1252, on a card that mkfs.fat made and
// mcopy filled (dll_names_test.sh): every name is found by its own spelling
// in any case, never by a linguistic look-alike ("Strasse" for "Straße",
// "coop" for "co-op" with a soft hyphen, "ae" for "æ") nor by the "??" a
// name the code page cannot hold reads as.  The script then checks with
// mtools that what should be on the card is, in a small root and in a
// directory of 600 files (where the name index answers).  The spellings case
// opens one image by two spellings of its path: the second is refused while
// the first is open.
//
//   nuvra_dll_names names IMAGE DIR   the names cases in DIR ("" is the root)
//   nuvra_dll_names spellings PATH... the lock cases, PATH an image's spellings
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "nuvra.h"

namespace {

int failures = 0;

void Check(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "FAILED: %s (last result 0x%08lX)\n", what.c_str(), static_cast<unsigned long>(NUVRA_GetError()));
    ++failures;
}

bool Exists(NUVRA_DEVICE device, const char* name) {
    EntryInfo info{};
    return NUVRA_GetAttribute(device, name, &info) == 1;
}

void Absent(NUVRA_DEVICE device, const char* name) {
    EntryInfo info{};
    Check(NUVRA_GetAttribute(device, name, &info) == 0 && NUVRA_GetError() == NUVRA_E_NOT_FOUND,
          std::string("no entry is found by ") + name);
}

int Names(const char* image, const char* dir) {
    if (::GetACP() != 1252) {
        std::printf("skipped: these names are spelt in code page 1252, not %u\n", ::GetACP());
        return 77;
    }
    NUVRA_SetOption(NUVRA_OPT_LONG_NAMES, 0);
    NUVRA_DEVICE device = NUVRA_OpenDev(image);
    Check(device != nullptr, "open");
    if (device == nullptr) return 1;
    if (dir[0] != '\0') Check(NUVRA_ChangeDir(device, dir) == 1, "change into the directory");
    // Each by its own spelling, in another case too.
    for (const char* name : {"Stra\xDF" "e.txt", "STRA\xDF" "E.TXT", "co\xAD" "op.txt", "\xE6.txt", "\xC6.TXT"})
        Check(Exists(device, name), std::string("found by its spelling: ") + name);
    // Never by a look-alike, nor as the text a name the code page lacks reads as.
    for (const char* name : {"Strasse.txt", "coop.txt", "ae.txt", "??.jpg", "?.jpg"}) Absent(device, name);
    Check(NUVRA_Delete(device, "Strasse.txt") == 0 && NUVRA_GetError() == NUVRA_E_NOT_FOUND, "delete Strasse.txt");
    Check(NUVRA_Delete(device, "??.jpg") == 0 && NUVRA_GetError() == NUVRA_E_NOT_FOUND, "delete ??.jpg");
    // A new name beside its look-alike is no existing name.
    Check(NUVRA_Create(device, "STRASSE.TXT", "Strasse.txt") == 1, "create Strasse.txt beside Stra\xDF" "e.txt");
    Check(NUVRA_Create(device, "COOP.TXT", "coop.txt") == 1, "create coop.txt beside co-op.txt");
    Check(Exists(device, "Strasse.txt") && Exists(device, "Stra\xDF" "e.txt"), "both are found");
    Check(NUVRA_CloseDev(device) == 1, "close");
    return failures;
}

int Spellings(int count, char** paths) {
    NUVRA_DEVICE first = NUVRA_OpenDev(paths[0]);
    Check(first != nullptr, std::string("open ") + paths[0]);
    if (first == nullptr) return 1;
    for (int i = 1; i < count; ++i) {
        NUVRA_DEVICE other = NUVRA_OpenDev(paths[i]);
        Check(other == nullptr && NUVRA_GetError() == NUVRA_E_DEVICE_IN_USE,
              std::string("a second spelling is in use: ") + paths[i]);
        if (other != nullptr) NUVRA_CloseDev(other);
    }
    Check(NUVRA_CloseDev(first) == 1, "close");
    for (int i = 1; i < count; ++i) {
        NUVRA_DEVICE other = NUVRA_OpenDev(paths[i]);
        Check(other != nullptr, std::string("each spelling opens alone: ") + paths[i]);
        if (other != nullptr) NUVRA_CloseDev(other);
    }
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "names") == 0) return Names(argv[2], argv[3]);
    if (argc >= 4 && std::strcmp(argv[1], "spellings") == 0) return Spellings(argc - 2, argv + 2);
    std::fprintf(stderr, "usage: nuvra_dll_names names IMAGE DIR | spellings PATH PATH...\n");
    return 2;
}
