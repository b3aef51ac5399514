// How NUVRA.dll and Corvane.dll come and go in a Windows program that loads
// them with LoadLibrary: a process that ends while other threads are inside
// calls, FreeLibrary while a physical format runs, and rounds of load, open
// and unload that leave nothing behind.  dll_lifetime_test.sh runs each case
// under Wine with a time limit, so a detach that hangs fails the test.
//
//   nuvra_dll_lifetime CASE IMAGE    exits 0 when the case holds
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "nuvra.h"

namespace {

int failures = 0;

bool Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s (system error %lu)\n", what, static_cast<unsigned long>(::GetLastError()));
        ++failures;
    }
    return ok;
}

// The exports a case calls, found by their plain names.
struct Nuvra {
    HMODULE module = nullptr;
    decltype(&NUVRA_GetError) GetError = nullptr;
    decltype(&NUVRA_OpenDev) OpenDev = nullptr;
    decltype(&NUVRA_CloseDev) CloseDev = nullptr;
    decltype(&NUVRA_ListDir) ListDir = nullptr;
    decltype(&NUVRA_GetMeidaAttribute) GetMediaAttribute = nullptr;
    decltype(&NUVRA_Format) Format = nullptr;
    decltype(&NUVRA_MediaFormat) MediaFormat = nullptr;
    decltype(&NUVRA_isFormatDone) IsFormatDone = nullptr;

    template <typename F>
    void Find(F& f, const char* name) {
        f = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
        Check(f != nullptr, name);
    }
    bool Load() {
        module = ::LoadLibraryA("NUVRA.dll");
        if (!Check(module != nullptr, "LoadLibrary NUVRA.dll")) return false;
        Find(GetError, "NUVRA_GetError");
        Find(OpenDev, "NUVRA_OpenDev");
        Find(CloseDev, "NUVRA_CloseDev");
        Find(ListDir, "NUVRA_ListDir");
        Find(GetMediaAttribute, "NUVRA_GetMeidaAttribute");
        Find(Format, "NUVRA_Format");
        Find(MediaFormat, "NUVRA_MediaFormat");
        Find(IsFormatDone, "NUVRA_isFormatDone");
        return failures == 0;
    }
    void Unload() { Check(::FreeLibrary(module) != FALSE, "FreeLibrary NUVRA.dll"); }
    // Check with the library's last result.
    bool Said(bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "FAILED: %s (last result 0x%08lX)\n", what, static_cast<unsigned long>(GetError()));
            ++failures;
        }
        return ok;
    }
};

struct Corvane {
    HMODULE module = nullptr;
    decltype(&CVN_OpenDev) OpenDev = nullptr;
    decltype(&CVN_CloseDev) CloseDev = nullptr;
    decltype(&CVN_TestMediaReady) TestMediaReady = nullptr;
    decltype(&CVN_Format) Format = nullptr;

    template <typename F>
    void Find(F& f, const char* name) {
        f = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
        Check(f != nullptr, name);
    }
    bool Load() {
        module = ::LoadLibraryA("Corvane.dll");
        if (!Check(module != nullptr, "LoadLibrary Corvane.dll")) return false;
        Find(OpenDev, "CVN_OpenDev");
        Find(CloseDev, "CVN_CloseDev");
        Find(TestMediaReady, "CVN_TestMediaReady");
        Find(Format, "CVN_Format");
        return failures == 0;
    }
    void Unload() { Check(::FreeLibrary(module) != FALSE, "FreeLibrary Corvane.dll"); }
};

// No one holds the image open: an open that shares nothing succeeds.  Tries
// for up to seconds.
bool ImageFree(const char* image, int seconds) {
    for (int tries = 0; tries <= seconds * 20; ++tries) {
        const HANDLE h = ::CreateFileA(image, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            ::CloseHandle(h);
            return true;
        }
        ::Sleep(50);
    }
    return false;
}

