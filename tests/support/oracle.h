#pragma once
// The independent oracles of the tests: mkfs.fat, mtools and fsck.fat
// (dosfstools 4.2), run on image files in a scratch folder.
//
// A test that needs a tool it cannot find calls NUVRA_REQUIRE_TOOL first,
// which skips it and says how to install the tool.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuvra::test {

struct CommandResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs argv (no shell: every argument is passed as it is) with the mtools
// environment (MTOOLS_SKIP_CHECK=1, MTOOLSRC=/dev/null, LC_ALL=C.UTF-8);
// stdin is the given text.
// Stdout and stderr are read as they come (no deadlock on long output) and
// kept byte for byte, NULs too.  A program that cannot be found gives 127, one
// killed by a signal 128 + the signal, one hung for 300 s is killed (-1).
// Inside a TEST body an unqualified Run names testing::Test::Run: call
// RunTool (or ::nuvra::test::Run) there.
CommandResult Run(const std::vector<std::string>& argv, const std::string& stdinText = "");
inline CommandResult RunTool(const std::vector<std::string>& argv, const std::string& stdinText = "") {
    return Run(argv, stdinText);
}

// True when the program is on PATH; a dosfstools program (mkfs.fat,
// fsck.fat) also in /usr/local/sbin, /usr/sbin or /sbin, where it lives
// even when PATH lacks them.
bool HaveTool(const std::string& program);
// The Debian package that brings a program (mtools, dosfstools).
std::string PackageOf(const std::string& program);
// A local path as the tools name it in what they print: the path itself,
// or under Wine the Linux path of the Windows one.
std::string ToolPath(const std::string& path);

#define NUVRA_REQUIRE_TOOL(program)                                                   \
    do {                                                                              \
        if (!::nuvra::test::HaveTool(program))                                        \
            GTEST_SKIP() << (program) << " not found; install with: apt-get install " \
                         << ::nuvra::test::PackageOf(program);                        \
    } while (0)

// A fresh private scratch folder for one test (removed by the destructor).
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    [[nodiscard]] const std::string& Path() const { return path_; }
    [[nodiscard]] std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The helpers that build images record a fatal failure when they cannot, so
// a caller may wrap them in ASSERT_NO_FATAL_FAILURE; the mtools helpers record
// a non-fatal one, so that a test goes on to its other checks.

// Makes (or remakes) an image file of sectorCount zero sectors.
void MakeZeroImage(const std::string& path, std::uint32_t sectorCount);
// mkfs.fat on a new image of sectorCount sectors: boot sector at sector 0,
// one reserved sector (-R 1), fatBits 12 or 16, the given sectors per cluster
// (0 = mkfs.fat's choice) and root entries (0 = its choice).  Fails the test
// when mkfs.fat fails.  Two FATs, no alignment padding (-a), and constant
// serial number and times (--invariant), so that the same call gives the same
// bytes.  mkfs.fat counts in KiB: of an odd sectorCount, the last sector lies
// outside the volume.  mkfs.fat refuses FAT16 with its own cluster size on
// small images: pass a sectorsPerCluster there.
void MakeFatImage(const std::string& path, std::uint32_t sectorCount, int fatBits, int sectorsPerCluster = 0,
                  int rootEntries = 0);
// mkfs.fat as a user runs it: a new image of sectorCount sectors, then
// mkfs.fat with exactly the given options (none = every choice its own: it
// aligns the data area, so the card gets 4 or 32 reserved sectors) and a
// constant serial number and times.
void MakeMkfsImage(const std::string& path, std::uint32_t sectorCount, const std::vector<std::string>& options);
// The same volume of volumeSectors sectors laid at firstSector of a zero
// image of totalSectors sectors (hidden sectors = firstSector in its boot
// sector), as on a partitioned card; reach it with offset firstSector * 512.
// No partition table is written.
void MakeFatImageAt(const std::string& path, std::uint32_t totalSectors, std::uint32_t firstSector,
                    std::uint32_t volumeSectors, int fatBits, int sectorsPerCluster = 0, int rootEntries = 0);

// mtools on an image (offset = byte offset of the boot sector, for a
// partition).  Each expects exit 0 and an empty stderr unless told otherwise,
// failing the test otherwise, and gives stdout.
// args[0] is the command ("mdir"); "-i IMAGE@@OFFSET" goes right after it.
std::string Mtools(const std::string& image, const std::vector<std::string>& args, std::uint64_t offset = 0);
// The same without any check, for a test that expects mtools to refuse.
CommandResult MtoolsRaw(const std::string& image, const std::vector<std::string>& args, std::uint64_t offset = 0);
// The image as mtools' -i takes it: "image", or "image@@OFFSET" for a
// partition.
std::string ImageSpec(const std::string& image, std::uint64_t offset = 0);
// The byte offset of the volume on an image: its first partition's when
// sector 0 is a partition table and no boot sector, else 0.
std::uint64_t VolumeOffset(const std::string& image);
// The image paths below may be given as "::/DIR/NAME" or "/DIR/NAME".
// Every path on the volume, long names where there are any, from
// mdir -a -/ -b, sorted, without the "::"; a directory ends in '/'
// ("/DIR/", "/DIR/FILE.TXT").
std::vector<std::string> MdirAll(const std::string& image, std::uint64_t offset = 0);
// Copies a local file to the image path (mcopy -o -D o); creates a local file
// from bytes first.
void McopyTo(const std::string& image, const std::string& bytes, const std::string& imagePath,
             std::uint64_t offset = 0);
// mtype of a file on the image (binary: every byte, NULs too).  mtype stops
// at the end of the cluster chain whatever the size in the entry says.
std::string Mtype(const std::string& image, const std::string& imagePath, std::uint64_t offset = 0);
// The free bytes mdir reports for the root of the volume.
std::uint64_t MtoolsFreeBytes(const std::string& image, std::uint64_t offset = 0);
void Mmd(const std::string& image, const std::string& imagePath, std::uint64_t offset = 0);
void Mdel(const std::string& image, const std::string& imagePath, std::uint64_t offset = 0);

// fsck.fat -n on an image (or a partition cut out of it at offset).  Clean
// means exit 0 and exactly the version line and the summary line.  Gives the
// findings (empty = clean).
std::string FsckFindings(const std::string& image, std::uint64_t offset = 0);

// Random-looking but reproducible bytes.
std::string PatternBytes(std::size_t length, std::uint32_t seed);

}  // namespace nuvra::test
