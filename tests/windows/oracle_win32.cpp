// The oracles' interface for the Windows test programs.  mkfs.fat, mtools and
// fsck.fat are Linux programs: under Windows they are not there, so the tests
// that need them say they are skipped (NUVRA_REQUIRE_TOOL), and the Linux
// side checks what the Windows build wrote (the smoke test).  Scratch folders
// and zero images work as on Linux.
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "support/oracle.h"

namespace nuvra::test {
namespace {

constexpr const char* kNotHere = "runs on the Linux side only, not under Windows";

void Fatal(const std::string& message) { FAIL() << message; }

}  // namespace

CommandResult Run(const std::vector<std::string>& argv, const std::string& stdinText) {
    static_cast<void>(stdinText);
    CommandResult result;
    result.exitCode = 127;
    result.err = (argv.empty() ? std::string("nothing to run") : argv[0] + ": " + kNotHere);
    return result;
}

bool HaveTool(const std::string& program) {
    static_cast<void>(program);
    return false;
}

std::string PackageOf(const std::string& program) {
    if (program.rfind("mkfs.", 0) == 0 || program.rfind("fsck.", 0) == 0 || program == "fatlabel")
        return "dosfstools (on Linux)";
    if (!program.empty() && program[0] == 'm') return "mtools (on Linux)";
    return program;
}

ScratchDir::ScratchDir() {
    static std::atomic<unsigned> counter{0};
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) {
        ADD_FAILURE() << "no temporary folder: " << error.message();
        return;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate =
            base / ("nuvra-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++));
        if (std::filesystem::create_directory(candidate, error)) {
            path_ = candidate.generic_string();
            return;
        }
    }
    ADD_FAILURE() << "cannot make a scratch folder in " << base.string();
}

ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    if (std::getenv("NUVRA_KEEP_SCRATCH") != nullptr) {
        std::cerr << "[scratch kept: " << path_ << "]\n";
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void MakeZeroImage(const std::string& path, std::uint32_t sectorCount) {
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        if (!file) return Fatal("cannot create " + path);
    }
    std::error_code error;
    std::filesystem::resize_file(path, std::uint64_t{sectorCount} * 512, error);
    if (error) Fatal("cannot size " + path + ": " + error.message());
}

void MakeFatImage(const std::string& path, std::uint32_t, int, int, int) {
    Fatal("mkfs.fat " + std::string(kNotHere) + " (" + path + ")");
}

void MakeFatImageAt(const std::string& path, std::uint32_t, std::uint32_t, std::uint32_t, int, int, int) {
    Fatal("mkfs.fat " + std::string(kNotHere) + " (" + path + ")");
}

void MakeMkfsImage(const std::string& path, std::uint32_t, const std::vector<std::string>&) {
    Fatal("mkfs.fat " + std::string(kNotHere) + " (" + path + ")");
}

std::string ImageSpec(const std::string& image, std::uint64_t offset) {
    return offset == 0 ? image : image + "@@" + std::to_string(offset);
}

CommandResult MtoolsRaw(const std::string& image, const std::vector<std::string>& args, std::uint64_t offset) {
    static_cast<void>(image);
    static_cast<void>(offset);
    return Run(args);
}

std::string Mtools(const std::string& image, const std::vector<std::string>& args, std::uint64_t offset) {
    ADD_FAILURE() << MtoolsRaw(image, args, offset).err;
    return {};
}

std::vector<std::string> MdirAll(const std::string& image, std::uint64_t offset) {
    Mtools(image, {"mdir"}, offset);
    return {};
}

void McopyTo(const std::string& image, const std::string&, const std::string&, std::uint64_t offset) {
    Mtools(image, {"mcopy"}, offset);
}

std::string Mtype(const std::string& image, const std::string&, std::uint64_t offset) {
    return Mtools(image, {"mtype"}, offset);
}

std::uint64_t MtoolsFreeBytes(const std::string& image, std::uint64_t offset) {
    Mtools(image, {"minfo"}, offset);
    return 0;
}

void Mmd(const std::string& image, const std::string&, std::uint64_t offset) { Mtools(image, {"mmd"}, offset); }

void Mdel(const std::string& image, const std::string&, std::uint64_t offset) { Mtools(image, {"mdel"}, offset); }

std::string FsckFindings(const std::string& image, std::uint64_t) {
    return "fsck.fat " + std::string(kNotHere) + " (" + image + ")\n";
}

}  // namespace nuvra::test