bool AllBytes(const char* image, unsigned char value) {
    FILE* f = std::fopen(image, "rb");
    if (f == nullptr) return false;
    std::vector<unsigned char> buffer(65536);
    bool same = true;
    for (std::size_t n; same && (n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0;) {
        for (std::size_t i = 0; i < n && same; ++i) same = buffer[i] == value;
    }
    std::fclose(f);
    return same;
}

// Returns from main while three threads call into a card without pause.
int ExitWhileBusy(const char* image) {
    static Nuvra nuvra;  // the threads still use it as the process ends
    if (!nuvra.Load()) return 1;
    if (!nuvra.Said(nuvra.Format(image, 0) == 1, "format")) return 1;
    NUVRA_DEVICE device = nuvra.OpenDev(image);
    if (!nuvra.Said(device != nullptr, "open")) return 1;
    static std::atomic<int> calls{0};
    for (int t = 0; t < 3; ++t) {
        std::thread([device] {
            std::vector<DirListing> records(8);
            for (;;) {
                std::uint32_t count = static_cast<std::uint32_t>(records.size());
                (void)nuvra.ListDir(device, records.data(), &count);
                MediaAttributes attributes{};
                (void)nuvra.GetMediaAttribute(device, &attributes);
                calls.fetch_add(1);
            }
        }).detach();
    }
    while (calls.load() < 100) ::Sleep(1);
    return failures;  // the threads are inside calls now
}

// FreeLibrary(NUVRA.dll) while its physical format runs, then a load that
// finds the card free.
int UnloadNuvraDuringFormat(const char* image) {
    Nuvra nuvra;
    if (!nuvra.Load()) return 1;
    nuvra.Said(nuvra.MediaFormat(image) == 1, "physical format");
    Check(nuvra.IsFormatDone() == CVN_E_FORMAT_RUNNING, "the format still runs at the unload");
    nuvra.Unload();
    Check(ImageFree(image, 0), "the image is free once NUVRA.dll is unloaded");
    if (!nuvra.Load()) return 1;
    nuvra.Said(nuvra.Format(image, 0) == 1, "a format after the reload");
    NUVRA_DEVICE device = nuvra.OpenDev(image);
    nuvra.Said(device != nullptr, "an open after the reload");
    if (device != nullptr) nuvra.Said(nuvra.CloseDev(device) == 1, "close");
    nuvra.Unload();
    return failures;
}

// FreeLibrary(Corvane.dll) while its format runs: the format goes on to its
// end, then the library unloads and closes the image.
int UnloadCorvaneDuringFormat(const char* image) {
    Corvane corvane;
    if (!corvane.Load()) return 1;
    std::uint32_t handle = 0;
    if (!Check(corvane.OpenDev(image, &handle) == CVN_OK, "CVN_OpenDev")) return 1;
    Check(corvane.TestMediaReady(handle) == CVN_OK, "media ready");
    Check(corvane.Format(handle) == CVN_OK, "CVN_Format");
    corvane.Unload();
    Check(ImageFree(image, 60), "the image is free once the format has ended");
    Check(AllBytes(image, 0xFF), "every byte erased");
    if (!corvane.Load()) return 1;
    Check(corvane.OpenDev(image, &handle) == CVN_OK, "CVN_OpenDev after the reload");
    Check(corvane.CloseDev(handle) == CVN_OK, "CVN_CloseDev");
    corvane.Unload();
    return failures;
}

// Load, open, unload without a close, three times for each DLL: the image is
// free after each round, and so is the card's lock.
int Rounds(const char* image) {
    for (int round = 0; round < 3; ++round) {
        Corvane corvane;
        if (!corvane.Load()) return 1;
        std::uint32_t handle = 0;
        Check(corvane.OpenDev(image, &handle) == CVN_OK, "CVN_OpenDev");
        corvane.Unload();
        Check(ImageFree(image, 0), "the image is free after Corvane.dll's unload");
    }
    for (int round = 0; round < 3; ++round) {
        Nuvra nuvra;
        if (!nuvra.Load()) return 1;
        if (round == 0) nuvra.Said(nuvra.Format(image, 0) == 1, "format");
        nuvra.Said(nuvra.OpenDev(image) != nullptr, "NUVRA_OpenDev");
        nuvra.Unload();
        Check(ImageFree(image, 0), "the image is free after NUVRA.dll's unload");
    }
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: nuvra_dll_lifetime CASE IMAGE\n");
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "exit-busy") return ExitWhileBusy(argv[2]);
    if (mode == "unload-nuvra-formatting") return UnloadNuvraDuringFormat(argv[2]);
    if (mode == "unload-corvane-formatting") return UnloadCorvaneDuringFormat(argv[2]);
    if (mode == "rounds") return Rounds(argv[2]);
    std::fprintf(stderr, "no case %s\n", argv[1]);
    return 2;
}
