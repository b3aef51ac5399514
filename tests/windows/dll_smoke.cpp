// A Windows program on NUVRA.dll, linked through its import library as any
// caller would be.  dll_smoke_test.sh runs it under Wine and checks the card
// image it leaves with the Linux oracles.
//
//   nuvra_dll_smoke IMAGE OUTDIR   formats the zero image IMAGE, fills it,
//                                  reads it back, checks that a second process
//                                  cannot open the card while this one has it,
//                                  adds a directory, a file and a label through
//                                  nuvra_fs.h, and writes the files it stored
//                                  to OUTDIR
//   nuvra_dll_smoke --held IMAGE   exits 0 when the card is in use elsewhere
//   nuvra_dll_smoke --free IMAGE   exits 0 when the card opens
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nuvra.h"
#include "nuvra_fs.h"

namespace {

constexpr const char* kLongName = "Holiday photo.bin";
constexpr std::uint32_t kPhotoBytes = 300000;

int failures = 0;

bool Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s (last result 0x%08lX)\n", what, static_cast<unsigned long>(NUVRA_GetError()));
        ++failures;
    }
    return ok;
}

std::vector<unsigned char> Photo() {
    std::vector<unsigned char> bytes(kPhotoBytes);
    std::uint32_t state = 0x12345678u;
    for (unsigned char& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(state >> 24);
    }
    return bytes;
}

// Runs this program again with mode and the image; true when it exits 0.
bool OtherProcess(const char* mode, const char* image) {
    char self[MAX_PATH];
    if (::GetModuleFileNameA(nullptr, self, MAX_PATH) == 0) return false;
    std::string command = std::string("\"") + self + "\" " + mode + " \"" + image + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    DWORD code = 1;
    const bool ended = ::WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0;
    if (!ended) ::TerminateProcess(process.hProcess, 1);
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return ended && code == 0;
}

bool WriteFileBytes(NUVRA_DEVICE device, const char* name, const std::vector<unsigned char>& bytes) {
    NUVRA_FILE file = NUVRA_Open(device, name, NUVRA_MODE_WRITE);
    if (!Check(file != nullptr, "open for writing")) return false;
    // Pieces of an odd size, so that writes straddle clusters and windows.
    for (std::size_t at = 0; at < bytes.size();) {
        const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(7001, bytes.size() - at));
        std::uint32_t done = 0;
        if (!Check(NUVRA_Write(device, file, bytes.data() + at, piece, &done) == 1 && done == piece, "write")) break;
        at += piece;
    }
    return Check(NUVRA_Close(device, file) == 1, "close after writing");
}

bool ReadBack(NUVRA_DEVICE device, const char* name, const std::vector<unsigned char>& expected) {
    NUVRA_FILE file = NUVRA_Open(device, name, NUVRA_MODE_READ);
    if (!Check(file != nullptr, "open for reading")) return false;
    std::vector<unsigned char> got(expected.size() + 10);
    std::uint32_t done = 0;
    Check(NUVRA_Read(device, file, got.data(), static_cast<std::uint32_t>(got.size()), &done) == 1, "read");
    got.resize(done);
    Check(got == expected, "the bytes read are the bytes written");
    return Check(NUVRA_Close(device, file) == 1, "close after reading");
}

bool ListsName(NUVRA_DEVICE device, const char* rawName) {
    DirListing records[8];
    std::uint32_t count = 8;
    if (!Check(NUVRA_ListDir(device, records, &count) == 1, "list")) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (std::memcmp(records[i].rawName, rawName, 11) == 0) return true;
    }
    return false;
}

bool FsOk(std::uint32_t code, const char* what) {
    if (code != NUVRA_OK) {
        std::fprintf(stderr, "FAILED: %s (0x%08lX)\n", what, static_cast<unsigned long>(code));
        ++failures;
    }
    return code == NUVRA_OK;
}

