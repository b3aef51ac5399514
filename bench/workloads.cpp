/*
 * Builds the benchmark's card images and runs the timed workloads on them: raw sector transfers,
 * the NUVRA_ calls, the nuvra_ calls and mtools commands. PrepareCards comes first, since it
 * formats the pristine image, derives the other cards and records the layouts and the partition
 * start in Cards. The transfer and small-file workloads share one shape: set up untimed, run each
 * phase inside Timed or as a process, then compare what was read with what was written once the
 * clock has stopped. They leave their changes in the image they are given, so a repeat needs a
 * fresh copy.
 */
#include "workloads.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "bench_devices.h"
#include "nuvra.h"
#include "nuvra_fs.h"

namespace bench {
namespace {

constexpr std::uint32_t kWindowCallBytes = 128u << 10;
// Four directories of 500 files with every second one deleted give 4 * 250 = 1,000 holes.
constexpr std::uint32_t kFragmentDirs = 4;
constexpr std::uint32_t kFragmentFilesPerDir = 500;
// The size of each file on the fragmented card. A file fills exactly one cluster only while the
// pristine card has 16 KiB clusters, so a change of that format has to be followed here.
constexpr std::uint32_t kClusterBytes = 16u << 10;

// Removing and recreating the file before it grows makes every byte read as zero, so nothing of an
// earlier run's volume survives. The size is computed in 64 bits, so a large sector count cannot
// wrap.
void MakeBlankImage(const std::string& path, std::uint32_t sectors = kCardSectors) {
    std::filesystem::remove(path);
    WriteWholeFile(path, {});
    std::filesystem::resize_file(path, std::uint64_t{sectors} * kSectorBytes);
}

// The bytes of a cluster of the card's volume, as its boot sector says.
std::uint32_t ClusterBytesOf(const std::string& image) {
    const std::vector<std::uint8_t> head = ReadWholeFile(image, 64u << 10);
    const std::size_t at = std::size_t{VolumeStart(head.data())} * kSectorBytes;
    // The whole boot sector must lie in the bytes read before its fields are used. With 512-byte
    // sectors a volume at sector 63 starts at byte 32,256 and fits; one at sector 128 starts at
    // 65,536 and does not.
    if (at + kSectorBytes > head.size()) Fail("no boot sector in the first 64 KiB of " + image);
    // A FAT boot sector keeps the bytes per sector at offset 11 and the sectors per cluster at
    // offset 13: 512 * 32 gives 16,384.
    return Le16(head.data() + at + 11) * std::uint32_t{head[at + 13]};
}

// A card mkfs.fat lays out on a blank image of that many sectors, with options (none: its own defaults).
Layout MkfsLayout(const Cards& cards, const std::string& name, const std::string& file, std::uint32_t sectors,
                  const std::vector<std::string>& options, std::uint32_t sequentialBytes) {
    // The cluster size stays 0 until mkfs.fat has run, because it is read back from the finished
    // boot sector rather than worked out from the options.
    Layout layout{name, cards.Work(file), 0, sequentialBytes};
    MakeBlankImage(layout.image, sectors);
    std::vector<std::string> argv = {"mkfs.fat"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(layout.image);
    (void)RunProcess(argv, cards.Work("mkfs.err"));
    layout.clusterBytes = ClusterBytesOf(layout.image);
    return layout;
}

// The listing card: a directory of each size of kListedSizes, kBrowsedDirs
// of kBrowsedFiles, and a file in the root.
void FillListingCard(const std::string& image) {
    const Mounted card(image);
    // Goes into the new directory, creates its files without writing any data, and steps back out.
    // Without the last step the next directory would be nested in this one and IDLE.BIN would not
    // land in the root.
    const auto fill = [&](const std::string& dir, std::uint32_t files) {
        card.Check(NUVRA_CreateDir(card.Get(), dir.c_str()), "NUVRA_CreateDir " + dir);
        card.Check(NUVRA_ChangeDir(card.Get(), dir.c_str()), "NUVRA_ChangeDir " + dir);
        for (std::uint32_t i = 0; i < files; ++i) {
            const std::string name = Numbered("F", i, ".BIN");
            card.Check(NUVRA_Create(card.Get(), name.c_str(), nullptr), "NUVRA_Create " + name);
        }
        card.Check(NUVRA_ChangeDir(card.Get(), ".."), "NUVRA_ChangeDir ..");
    };
    // The directory's name is built from its file count, so the listed sizes have to differ from
    // one another.
    for (const std::uint32_t files : kListedSizes) fill(Numbered("L", files, ""), files);
    for (std::uint32_t d = 0; d < kBrowsedDirs; ++d) fill(Numbered("B", d, ""), kBrowsedFiles);
    const std::vector<std::uint8_t> data = Pattern(256u << 10, 5);
    card.PutFile("IDLE.BIN", data.data(), data.size(), kWindowCallBytes);
}

}  // namespace

// Expects the paths of the pristine and fragmented images to be set already; the listing path, the
// layouts and the partition start are filled in here. The pristine card is formatted first because
// the listing and fragmented cards are copies of it.
void PrepareCards(Cards& cards) {
    MakeBlankImage(cards.pristine);
    if (NUVRA_Format(cards.pristine.c_str(), 0) != 1) Fail("NUVRA_Format", NUVRA_GetError());
    const std::vector<std::uint8_t> head = ReadWholeFile(cards.pristine, kSectorBytes);
    cards.partitionStart = VolumeStart(head.data());

    // This layout names the pristine image itself, not a copy. A workload that writes to it
    // directly would spoil the starting point of everything copied from it later.
    cards.layouts.push_back(
        {"our template A, 128 MB", cards.pristine, ClusterBytesOf(cards.pristine), kSequentialBytes});
    cards.layouts.push_back(
        MkfsLayout(cards, "mkfs.fat defaults, 128 MB", "mkfs-default.img", kCardSectors, {}, kSequentialBytes));
    cards.layouts.push_back(
        MkfsLayout(cards, "mkfs.fat -s 8, 128 MB", "mkfs-s8.img", kCardSectors, {"-s", "8"}, kSequentialBytes));
    // FAT16 can number fewer than 65,525 clusters, so with one sector per cluster the volume
    // cannot grow much past 32 MB. That is why this card has a sector count of its own.
    cards.layouts.push_back(MkfsLayout(cards, "mkfs.fat -F 16 -s 1, 32 MB", "mkfs-s1.img", kSmallClusterCardSectors,
                                       {"-F", "16", "-s", "1"}, kSmallCallBytes));
    cards.listing = cards.Work("listing.img");
    CopyWholeFile(cards.pristine, cards.listing);
    FillListingCard(cards.listing);

    // Four directories of one-cluster files, every other one deleted: the
    // free space below the end of the files is 1,000 holes of one cluster.
    CopyWholeFile(cards.pristine, cards.fragmented);
    const Mounted card(cards.fragmented);
    const std::vector<std::uint8_t> data = Pattern(kClusterBytes, 7);
    for (std::uint32_t d = 0; d < kFragmentDirs; ++d) {
        const std::string dir = Numbered("D", d, "");
        card.Check(NUVRA_CreateDir(card.Get(), dir.c_str()), "NUVRA_CreateDir");
        card.Check(NUVRA_ChangeDir(card.Get(), dir.c_str()), "NUVRA_ChangeDir");
        // All files of the directory are written before any is deleted. If file 1 were deleted
        // before file 2 was written, file 2 could take the freed cluster and close the hole.
        for (std::uint32_t i = 0; i < kFragmentFilesPerDir; ++i)
            card.PutFile(Numbered("F", i, ".BIN"), data.data(), data.size(), kClusterBytes);
        // Deletes files 1, 3, up to 499 and keeps 0, 2, up to 498, so a kept file stands between
        // one deleted file and the next.
        for (std::uint32_t i = 1; i < kFragmentFilesPerDir; i += 2)
            card.Check(NUVRA_Delete(card.Get(), Numbered("F", i, ".BIN").c_str()), "NUVRA_Delete");
        card.Check(NUVRA_ChangeDir(card.Get(), ".."), "NUVRA_ChangeDir ..");
    }
}

// The yardstick for the library: the same bytes in the same call size, with no file system
// between. It writes straight over the data area from its first sector, so files already in the
// image are lost. callBytes must be a multiple of the sector size and must divide data.size(),
// since a remainder would not be transferred but would still be compared.
Transfer RawTransfer(const std::string& image, const std::vector<std::uint8_t>& data, std::uint32_t callBytes) {
    const RawDevice raw(image);
    const std::uint32_t first = raw.FirstDataSector();
    const std::uint32_t callSectors = callBytes / kSectorBytes;
    const auto calls = static_cast<std::uint32_t>(data.size() / callBytes);
    // The buffer is obtained before the clock starts, so its cost stays out of the read time.
    std::uint8_t* back = ReadBack(data.size());
    Transfer t;
    t.write = Timed(image, [&] {
        for (std::uint32_t i = 0; i < calls; ++i)
            raw.Write(data.data() + std::size_t{i} * callBytes, first + i * callSectors, callSectors);
    });
    // There is no file to open or close here, so the write calls are the whole write phase. The
    // two file workloads take this snapshot before their close instead.
    t.writeCalls = t.write.counters;
    t.read = Timed(image, [&] {
        for (std::uint32_t i = 0; i < calls; ++i)
            raw.Read(back + std::size_t{i} * callBytes, first + i * callSectors, callSectors);
    });
    if (!Same(back, data)) Fail("raw read-back differs");
    return t;
}

// Creates the file untimed, then times open, write and close as one phase and open, read and close
// as the next. The division of data into calls follows the same rule as in RawTransfer.
Transfer LibraryTransfer(const std::string& image, const std::string& fileName, const std::vector<std::uint8_t>& data,
                         std::uint32_t callBytes) {
    const Mounted card(image);
    card.Check(NUVRA_Create(card.Get(), fileName.c_str(), nullptr), "NUVRA_Create");
    const auto calls = static_cast<std::uint32_t>(data.size() / callBytes);
    std::uint8_t* back = ReadBack(data.size());
    Transfer t;
    t.write = Timed(image, [&] {
        NUVRA_FILE f = card.Open(fileName, NUVRA_MODE_WRITE);
        for (std::uint32_t i = 0; i < calls; ++i) card.Write(f, data.data() + std::size_t{i} * callBytes, callBytes);
        (void)CVNT_GetCounters(image.c_str(), &t.writeCalls);
        // The close belongs to the timed phase, so anything it still writes counts in the write
        // figure. The counters were copied just before it, which lets writeCalls show the phase
        // without the close.
        card.Close(f);
    });
    t.read = Timed(image, [&] {
        NUVRA_FILE f = card.Open(fileName, NUVRA_MODE_READ);
        for (std::uint32_t i = 0; i < calls; ++i) card.Read(f, back + std::size_t{i} * callBytes, callBytes);
        card.Close(f);
    });
    if (!Same(back, data)) Fail("library read-back differs");
    return t;
}

Transfer FsTransfer(const std::string& image, const std::string& path, const std::vector<std::uint8_t>& data,
                    std::uint32_t callBytes) {
    const FsMounted card(image);
    // Makes an empty file and closes it at once, so the timed open below finds an existing file,
    // just as in LibraryTransfer, and the two interfaces are timed over the same steps.
    FsMounted::Close(card.Open(path, NUVRA_O_WRITE | NUVRA_O_CREATE | NUVRA_O_EXCLUSIVE));
    const auto calls = static_cast<std::uint32_t>(data.size() / callBytes);
    std::uint8_t* back = ReadBack(data.size());
    Transfer t;
    t.write = Timed(image, [&] {
        nuvra_file* f = card.Open(path, NUVRA_O_WRITE);
        for (std::uint32_t i = 0; i < calls; ++i)
            FsMounted::Write(f, data.data() + std::size_t{i} * callBytes, callBytes);
        (void)CVNT_GetCounters(image.c_str(), &t.writeCalls);
        FsMounted::Close(f);
    });
    t.read = Timed(image, [&] {
        nuvra_file* f = card.Open(path, NUVRA_O_READ);
        for (std::uint32_t i = 0; i < calls; ++i) FsMounted::Read(f, back + std::size_t{i} * callBytes, callBytes);
        FsMounted::Close(f);
    });
    if (!Same(back, data)) Fail("nuvra_fs.h read-back differs");
    return t;
}

// data must hold kSmallFiles * kSmallFileBytes bytes: file i is written from offset i *
// kSmallFileBytes and read back to the same offset, so one comparison covers all files.
SmallFiles FsSmallFiles(const std::string& image, const std::vector<std::uint8_t>& data) {
    const FsMounted card(image);
    FsMounted::Check(nuvra_mkdir(card.Get(), "/SUB"), "nuvra_mkdir");
    std::vector<std::string> paths;
    // The paths are built beforehand so that string work does not count as file system time.
    for (std::uint32_t i = 0; i < kSmallFiles; ++i) paths.push_back("/SUB/" + Numbered("F", i, ".BIN"));
    std::uint8_t* back = ReadBack(data.size());
    SmallFiles s;
    // Unlike the big transfers, creating the file is part of what is timed.
    s.create = Timed(image, [&] {
        for (std::uint32_t i = 0; i < kSmallFiles; ++i) {
            nuvra_file* f = card.Open(paths[i], NUVRA_O_WRITE | NUVRA_O_CREATE | NUVRA_O_EXCLUSIVE);
            FsMounted::Write(f, data.data() + std::size_t{i} * kSmallFileBytes, kSmallFileBytes);
            FsMounted::Close(f);
            // Copies the counters once the first file is closed, so the cost of starting in an
            // empty directory can be told apart from that of the later files.
            if (i == 0) (void)CVNT_GetCounters(image.c_str(), &s.firstFile);
        }
    });
    s.read = Timed(image, [&] {
        for (std::uint32_t i = 0; i < kSmallFiles; ++i) {
            nuvra_file* f = card.Open(paths[i], NUVRA_O_READ);
            FsMounted::Read(f, back + std::size_t{i} * kSmallFileBytes, kSmallFileBytes);
            FsMounted::Close(f);
        }
    });
    s.remove = Timed(image, [&] {
        for (const std::string& path : paths) FsMounted::Check(nuvra_unlink(card.Get(), path.c_str()), "nuvra_unlink");
    });
    // The files are gone from the card by now; the comparison uses the bytes kept in memory by the
    // read phase.
    if (!Same(back, data)) Fail("nuvra_fs.h small files read back differ");
    return s;
}

SmallFiles LibrarySmallFiles(const std::string& image, const std::vector<std::uint8_t>& data) {
    const Mounted card(image);
    card.Check(NUVRA_CreateDir(card.Get(), "SUB"), "NUVRA_CreateDir");
    // SUB stays the current directory through all three phases, so the files are named without a
    // path, while FsSmallFiles passes the full path each time.
    card.Check(NUVRA_ChangeDir(card.Get(), "SUB"), "NUVRA_ChangeDir");
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < kSmallFiles; ++i) names.push_back(Numbered("F", i, ".BIN"));
    std::uint8_t* back = ReadBack(data.size());
    SmallFiles s;
    s.create = Timed(image, [&] {
        for (std::uint32_t i = 0; i < kSmallFiles; ++i) {
            card.PutFile(names[i], data.data() + std::size_t{i} * kSmallFileBytes, kSmallFileBytes, kSmallFileBytes);
            if (i == 0) (void)CVNT_GetCounters(image.c_str(), &s.firstFile);
        }
    });
    s.read = Timed(image, [&] {
        for (std::uint32_t i = 0; i < kSmallFiles; ++i) {
            NUVRA_FILE f = card.Open(names[i], NUVRA_MODE_READ);
            card.Read(f, back + std::size_t{i} * kSmallFileBytes, kSmallFileBytes);
            card.Close(f);
        }
    });
    s.remove = Timed(image, [&] {
        for (const std::string& name : names) card.Check(NUVRA_Delete(card.Get(), name.c_str()), "NUVRA_Delete");
    });
    if (!Same(back, data)) Fail("small files read back differ");
    return s;
}

// Reads the same places three ways: through the library, raw at the size asked for, and raw as the
// whole window around each place. data must hold at least kSequentialBytes.
RandomReads RandomReadRound(const std::string& image, const std::vector<std::uint8_t>& data) {
    constexpr std::uint32_t kPlaces = kSequentialBytes / kRandomReadBytes;
    std::vector<std::uint32_t> places(kRandomReads);
    // The fixed start value gives the same places in every round, so rounds can be compared. The
    // same place may come up more than once.
    std::uint32_t x = 12345;
    for (auto& p : places) {
        // The product wraps modulo 2^32, which is well defined for unsigned numbers: the first x
        // is 3,554,416,254. The low bits of such a generator repeat after short periods, so eight
        // are shifted out, leaving 13,884,438 before the remainder is taken.
        x = x * 1103515245u + 12345u;
        p = (x >> 8) % kPlaces;
    }
    std::uint8_t* back = ReadBack(std::size_t{kRandomReads} * kRandomReadBytes);
    RandomReads r;
    {
        // The inner block ends the mount before the raw device opens the same image. The file is
        // written, opened and closed outside Timed, so only the seeks and reads count.
        const Mounted card(image);
        card.PutFile("RANDOM.BIN", data.data(), kSequentialBytes, kWindowCallBytes);
        NUVRA_FILE f = card.Open("RANDOM.BIN", NUVRA_MODE_READ);
        r.library = Timed(image, [&] {
            for (std::uint32_t k = 0; k < kRandomReads; ++k) {
                std::uint32_t position = 0;
                // The offset is signed 32 bits, so kSequentialBytes must not go beyond 2 GiB.
                card.Check(NUVRA_Seek(card.Get(), f, static_cast<std::int32_t>(places[k] * kRandomReadBytes),
                                      NUVRA_SEEK_SET, &position),
                           "NUVRA_Seek");
                card.Read(f, back + std::size_t{k} * kRandomReadBytes, kRandomReadBytes);
            }
        });
        card.Close(f);
    }
    // Has to come before the raw reads, which reuse the same buffer.
    for (std::uint32_t k = 0; k < kRandomReads; ++k) {
        if (std::memcmp(back + std::size_t{k} * kRandomReadBytes,
                        data.data() + std::size_t{places[k]} * kRandomReadBytes, kRandomReadBytes) != 0)
            Fail("random read differs");
    }
    const RawDevice raw(image);
    const std::uint32_t first = raw.FirstDataSector();
    constexpr std::uint32_t kSectors = kRandomReadBytes / kSectorBytes;
    // Counts the places from the first data sector, not from where the file lies, so the bytes are
    // not compared with data; only the access pattern is the same.
    r.raw = Timed(image, [&] {
        for (std::uint32_t k = 0; k < kRandomReads; ++k)
            raw.Read(back + std::size_t{k} * kRandomReadBytes, first + places[k] * kSectors, kSectors);
    });
    constexpr std::uint32_t kWindowSectors = kWindowCallBytes / kSectorBytes;
    std::vector<std::uint8_t> window(kWindowCallBytes);
    r.rawWindow = Timed(image, [&] {
        // The integer division rounds down to the start of a window. With 512-byte sectors a
        // window is 256 sectors, so a place at sector 700 gives 700 / 256 * 256 = 512, and sectors
        // 512 to 767 are read.
        for (std::uint32_t k = 0; k < kRandomReads; ++k)
            raw.Read(window.data(), first + places[k] * kSectors / kWindowSectors * kWindowSectors, kWindowSectors);
    });
    return r;
}

// Opens the device anew in each pass, so the free-space query is always the first call after a
// mount and cannot profit from an answer the device kept from an earlier one. Each figure is a
// median, so a single slow pass does not shift it much.
MountFree MountAndFree(const std::string& image) {
    constexpr int kTimes = 15;
    std::vector<double> mounts, frees;
    for (int i = 0; i < kTimes; ++i) {
        NUVRA_DEVICE device = nullptr;
        mounts.push_back(Timed({}, [&] { device = NUVRA_OpenDev(image.c_str()); }).seconds);
        if (device == nullptr) Fail("NUVRA_OpenDev", NUVRA_GetError());
        MediaAttributes media{};
        frees.push_back(Timed({}, [&] {
                            if (NUVRA_GetMeidaAttribute(device, &media) != 1)
                                Fail("NUVRA_GetMeidaAttribute", NUVRA_GetError());
                        }).seconds);
        if (NUVRA_CloseDev(device) != 1) Fail("NUVRA_CloseDev", NUVRA_GetError());
    }
    return {Median(mounts), Median(frees)};
}

// Takes the heap bytes in use before the mount, after it and after a file has been written and
// closed. Both results are measured from the same start, so idleFile includes what the mount
// holds.
Memory MeasureMemory(const std::string& image) {
    Memory m;
    m.fatBytes = FatBytesOf(image);

    // Signed, so that a difference of two readings can fall below zero without wrapping.
    const auto held = [] { return static_cast<long>(::mallinfo2().uordblks); };
    // The file's bytes are the benchmark's own, not the card's: had before.
    const std::vector<std::uint8_t> data = Pattern(256u << 10, 3);
    const long before = held();
    // Whatever is allocated after the first reading is charged to the card, so new helper buffers
    // belong above that reading.
    const Mounted card(image);
    m.mounted = held() - before;
    card.PutFile("IDLE.BIN", data.data(), data.size(), kWindowCallBytes);
    m.idleFile = held() - before;
    return m;
}

// Compares two ways to lengthen a file with zeros: setting a larger size, and appending the zeros
// with a write. Both sets start with the same 100 bytes and end at the same length.
SizeGrowth GrowBySize(const std::string& image) {
    const Mounted card(image);
    const std::vector<std::uint8_t> head = Pattern(100, 9);
    const std::vector<std::uint8_t> zeros(kSizeGrowBytes, 0);
    std::vector<std::string> set, written;
    for (std::uint32_t i = 0; i < kSizeGrownFiles; ++i) {
        set.push_back(Numbered("S", i, ".BIN"));
        written.push_back(Numbered("W", i, ".BIN"));
        // The two sets are created in turn, S then W, so neither gets a stretch of the card to
        // itself.
        card.PutFile(set.back(), head.data(), head.size(), kWindowCallBytes);
        card.PutFile(written.back(), head.data(), head.size(), kWindowCallBytes);
    }
    EntryInfo info{};
    card.Check(NUVRA_GetAttribute(card.Get(), set[0].c_str(), &info), "NUVRA_GetAttribute");
    // One record, taken from the first file, serves the whole set with only its size changed; this
    // relies on the files having been made alike. The new size is the total, 100 + kSizeGrowBytes,
    // not the increase.
    info.size = static_cast<std::uint32_t>(head.size()) + kSizeGrowBytes;
    SizeGrowth g;
    g.setSize = Timed(image, [&] {
        for (const std::string& name : set)
            card.Check(NUVRA_SetAttribute(card.Get(), name.c_str(), &info), "NUVRA_SetAttribute " + name);
    });
    g.written = Timed(image, [&] {
        for (const std::string& name : written) {
            NUVRA_FILE f = card.Open(name, NUVRA_MODE_WRITE);
            std::uint32_t position = 0;
            // Moves to the end so that the zeros follow the first 100 bytes instead of replacing
            // them.
            card.Check(NUVRA_Seek(card.Get(), f, 0, NUVRA_SEEK_END, &position), "NUVRA_Seek");
            card.Write(f, zeros.data(), kSizeGrowBytes);
            card.Close(f);
        }
    });
    // The grown bytes read as zeros.
    std::uint8_t* back = ReadBack(info.size);
    NUVRA_FILE f = card.Open(set.back(), NUVRA_MODE_READ);
    card.Read(f, back, info.size);
    card.Close(f);
    // Bytes 0 to 99 must still be the pattern and everything from byte 100 on must be zero. The
    // last file of the set stands for the others.
    if (std::memcmp(back, head.data(), head.size()) != 0 ||
        std::memcmp(back + head.size(), zeros.data(), kSizeGrowBytes) != 0)
        Fail("a file grown by its size does not read its bytes and then zeros");
    return g;
}

// Here a failed create is a result, not an error: the loop stops at the first one and returns how
// many files fitted. A return of kGrowFiles means the limit was reached without a failure.
std::uint32_t GrowDirectory(const std::string& image) {
    const Mounted card(image);
    card.Check(NUVRA_CreateDir(card.Get(), "GROW"), "NUVRA_CreateDir");
    card.Check(NUVRA_ChangeDir(card.Get(), "GROW"), "NUVRA_ChangeDir");
    std::uint32_t made = 0;
    while (made < kGrowFiles && NUVRA_Create(card.Get(), Numbered("G", made, ".BIN").c_str(), nullptr) == 1) ++made;
    return made;
}

MtoolsTimes MtoolsTransfer(const Cards& cards, const std::string& image, const std::string& source,
                           const std::string& target) {
    const std::string err = cards.Work("mtools.err");
    const std::string card = cards.ForMtools(image);
    // An old target is removed first, so a copy left by an earlier run cannot pass the comparison.
    std::filesystem::remove(target);
    MtoolsTimes t;
    // The overwrite options keep mcopy from stopping to ask when the name is already on the card,
    // which would hang or distort the timing.
    t.write = RunProcess({"mcopy", "-i", card, "-o", "-D", "o", source, "::/MTOOLS.BIN"}, err);
    t.read = RunProcess({"mcopy", "-i", card, "-o", "::/MTOOLS.BIN", target}, err);
    if (ReadWholeFile(target) != ReadWholeFile(source)) Fail("mtools read back differs");
    return t;
}

// sources must not be empty, since the last one is used for the check. All files go through one
// mcopy, so the start of a process is paid once per phase and not once per file.
MtoolsSmallTimes MtoolsSmallFiles(const Cards& cards, const std::string& image, const std::vector<std::string>& sources,
                                  const std::string& targetFolder) {
    const std::string err = cards.Work("mtools.err");
    const std::string card = cards.ForMtools(image);
    std::filesystem::remove_all(targetFolder);
    std::filesystem::create_directories(targetFolder);
    (void)RunProcess({"mmd", "-i", card, "::/SUB"}, err);
    // mcopy takes its last argument as the destination, so the card's folder is added after the
    // sources.
    std::vector<std::string> put = {"mcopy", "-i", card, "-o", "-D", "o"};
    put.insert(put.end(), sources.begin(), sources.end());
    put.emplace_back("::/SUB");
    MtoolsSmallTimes t;
    t.create = RunProcess(put, err);
    // mtools matches the pattern against the names on the card itself.
    t.read = RunProcess({"mcopy", "-i", card, "-o", "::/SUB/*", targetFolder}, err);
    t.remove = RunProcess({"mdel", "-i", card, "::/SUB/*"}, err);
    const std::string last = std::filesystem::path(sources.back()).filename().string();
    if (ReadWholeFile(targetFolder + "/" + last) != ReadWholeFile(sources.back())) Fail("mtools small file differs");
    return t;
}

// mtools has no mount that can be timed apart, so a whole mdir of the root stands in: it opens the
// volume, lists the root and reports the free space. The figure therefore includes starting a
// process, which MountAndFree does not have.
double MtoolsMountFree(const Cards& cards, const std::string& image) {
    return RunProcess({"mdir", "-i", cards.ForMtools(image), "::/"}, cards.Work("mtools.err"));
}

}  // namespace bench
