// The oracles' helpers that run the same on every system: the mkfs.fat
// images, the mtools calls and the reading of fsck.fat's answer.  How a tool
// is run, and where scratch folders live, is the system's part
// (oracle_posix.cpp; tests/windows/oracle_win32.cpp under Wine).
#include "support/oracle.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

namespace nuvra::test {
namespace {

// FAIL() returns without a value, so it fits only in a void function. It leaves just this wrapper:
// a caller that must not go on has to return by itself.
void Fatal(const std::string& message) { FAIL() << message; }

std::string Describe(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& arg : argv) {
        if (!text.empty()) text += ' ';
        text += arg;
    }
    return text;
}

std::string Describe(const std::vector<std::string>& argv, const CommandResult& result) {
    return Describe(argv) + " (exit " + std::to_string(result.exitCode) + ")\nstdout: " + result.out +
           "\nstderr: " + result.err;
}

// mtools marks a path on the image with a leading "::". "DIR/A.TXT" becomes "::DIR/A.TXT", and a
// path that has the mark is kept as it is.
std::string ImagePath(const std::string& path) { return path.rfind("::", 0) == 0 ? path : "::" + path; }

// Takes off "\r" as well, which getline leaves behind when lines end in "\r\n".
std::string TrimRight(std::string line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    return line;
}

std::vector<std::string> NonBlankLines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        line = TrimRight(line);
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the state is tested, so that a failure to flush the last buffered bytes is
    // noticed too.
    file.close();
    if (!file) Fatal("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// A 0 for sectorsPerCluster or rootEntries leaves the option out, and mkfs.fat chooses.
// --invariant and the fixed volume id keep the image the same from run to run. The path has to
// stay last, because MakeFatImageAt puts its own option just before it.
std::vector<std::string> MkfsArgs(const std::string& path, int fatBits, int sectorsPerCluster, int rootEntries) {
    std::vector<std::string> argv = {"mkfs.fat", "-F", std::to_string(fatBits), "-R", "1",       "-S", "512", "-f",
                                     "2",        "-a", "--invariant",           "-i", "12345678"};
    if (sectorsPerCluster != 0) argv.insert(argv.end(), {"-s", std::to_string(sectorsPerCluster)});
    if (rootEntries != 0) argv.insert(argv.end(), {"-r", std::to_string(rootEntries)});
    argv.push_back(path);
    return argv;
}

}  // namespace

// The order of the tests matters: "mkfs.fat" begins with an m too and would be taken for an mtools
// program if the dosfstools names were not matched first.
std::string PackageOf(const std::string& program) {
    if (program.rfind("mkfs.", 0) == 0 || program.rfind("fsck.", 0) == 0 || program == "fatlabel") return "dosfstools";
    if (!program.empty() && program[0] == 'm') return "mtools";
    return program;
}

ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    // Being set is enough, whatever the value.
    if (std::getenv("NUVRA_KEEP_SCRATCH") != nullptr) {
        std::cerr << "[scratch kept: " << path_ << "]\n";
        return;
    }
    // Takes the error instead of an exception, which must not leave a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void MakeFatImage(const std::string& path, std::uint32_t sectorCount, int fatBits, int sectorsPerCluster,
                  int rootEntries) {
    MakeZeroImage(path, sectorCount);
    // A fatal failure in a called function does not stop this one, so it is looked up before
    // mkfs.fat is run on the image.
    if (::testing::Test::HasFatalFailure()) return;
    const std::vector<std::string> argv = MkfsArgs(path, fatBits, sectorsPerCluster, rootEntries);
    const CommandResult result = Run(argv);
    if (result.exitCode != 0) Fatal("mkfs.fat failed: " + Describe(argv, result));
}

void MakeMkfsImage(const std::string& path, std::uint32_t sectorCount, const std::vector<std::string>& options) {
    MakeZeroImage(path, sectorCount);
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<std::string> argv = {"mkfs.fat", "--invariant", "-i", "12345678"};
    // The caller's options stand between the fixed ones and the path; the FAT type and cluster
    // size are left to them or to mkfs.fat.
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(path);
    const CommandResult result = Run(argv);
    if (result.exitCode != 0) Fatal("mkfs.fat failed: " + Describe(argv, result));
}

