// What a name lookup costs through NUVRA.dll, in a directory of 6 files and
// in one of 600 (`make bench-windows` runs it under Wine): the name index
// should make both cost the same.  Each directory's files have long names;
// a round looks up every one of them by its long name in another case, and
// then a name that is not there, through NUVRA_GetAttribute.
//
//   nuvra_lookup_bench IMAGE     IMAGE: a card image to make (16 MB)
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "nuvra.h"

namespace {

constexpr std::uint32_t kCardSectors = 32000;
constexpr int kLookups = 60000;  // per directory and kind, so that a timer tick is lost in them

bool Ok(bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "%s failed: 0x%08lX\n", what, static_cast<unsigned long>(NUVRA_GetError()));
    return ok;
}

std::string LongName(int i) { return "Holiday photo number " + std::to_string(1000 + i) + ".jpg"; }
std::string ShortName(int i) { return "P" + std::to_string(1000 + i) + ".JPG"; }

std::string Upper(std::string text) {
    for (char& c : text) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    return text;
}

bool Fill(NUVRA_DEVICE card, const char* dir, int files) {
    if (!Ok(NUVRA_CreateDir(card, dir) == 1, "mkdir") || !Ok(NUVRA_ChangeDir(card, dir) == 1, "cd")) return false;
    for (int i = 0; i < files; ++i) {
        if (!Ok(NUVRA_Create(card, ShortName(i).c_str(), LongName(i).c_str()) == 1, "create")) return false;
    }
    return Ok(NUVRA_ChangeDir(card, "\\") == 1, "cd \\");
}

struct Cost {
    double hit = 0;   // microseconds per lookup of a name that is there
    double miss = 0;  // of one that is not
};

double Seconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to, const LARGE_INTEGER& frequency) {
    return static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(frequency.QuadPart);
}

bool Measure(NUVRA_DEVICE card, const char* dir, int files, Cost& cost) {
    if (!Ok(NUVRA_ChangeDir(card, dir) == 1, "cd")) return false;
    std::vector<std::string> names;
    for (int i = 0; i < files; ++i) names.push_back(Upper(LongName(i)));
    LARGE_INTEGER frequency, start, middle, end;
    ::QueryPerformanceFrequency(&frequency);
    EntryInfo info{};
    bool found = true;
    ::QueryPerformanceCounter(&start);
    for (int n = 0; n < kLookups; ++n) found = NUVRA_GetAttribute(card, names[n % files].c_str(), &info) == 1 && found;
    ::QueryPerformanceCounter(&middle);
    bool missed = true;
    for (int n = 0; n < kLookups; ++n)
        missed = NUVRA_GetAttribute(card, "Holiday photo number 0.jpg", &info) == 0 && missed;
    ::QueryPerformanceCounter(&end);
    cost.hit = Seconds(start, middle, frequency) * 1e6 / kLookups;
    cost.miss = Seconds(middle, end, frequency) * 1e6 / kLookups;
    return Ok(found, "every name found") && Ok(missed, "no absent name found") &&
           Ok(NUVRA_ChangeDir(card, "\\") == 1, "cd \\");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: nuvra_lookup_bench IMAGE\n");
        return 2;
    }
    HANDLE image = ::CreateFileA(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER size;
    size.QuadPart = static_cast<LONGLONG>(kCardSectors) * 512;
    if (image == INVALID_HANDLE_VALUE || ::SetFilePointerEx(image, size, nullptr, FILE_BEGIN) == FALSE ||
        ::SetEndOfFile(image) == FALSE) {
        std::fprintf(stderr, "cannot make %s\n", argv[1]);
        return 1;
    }
    ::CloseHandle(image);
    NUVRA_SetOption(NUVRA_OPT_LONG_NAMES, 0);
    if (!Ok(NUVRA_Format(argv[1], 0) == 1, "format")) return 1;
    NUVRA_DEVICE card = NUVRA_OpenDev(argv[1]);
    if (!Ok(card != nullptr, "open")) return 1;
    Cost few, many;
    const bool ok = Fill(card, "SMALL", 6) && Fill(card, "BIG", 600) && Measure(card, "SMALL", 6, few) &&
                    Measure(card, "BIG", 600, many);
    NUVRA_CloseDev(card);
    if (!ok) return 1;
    std::printf("long-name lookup through NUVRA.dll (%d lookups each)\n", kLookups);
    std::printf("  %-22s %10s %10s\n", "", "6 files", "600 files");
    std::printf("  %-22s %8.2f us %8.2f us   ratio %.2f\n", "a name that is there", few.hit, many.hit,
                many.hit / few.hit);
    std::printf("  %-22s %8.2f us %8.2f us   ratio %.2f\n", "a name that is not", few.miss, many.miss,
                many.miss / few.miss);
    return 0;
}