// The calls of nuvra_fs.h through the DLL's exports: a directory and a file
// of long names, a rename that moves the file across directories, a label.
void FsCalls(const char* image, const std::string& notes) {
    nuvra_volume* volume = nullptr;
    if (!FsOk(nuvra_mount(image, 0, &volume), "mount")) return;
    FsOk(nuvra_mkdir(volume, "/DCIM/Trip of 2024"), "mkdir");
    nuvra_file* file = nullptr;
    if (FsOk(nuvra_open(volume, "/Trip notes.txt", NUVRA_O_WRITE | NUVRA_O_CREATE, &file), "open to write")) {
        std::size_t done = 0;
        FsOk(nuvra_write(file, notes.data(), notes.size(), &done), "write");
        Check(done == notes.size(), "the whole of the notes written");
        FsOk(nuvra_close(file), "close");
    }
    FsOk(nuvra_rename(volume, "/Trip notes.txt", "/DCIM/Trip of 2024/Notes.txt", 0), "rename across directories");
    FsOk(nuvra_set_label(volume, "HOLIDAYS"), "set the label");
    nuvra_entry entry{};
    FsOk(nuvra_stat(volume, "/dcim/TRIP OF 2024/notes.TXT", &entry), "stat in another case");
    Check(entry.size == notes.size() && std::strcmp(entry.name, "Notes.txt") == 0, "the moved file's entry");
    FsOk(nuvra_unmount(volume), "unmount");
}

int Smoke(const char* image, const std::string& outDir) {
    const std::vector<unsigned char> photo = Photo();
    const std::string readme = "Written through NUVRA.dll\r\n";
    if (!Check(NUVRA_Format(image, 0) == 1, "logical format")) return 1;
    NUVRA_DEVICE device = NUVRA_OpenDev(image);
    if (!Check(device != nullptr, "open the card")) return 1;
    NUVRA_SetOption(NUVRA_OPT_LONG_NAMES, 0);

    Check(NUVRA_CreateDir(device, "DCIM") == 1, "create DCIM");
    Check(NUVRA_ChangeDir(device, "DCIM") == 1, "enter DCIM");
    Check(NUVRA_Create(device, "PHOTO.BIN", kLongName) == 1, "create the photo");
    WriteFileBytes(device, kLongName, photo);
    ReadBack(device, "PHOTO.BIN", photo);
    Check(ListsName(device, "PHOTO   BIN"), "DCIM lists the photo");
    Check(NUVRA_ChangeDir(device, "\\") == 1, "back to the root");
    Check(NUVRA_Create(device, "README.TXT", nullptr) == 1, "create the readme");
    WriteFileBytes(device, "README.TXT", std::vector<unsigned char>(readme.begin(), readme.end()));
    Check(ListsName(device, "DCIM       "), "the root lists DCIM");

    MediaAttributes media{};
    Check(NUVRA_GetMeidaAttribute(device, &media) == 1, "media attributes");
    Check(media.totalBytes > 0 && media.usedBytes >= kPhotoBytes && media.freeBytes < media.totalBytes,
          "capacity, used and free bytes");

    // The card's named semaphore keeps every other process out while this
    // one has it open, and lets the next one in once it is closed.
    Check(OtherProcess("--held", image), "a second process finds the card in use");
    Check(NUVRA_CloseDev(device) == 1, "close the card");
    Check(OtherProcess("--free", image), "a second process opens the card once it is closed");
    FsCalls(image, readme + readme);

    std::FILE* out = std::fopen((outDir + "\\photo.bin").c_str(), "wb");
    Check(out != nullptr && std::fwrite(photo.data(), 1, photo.size(), out) == photo.size(), "write photo.bin");
    if (out != nullptr) std::fclose(out);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--held") == 0) {
        NUVRA_DEVICE device = NUVRA_OpenDev(argv[2]);
        return device == nullptr && NUVRA_GetError() == NUVRA_E_DEVICE_IN_USE ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "--free") == 0) {
        NUVRA_DEVICE device = NUVRA_OpenDev(argv[2]);
        return device != nullptr && NUVRA_CloseDev(device) == 1 ? 0 : 1;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: nuvra_dll_smoke IMAGE OUTDIR | --held IMAGE | --free IMAGE\n");
        return 2;
    }
    const int rc = Smoke(argv[1], argv[2]);
    std::printf("%s\n", rc == 0 ? "smoke: all passed" : "smoke: FAILED");
    return rc;
}