// Lays the volume out in a file of its own beside path, then copies it into a zeroed image at
// firstSector. No partition table is written: the sectors outside the volume stay zero.
void MakeFatImageAt(const std::string& path, std::uint32_t totalSectors, std::uint32_t firstSector,
                    std::uint32_t volumeSectors, int fatBits, int sectorsPerCluster, int rootEntries) {
    // Added in 64 bits, because a 32-bit sum could wrap and pass: 4294967295 + 2 would come out as
    // 1.
    if (static_cast<std::uint64_t>(firstSector) + volumeSectors > totalSectors)
        return Fatal("the volume does not fit in the image");
    const std::string volume = path + ".volume";
    MakeZeroImage(volume, volumeSectors);
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<std::string> argv = MkfsArgs(volume, fatBits, sectorsPerCluster, rootEntries);
    // -h records how many sectors lie before the volume. It goes in ahead of the last argument,
    // the path.
    argv.insert(argv.end() - 1, {"-h", std::to_string(firstSector)});
    const CommandResult result = Run(argv);
    if (result.exitCode != 0) {
        std::filesystem::remove(volume);
        return Fatal("mkfs.fat failed: " + Describe(argv, result));
    }
    const std::string bytes = ReadFile(volume);
    std::filesystem::remove(volume);
    MakeZeroImage(path, totalSectors);
    if (::testing::Test::HasFatalFailure()) return;
    // Opened for both reading and writing, since writing alone would truncate the file and lose
    // the zeros around the volume.
    std::fstream image(path, std::ios::binary | std::ios::in | std::ios::out);
    image.seekp(static_cast<std::streamoff>(firstSector) * 512);
    image.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    image.close();
    if (!image) Fatal("cannot write the volume into " + path);
}

// mtools takes "image@@offset" for a volume that starts at that byte: sector 63 of card.img is
// "card.img@@32256".
std::string ImageSpec(const std::string& image, std::uint64_t offset) {
    return offset == 0 ? image : image + "@@" + std::to_string(offset);
}

// Gives the byte where the first partition starts, or 0 for an image that is a bare volume. Both
// kinds can end their first sector in 55 AA, so a jump opcode (EB or E9) in byte 0 tells a boot
// sector from a partition table. An image that cannot be read leaves the zeros in sector and gives
// 0.
std::uint64_t VolumeOffset(const std::string& image) {
    std::ifstream in(image, std::ios::binary);
    std::string sector(512, '\0');
    in.read(sector.data(), 512);
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(sector[i]); };
    if (byte(510) != 0x55 || byte(511) != 0xAA || byte(0) == 0xEB || byte(0) == 0xE9) return 0;
    // The first partition entry's start sector, low byte first: 00 08 00 00 is sector 2048, so the
    // answer is 1048576. The top byte is made unsigned before its shift, as it could otherwise
    // reach the sign bit of an int.
    const std::uint32_t lba =
        byte(454) | byte(455) << 8 | byte(456) << 16 | static_cast<std::uint32_t>(byte(457)) << 24;
    return static_cast<std::uint64_t>(lba) * 512;
}

// Puts -i and the image right behind the command's name and hands the result back unjudged, for
// callers that expect a failure; Mtools adds the check.
CommandResult MtoolsRaw(const std::string& image, const std::vector<std::string>& args, std::uint64_t offset) {
    if (args.empty()) return CommandResult{-1, "", "no mtools command"};
    std::vector<std::string> argv = {args[0], "-i", ImageSpec(image, offset)};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    return Run(argv);
}

// Any text on stderr counts as a failure, even with exit code 0. The failure is not fatal, so the
// output is returned and the test goes on.
std::string Mtools(const std::string& image, const std::vector<std::string>& args, std::uint64_t offset) {
    const CommandResult result = MtoolsRaw(image, args, offset);
    if (result.exitCode != 0 || !result.err.empty()) {
        std::vector<std::string> argv = args;
        if (!argv.empty()) argv.insert(argv.begin() + 1, {"-i", ImageSpec(image, offset)});
        ADD_FAILURE() << "mtools: " << Describe(argv, result);
    }
    return result.out;
}

