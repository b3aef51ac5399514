// The workloads of the targets that are no transfer: memory after browsing,
// listings, calls served from the window, and random reads among short files.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "bench_devices.h"
#include "workloads.h"

namespace bench {
namespace {

// Eight sectors of 512 bytes; every random read among the short files has this size.
constexpr std::uint32_t kReadBytes = 4096;

// The total includes the benchmark's own blocks, so only the difference between two calls says
// anything about the library.
long HeldBytes() { return static_cast<long>(::mallinfo2().uordblks); }

// Places of 4 KiB among count places, the same for every round.
std::vector<std::uint32_t> RandomPlaces(std::uint32_t count, std::uint32_t places) {
    std::vector<std::uint32_t> at(count);
    std::uint32_t x = 54321;
    for (auto& p : at) {
        // A linear congruential step, wrapping at 32 bits. Its lowest bits repeat after very few
        // steps (the last one merely alternates), so the low eight are dropped before the
        // remainder is taken. places must not be 0, and a place may come up more than once.
        x = x * 1103515245u + 12345u;
        p = (x >> 8) % places;
    }
    return at;
}

}  // namespace

// Takes three figures against two baselines: what the mounted card holds after the largest listed
// folder, what it holds after all the browsed ones, and what one open file adds.
BrowsedMemory MeasureBrowsedMemory(const std::string& image) {
    BrowsedMemory m;
    m.fatBytes = FatBytesOf(image);
    // The listing's records are the benchmark's own: had before.
    std::vector<DirListing> records(kBrowsedFiles + 16);
    // The baseline comes before the mount, so the device's own memory is part of both browsing
    // figures.
    const long before = HeldBytes();
    const Mounted card(image);
    const std::string largest = Numbered("L", kListedSizes[std::size(kListedSizes) - 1], "");
    card.Check(NUVRA_ChangeDir(card.Get(), largest.c_str()), "NUVRA_ChangeDir");
    EntryInfo info{};
    card.Check(NUVRA_GetAttribute(card.Get(), Numbered("F", 65000, ".BIN").c_str(), &info), "NUVRA_GetAttribute");
    card.Check(NUVRA_ChangeDir(card.Get(), ".."), "NUVRA_ChangeDir ..");
    m.afterLargest = HeldBytes() - before;

    for (std::uint32_t d = 0; d < kBrowsedDirs; ++d) {
        card.Check(NUVRA_ChangeDir(card.Get(), Numbered("B", d, "").c_str()), "NUVRA_ChangeDir");
        // Room in records on the way in, the number listed on the way out; it is therefore set
        // again for each folder.
        auto count = static_cast<std::uint32_t>(records.size());
        card.Check(NUVRA_ListDir(card.Get(), records.data(), &count), "NUVRA_ListDir");
        card.Check(NUVRA_GetAttribute(card.Get(), Numbered("F", 8999, ".BIN").c_str(), &info), "NUVRA_GetAttribute");
        card.Check(NUVRA_ChangeDir(card.Get(), ".."), "NUVRA_ChangeDir ..");
    }
    m.afterBrowsing = HeldBytes() - before;

    // A new baseline with the card still mounted, so that the next figure leaves out what browsing
    // kept.
    const long closed = HeldBytes();
    NUVRA_FILE f = card.Open("IDLE.BIN", NUVRA_MODE_READ);
    std::uint8_t ten[10];
    // Read before measuring, so that memory first taken by a read counts towards the open file.
    card.Read(f, ten, sizeof ten);
    m.openFile = HeldBytes() - closed;
    card.Close(f);
    return m;
}

// Times the same folders through both interfaces. The inner scope closes the card before the image
// is mounted again for the second pass.
Listing ListDirectories(const std::string& image) {
    Listing listing;
    std::vector<DirListing> records(kMaxListed);
    {
        const Mounted card(image);
        for (std::size_t k = 0; k < std::size(kListedSizes); ++k) {
            const std::uint32_t files = kListedSizes[k];
            card.Check(NUVRA_ChangeDir(card.Get(), Numbered("L", files, "").c_str()), "NUVRA_ChangeDir");
            // Small listings are repeated so that each sample lasts long enough to time.
            const std::uint32_t times = std::max<std::uint32_t>(1, 100000 / files);
            std::uint32_t count = 0;
            // With no device name, Timed leaves the request counters alone; only the seconds are
            // used here.
            const Sample s = Timed({}, [&] {
                for (std::uint32_t t = 0; t < times; ++t) {
                    count = static_cast<std::uint32_t>(records.size());
                    card.Check(NUVRA_ListDir(card.Get(), records.data(), &count), "NUVRA_ListDir");
                }
            });
            // Each repeat overwrites count, so this checks the last listing, outside the timed
            // part.
            if (count != files) Fail("NUVRA_ListDir listed " + std::to_string(count) + " of " + std::to_string(files));
            // Divided by repeats and then by entries: a folder of 1000 files is listed 100 times,
            // so the time is shared among 100000 entries.
            listing.secondsPerEntry[k] = s.seconds / times / files;
            card.Check(NUVRA_ChangeDir(card.Get(), ".."), "NUVRA_ChangeDir ..");
        }
    }
    const FsMounted volume(image);
    for (std::size_t k = 0; k < std::size(kListedSizes); ++k) {
        const std::uint32_t files = kListedSizes[k];
        const std::string path = "/" + Numbered("L", files, "");
        // The division gives 0 for a folder of more than 100000 files, which is raised to one
        // pass.
        const std::uint32_t times = std::max<std::uint32_t>(1, 100000 / files);
        std::uint32_t count = 0;
        const Sample s = Timed({}, [&] {
            for (std::uint32_t t = 0; t < times; ++t) {
                nuvra_dir* dir = nullptr;
                FsMounted::Check(nuvra_opendir(volume.Get(), path.c_str(), &dir), "nuvra_opendir " + path);
                nuvra_entry entry{};
                int found = 0;
                count = 0;
                for (;;) {
                    FsMounted::Check(nuvra_readdir(dir, &entry, &found), "nuvra_readdir");
                    // The end of the folder is a successful call with found at 0, not an error
                    // code.
                    if (found == 0) break;
                    ++count;
                }
                FsMounted::Check(nuvra_closedir(dir), "nuvra_closedir");
            }
        });
        if (count != files) Fail("nuvra_readdir gave " + std::to_string(count) + " of " + std::to_string(files));
        listing.readdirPerEntry[k] = s.seconds / times / files;
    }
    return listing;
}

// The first read is made before timing starts, so the sample holds only the seeks and reads that
// follow it, with the requests they cause on the image.
Sample WindowCalls(const std::string& image, const std::vector<std::uint8_t>& data) {
    constexpr std::uint32_t kWindow = 128u << 10;
    const Mounted card(image);
    card.PutFile("WINDOW.BIN", data.data(), kShortFileBytes, kWindow);
    NUVRA_FILE f = card.Open("WINDOW.BIN", NUVRA_MODE_READ);
    std::uint8_t back[kSectorBytes];
    card.Read(f, back, sizeof back);  // from the start, as a sequence: the whole window comes in
    const Sample s = Timed(image, [&] {
        for (std::uint32_t i = 0; i < kWindowCalls; ++i) {
            // Steps of 4099 bytes keep most reads off sector boundaries. The remainder keeps each
            // one inside the window: the highest start is 130559, and 130559 + 512 = 131071 is
            // still below 131072. Call 32 wraps round: 131168 - 130560 = 608.
            const std::uint32_t at = (i * 4099u) % (kWindow - kSectorBytes);
            std::uint32_t position = 0;
            card.Check(NUVRA_Seek(card.Get(), f, static_cast<std::int32_t>(at), NUVRA_SEEK_SET, &position),
                       "NUVRA_Seek");
            card.Read(f, back, sizeof back);
        }
    });
    card.Close(f);
    // Every call reuses back, so only the last one's bytes are left to compare; its place is
    // worked out again by the same formula.
    const std::uint32_t last = ((kWindowCalls - 1) * 4099u) % (kWindow - kSectorBytes);
    if (std::memcmp(back, data.data() + last, sizeof back) != 0) Fail("a read inside the window differs");
    return s;
}

// Runs one list of places three ways: through the library, the block library, and pread on the
// image file.
ShortFileReads ShortFileRandomReads(const std::string& image, const std::vector<std::uint8_t>& data) {
    constexpr std::uint32_t kPerFile = kShortFileBytes / kReadBytes;
    const std::vector<std::uint32_t> places = RandomPlaces(kRandomReads, kShortFiles * kPerFile);
    std::uint8_t* back = ReadBack(std::size_t{kRandomReads} * kReadBytes);
    ShortFileReads r;
    {
        const Mounted card(image);
        std::vector<NUVRA_FILE> files;
        for (std::uint32_t i = 0; i < kShortFiles; ++i) {
            const std::string name = Numbered("S", i, ".BIN");
            card.PutFile(name, data.data() + std::size_t{i} * kShortFileBytes, kShortFileBytes, 128u << 10);
            files.push_back(card.Open(name, NUVRA_MODE_READ));
        }
        r.library = Timed(image, [&] {
            for (std::uint32_t k = 0; k < kRandomReads; ++k) {
                std::uint32_t position = 0;
                // A place numbers the 4 KiB pieces of all the files in a row. If kPerFile were 16,
                // place 35 would be file 2, offset 3 * 4096 = 12288.
                const NUVRA_FILE f = files[places[k] / kPerFile];
                card.Check(NUVRA_Seek(card.Get(), f, static_cast<std::int32_t>(places[k] % kPerFile * kReadBytes),
                                      NUVRA_SEEK_SET, &position),
                           "NUVRA_Seek");
                card.Read(f, back + std::size_t{k} * kReadBytes, kReadBytes);
            }
        });
        for (NUVRA_FILE f : files) card.Close(f);
    }
    // Compared before the raw and pread runs, which reuse the same buffer.
    for (std::uint32_t k = 0; k < kRandomReads; ++k) {
        if (std::memcmp(back + std::size_t{k} * kReadBytes, data.data() + std::size_t{places[k]} * kReadBytes,
                        kReadBytes) != 0)
            Fail("a random read among short files differs");
    }
    std::uint32_t first = 0;
    {
        const RawDevice raw(image);
        // Kept outside the scope because the pread run starts from the same sector.
        first = raw.FirstDataSector();
        constexpr std::uint32_t kSectors = kReadBytes / kSectorBytes;
        r.raw = Timed(image, [&] {
            for (std::uint32_t k = 0; k < kRandomReads; ++k)
                raw.Read(back + std::size_t{k} * kReadBytes, first + places[k] * kSectors, kSectors);
        });
    }
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail("cannot open " + image);
    r.pread = Timed({}, [&] {
        for (std::uint32_t k = 0; k < kRandomReads; ++k) {
            // Worked out in 64 bits, as a byte offset can pass 4 GiB. It names the same bytes as
            // the raw run: one place is eight sectors.
            const auto offset =
                static_cast<off_t>((std::uint64_t{first} * kSectorBytes) + std::uint64_t{places[k]} * kReadBytes);
            if (::pread(fd, back + std::size_t{k} * kReadBytes, kReadBytes, offset) != kReadBytes) Fail("pread");
        }
    });
    ::close(fd);
    return r;
}

}  // namespace bench