std::vector<std::string> MdirAll(const std::string& image, std::uint64_t offset) {
    std::vector<std::string> paths;
    for (const std::string& line : NonBlankLines(Mtools(image, {"mdir", "-a", "-/", "-b", "::/"}, offset)))
        paths.push_back(line.rfind("::", 0) == 0 ? line.substr(2) : line);
    // Sorted so that a comparison does not depend on the order of the directory entries. The paths
    // have lost their "::" by now: "::/DIR/A.TXT" is "/DIR/A.TXT".
    std::sort(paths.begin(), paths.end());
    return paths;
}

void McopyTo(const std::string& image, const std::string& bytes, const std::string& imagePath, std::uint64_t offset) {
    // mcopy copies from a local file, so the bytes go through a scratch folder that lasts as long
    // as this call. -o and -D o settle name clashes by overwriting, without a question that would
    // hold up the run.
    ScratchDir local;
    const std::string source = local.File("source");
    WriteFile(source, bytes);
    Mtools(image, {"mcopy", "-o", "-D", "o", source, ImagePath(imagePath)}, offset);
}

std::string Mtype(const std::string& image, const std::string& imagePath, std::uint64_t offset) {
    return Mtools(image, {"mtype", ImagePath(imagePath)}, offset);
}

std::uint64_t MtoolsFreeBytes(const std::string& image, std::uint64_t offset) {
    // The last line but one: "   16 330 752 bytes free", digits grouped by spaces.
    std::stringstream lines(Mtools(image, {"mdir", "-a", "::/"}, offset));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("bytes free") == std::string::npos) continue;
        // Gathers the digits and passes over the spaces between groups: 16 grows to 16330, then to
        // 16330752.
        std::uint64_t value = 0;
        for (const char c : line.substr(0, line.find("bytes free")))
            if (c >= '0' && c <= '9') value = value * 10 + static_cast<std::uint64_t>(c - '0');
        return value;
    }
    ADD_FAILURE() << "mdir said nothing of free bytes";
    return 0;
}

void Mmd(const std::string& image, const std::string& imagePath, std::uint64_t offset) {
    Mtools(image, {"mmd", ImagePath(imagePath)}, offset);
}

void Mdel(const std::string& image, const std::string& imagePath, std::uint64_t offset) {
    Mtools(image, {"mdel", ImagePath(imagePath)}, offset);
}

// Gives what fsck.fat says besides its version and summary lines, so a volume it has no complaint
// about gives an empty string. -n keeps it from changing the image.
std::string FsckFindings(const std::string& image, std::uint64_t offset) {
    ScratchDir cut;
    std::string target = image;
    if (offset != 0) {
        // fsck.fat has no offset: check a copy of the partition.
        std::ifstream source(image, std::ios::binary);
        source.seekg(static_cast<std::streamoff>(offset));
        std::ostringstream bytes;
        bytes << source.rdbuf();
        if (!source) return "cannot read " + image + " from offset " + std::to_string(offset);
        target = cut.File("partition.img");
        WriteFile(target, bytes.str());
    }
    const CommandResult result = Run({"fsck.fat", "-n", target});
    std::vector<std::string> lines = NonBlankLines(result.out + "\n" + result.err);

    const auto version =
        std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("fsck.fat ", 0) == 0; });
    if (version != lines.end()) lines.erase(version);
    const std::regex summary(R"(\d+ files, \d+/\d+ clusters)");
    // The summary line begins with the path as the tool was given it, hence ToolPath. Only a line
    // that matches to its end, such as "card.img: 3 files, 5/100 clusters", is dropped; one with
    // more text stays as a finding.
    const std::string prefix = ToolPath(target) + ": ";
    const auto summaryLine = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind(prefix, 0) == 0 && std::regex_match(l.substr(prefix.size()), summary);
    });
    if (summaryLine != lines.end()) lines.erase(summaryLine);
    else lines.emplace_back("(no summary line)");

    std::string findings;
    for (const std::string& line : lines) findings += line + "\n";
    if (result.exitCode != 0) findings += "exit code " + std::to_string(result.exitCode) + "\n";
    return findings;
}

}  // namespace nuvra::test
