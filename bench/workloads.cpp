#include "workloads.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "nuvra.h"
#include "nuvra_fs.h"

namespace bench {
namespace {

constexpr std::uint32_t kSectorBytes = 512;
constexpr std::uint32_t kWindowCallBytes = 128u << 10;
constexpr std::uint32_t kFragmentDirs = 4;
constexpr std::uint32_t kFragmentFilesPerDir = 500;
constexpr std::uint32_t kClusterBytes = 16u << 10;

std::uint32_t Le16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const std::uint8_t* p) { return Le16(p) | (Le16(p + 2) << 16); }

std::string Numbered(const char* prefix, std::uint32_t n, const char* suffix) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%05u%s", prefix, n, suffix);
    return name;
}

// The device of an image, mounted; closed at the end of the scope.
class Mounted {
public:
    explicit Mounted(const std::string& image) : device_(NUVRA_OpenDev(image.c_str())) {
        if (device_ == nullptr) Fail("NUVRA_OpenDev " + image, NUVRA_GetError());
    }
    ~Mounted() {
        if (device_ != nullptr && NUVRA_CloseDev(device_) != 1) Fail("NUVRA_CloseDev", NUVRA_GetError());
    }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    [[nodiscard]] NUVRA_DEVICE Get() const { return device_; }

    void Check(int ok, const std::string& what) const {
        if (ok != 1) Fail(what, NUVRA_GetError());
    }
    [[nodiscard]] NUVRA_FILE Open(const std::string& name, std::uint32_t mode) const {
        NUVRA_FILE f = NUVRA_Open(device_, name.c_str(), mode);
        if (f == nullptr) Fail("NUVRA_Open " + name, NUVRA_GetError());
        return f;
    }
    void Write(NUVRA_FILE f, const std::uint8_t* bytes, std::uint32_t count) const {
        std::uint32_t done = 0;
        if (NUVRA_Write(device_, f, bytes, count, &done) != 1 || done != count) Fail("NUVRA_Write", NUVRA_GetError());
    }
    void Read(NUVRA_FILE f, std::uint8_t* bytes, std::uint32_t count) const {
        std::uint32_t done = 0;
        if (NUVRA_Read(device_, f, bytes, count, &done) != 1 || done != count) Fail("NUVRA_Read", NUVRA_GetError());
    }
    void Close(NUVRA_FILE f) const { Check(NUVRA_Close(device_, f), "NUVRA_Close"); }
    // A file of the bytes, written in calls of callBytes.
    void PutFile(const std::string& name, const std::uint8_t* bytes, std::size_t size, std::uint32_t callBytes) const {
        Check(NUVRA_Create(device_, name.c_str(), nullptr), "NUVRA_Create " + name);
        NUVRA_FILE f = Open(name, NUVRA_MODE_WRITE);
        for (std::size_t at = 0; at < size; at += callBytes) {
            Write(f, bytes + at, static_cast<std::uint32_t>(std::min<std::size_t>(callBytes, size - at)));
        }
        Close(f);
    }

private:
    NUVRA_DEVICE device_;
};

// The volume of an image, mounted by nuvra_fs.h; unmounted at the end of the scope.
class FsMounted {
public:
    explicit FsMounted(const std::string& image) {
        if (const std::uint32_t r = nuvra_mount(image.c_str(), 0, &volume_); r != NUVRA_OK)
            Fail("nuvra_mount " + image, r);
    }
    ~FsMounted() {
        if (const std::uint32_t r = nuvra_unmount(volume_); r != NUVRA_OK) Fail("nuvra_unmount", r);
    }
    FsMounted(const FsMounted&) = delete;
    FsMounted& operator=(const FsMounted&) = delete;
    [[nodiscard]] nuvra_volume* Get() const { return volume_; }

    static void Check(std::uint32_t r, const std::string& what) {
        if (r != NUVRA_OK) Fail(what, r);
    }
    [[nodiscard]] nuvra_file* Open(const std::string& path, std::uint32_t flags) const {
        nuvra_file* f = nullptr;
        Check(nuvra_open(volume_, path.c_str(), flags, &f), "nuvra_open " + path);
        return f;
    }
    static void Write(nuvra_file* f, const std::uint8_t* bytes, std::size_t count) {
        std::size_t done = 0;
        Check(nuvra_write(f, bytes, count, &done), "nuvra_write");
        if (done != count) Fail("nuvra_write wrote less");
    }
    static void Read(nuvra_file* f, std::uint8_t* bytes, std::size_t count) {
        std::size_t done = 0;
        Check(nuvra_read(f, bytes, count, &done), "nuvra_read");
        if (done != count) Fail("nuvra_read read less");
    }
    static void Close(nuvra_file* f) { Check(nuvra_close(f), "nuvra_close"); }

private:
    nuvra_volume* volume_ = nullptr;
};

// An image opened through the block library alone.
class RawDevice {
public:
    explicit RawDevice(const std::string& image) {
        if (const std::uint32_t r = CVN_OpenDev(image.c_str(), &handle_); r != CVN_OK) Fail("CVN_OpenDev", r);
    }
    ~RawDevice() { (void)CVN_CloseDev(handle_); }
    RawDevice(const RawDevice&) = delete;
    RawDevice& operator=(const RawDevice&) = delete;

    void Read(std::uint8_t* bytes, std::uint32_t first, std::uint32_t count) const {
        std::uint16_t done = 0;
        if (const std::uint32_t r = CVN_Read(handle_, bytes, first, static_cast<std::uint16_t>(count), &done);
            r != CVN_OK)
            Fail("CVN_Read", r);
    }
    void Write(const std::uint8_t* bytes, std::uint32_t first, std::uint32_t count) const {
        std::uint16_t done = 0;
        if (const std::uint32_t r = CVN_Write(handle_, bytes, first, static_cast<std::uint16_t>(count), &done);
            r != CVN_OK)
            Fail("CVN_Write", r);
    }
    // The first sector of the data area of the card's volume.
    [[nodiscard]] std::uint32_t FirstDataSector() const {
        std::vector<std::uint8_t> sector(kSectorBytes);
        Read(sector.data(), 0, 1);
        std::uint32_t start = 0;
        if (Le16(sector.data() + 11) != kSectorBytes) {
            start = Le32(sector.data() + 446 + 8);  // the first partition entry
            Read(sector.data(), start, 1);
        }
        const std::uint32_t reserved = Le16(sector.data() + 14);
        const std::uint32_t fats = sector[16];
        const std::uint32_t rootEntries = Le16(sector.data() + 17);
        const std::uint32_t perFat = Le16(sector.data() + 22);
        return start + reserved + fats * perFat + (rootEntries * 32 + kSectorBytes - 1) / kSectorBytes;
    }

private:
    std::uint32_t handle_ = 0;
};

// A read-back buffer kept for the whole run and cleared before each use, so
// that no timed read pays for the first touch of its pages.
std::uint8_t* ReadBack(std::size_t bytes) {
    static std::vector<std::uint8_t> buffer;
    if (buffer.size() < bytes) buffer.resize(bytes);
    std::fill_n(buffer.begin(), bytes, std::uint8_t{0});
    return buffer.data();
}

bool Same(const std::uint8_t* back, const std::vector<std::uint8_t>& data) {
    return std::memcmp(back, data.data(), data.size()) == 0;
}

void MakeBlankImage(const std::string& path) {
    std::filesystem::remove(path);
    WriteWholeFile(path, {});
    std::filesystem::resize_file(path, std::uint64_t{kCardSectors} * kSectorBytes);
}

}  // namespace

void PrepareCards(Cards& cards) {
    MakeBlankImage(cards.pristine);
    if (NUVRA_Format(cards.pristine.c_str(), 0) != 1) Fail("NUVRA_Format", NUVRA_GetError());
    const std::vector<std::uint8_t> head = ReadWholeFile(cards.pristine, kSectorBytes);
    cards.partitionStart = Le16(head.data() + 11) == kSectorBytes ? 0 : Le32(head.data() + 446 + 8);

    // Four directories of one-cluster files, every other one deleted: the
    // free space below the end of the files is 1,000 holes of one cluster.
    CopyWholeFile(cards.pristine, cards.fragmented);
    const Mounted card(cards.fragmented);
    const std::vector<std::uint8_t> data = Pattern(kClusterBytes, 7);
    for (std::uint32_t d = 0; d < kFragmentDirs; ++d) {
        const std::string dir = Numbered("D", d, "");
        card.Check(NUVRA_CreateDir(card.Get(), dir.c_str()), "NUVRA_CreateDir");
        card.Check(NUVRA_ChangeDir(card.Get(), dir.c_str()), "NUVRA_ChangeDir");
        for (std::uint32_t i = 0; i < kFragmentFilesPerDir; ++i)
            card.PutFile(Numbered("F", i, ".BIN"), data.data(), data.size(), kClusterBytes);
        for (std::uint32_t i = 1; i < kFragmentFilesPerDir; i += 2)
            card.Check(NUVRA_Delete(card.Get(), Numbered("F", i, ".BIN").c_str()), "NUVRA_Delete");
        card.Check(NUVRA_ChangeDir(card.Get(), ".."), "NUVRA_ChangeDir ..");
    }
}

Transfer RawTransfer(const std::string& image, const std::vector<std::uint8_t>& data, std::uint32_t callBytes) {
    const RawDevice raw(image);
    const std::uint32_t first = raw.FirstDataSector();
    const std::uint32_t callSectors = callBytes / kSectorBytes;
    const auto calls = static_cast<std::uint32_t>(data.size() / callBytes);
    std::uint8_t* back = ReadBack(data.size());
    Transfer t;
    t.write = Timed(image, [&] {
        for (std::uint32_t i = 0; i < calls; ++i)
            raw.Write(data.data() + std::size_t{i} * callBytes, first + i * callSectors, callSectors);
    });
    t.writeCalls = t.write.counters;
    t.read = Timed(image, [&] {
        for (std::uint32_t i = 0; i < calls; ++i)
            raw.Read(back + std::size_t{i} * callBytes, first + i * callSectors, callSectors);
    });
    if (!Same(back, data)) Fail("raw read-back differs");
    return t;
}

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

SmallFiles FsSmallFiles(const std::string& image, const std::vector<std::uint8_t>& data) {
    const FsMounted card(image);
    FsMounted::Check(nuvra_mkdir(card.Get(), "/SUB"), "nuvra_mkdir");
    std::vector<std::string> paths;
    for (std::uint32_t i = 0; i < kSmallFiles; ++i) paths.push_back("/SUB/" + Numbered("F", i, ".BIN"));
    std::uint8_t* back = ReadBack(data.size());
    SmallFiles s;
    s.create = Timed(image, [&] {
        for (std::uint32_t i = 0; i < kSmallFiles; ++i) {
            nuvra_file* f = card.Open(paths[i], NUVRA_O_WRITE | NUVRA_O_CREATE | NUVRA_O_EXCLUSIVE);
            FsMounted::Write(f, data.data() + std::size_t{i} * kSmallFileBytes, kSmallFileBytes);
            FsMounted::Close(f);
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
    if (!Same(back, data)) Fail("nuvra_fs.h small files read back differ");
    return s;
}

SmallFiles LibrarySmallFiles(const std::string& image, const std::vector<std::uint8_t>& data) {
    const Mounted card(image);
    card.Check(NUVRA_CreateDir(card.Get(), "SUB"), "NUVRA_CreateDir");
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

RandomReads RandomReadRound(const std::string& image, const std::vector<std::uint8_t>& data) {
    constexpr std::uint32_t kPlaces = kSequentialBytes / kRandomReadBytes;
    std::vector<std::uint32_t> places(kRandomReads);
    std::uint32_t x = 12345;
    for (auto& p : places) {
        x = x * 1103515245u + 12345u;
        p = (x >> 8) % kPlaces;
    }
    std::uint8_t* back = ReadBack(std::size_t{kRandomReads} * kRandomReadBytes);
    RandomReads r;
    {
        const Mounted card(image);
        card.PutFile("RANDOM.BIN", data.data(), kSequentialBytes, kWindowCallBytes);
        NUVRA_FILE f = card.Open("RANDOM.BIN", NUVRA_MODE_READ);
        r.library = Timed(image, [&] {
            for (std::uint32_t k = 0; k < kRandomReads; ++k) {
                std::uint32_t position = 0;
                card.Check(NUVRA_Seek(card.Get(), f, static_cast<std::int32_t>(places[k] * kRandomReadBytes),
                                      NUVRA_SEEK_SET, &position),
                           "NUVRA_Seek");
                card.Read(f, back + std::size_t{k} * kRandomReadBytes, kRandomReadBytes);
            }
        });
        card.Close(f);
    }
    for (std::uint32_t k = 0; k < kRandomReads; ++k) {
        if (std::memcmp(back + std::size_t{k} * kRandomReadBytes,
                        data.data() + std::size_t{places[k]} * kRandomReadBytes, kRandomReadBytes) != 0)
            Fail("random read differs");
    }
    const RawDevice raw(image);
    const std::uint32_t first = raw.FirstDataSector();
    constexpr std::uint32_t kSectors = kRandomReadBytes / kSectorBytes;
    r.raw = Timed(image, [&] {
        for (std::uint32_t k = 0; k < kRandomReads; ++k)
            raw.Read(back + std::size_t{k} * kRandomReadBytes, first + places[k] * kSectors, kSectors);
    });
    constexpr std::uint32_t kWindowSectors = kWindowCallBytes / kSectorBytes;
    std::vector<std::uint8_t> window(kWindowCallBytes);
    r.rawWindow = Timed(image, [&] {
        for (std::uint32_t k = 0; k < kRandomReads; ++k)
            raw.Read(window.data(), first + places[k] * kSectors / kWindowSectors * kWindowSectors, kWindowSectors);
    });
    return r;
}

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

Memory MeasureMemory(const std::string& image) {
    Memory m;
    const std::vector<std::uint8_t> head = ReadWholeFile(image, 1u << 20);
    std::uint32_t start = 0;
    if (Le16(head.data() + 11) != kSectorBytes) start = Le32(head.data() + 446 + 8);
    m.fatBytes = static_cast<long>(Le16(head.data() + std::size_t{start} * kSectorBytes + 22) * kSectorBytes);

    const auto held = [] { return static_cast<long>(::mallinfo2().uordblks); };
    // The file's bytes are the benchmark's own, not the card's: had before.
    const std::vector<std::uint8_t> data = Pattern(256u << 10, 3);
    const long before = held();
    const Mounted card(image);
    m.mounted = held() - before;
    card.PutFile("IDLE.BIN", data.data(), data.size(), kWindowCallBytes);
    m.idleFile = held() - before;
    return m;
}

SizeGrowth GrowBySize(const std::string& image) {
    const Mounted card(image);
    const std::vector<std::uint8_t> head = Pattern(100, 9);
    const std::vector<std::uint8_t> zeros(kSizeGrowBytes, 0);
    std::vector<std::string> set, written;
    for (std::uint32_t i = 0; i < kSizeGrownFiles; ++i) {
        set.push_back(Numbered("S", i, ".BIN"));
        written.push_back(Numbered("W", i, ".BIN"));
        card.PutFile(set.back(), head.data(), head.size(), kWindowCallBytes);
        card.PutFile(written.back(), head.data(), head.size(), kWindowCallBytes);
    }
    EntryInfo info{};
    card.Check(NUVRA_GetAttribute(card.Get(), set[0].c_str(), &info), "NUVRA_GetAttribute");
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
    if (std::memcmp(back, head.data(), head.size()) != 0 ||
        std::memcmp(back + head.size(), zeros.data(), kSizeGrowBytes) != 0)
        Fail("a file grown by its size does not read its bytes and then zeros");
    return g;
}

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
    std::filesystem::remove(target);
    MtoolsTimes t;
    t.write = RunProcess({"mcopy", "-i", card, "-o", "-D", "o", source, "::/MTOOLS.BIN"}, err);
    t.read = RunProcess({"mcopy", "-i", card, "-o", "::/MTOOLS.BIN", target}, err);
    if (ReadWholeFile(target) != ReadWholeFile(source)) Fail("mtools read back differs");
    return t;
}

MtoolsSmallTimes MtoolsSmallFiles(const Cards& cards, const std::string& image, const std::vector<std::string>& sources,
                                  const std::string& targetFolder) {
    const std::string err = cards.Work("mtools.err");
    const std::string card = cards.ForMtools(image);
    std::filesystem::remove_all(targetFolder);
    std::filesystem::create_directories(targetFolder);
    (void)RunProcess({"mmd", "-i", card, "::/SUB"}, err);
    std::vector<std::string> put = {"mcopy", "-i", card, "-o", "-D", "o"};
    put.insert(put.end(), sources.begin(), sources.end());
    put.emplace_back("::/SUB");
    MtoolsSmallTimes t;
    t.create = RunProcess(put, err);
    t.read = RunProcess({"mcopy", "-i", card, "-o", "::/SUB/*", targetFolder}, err);
    t.remove = RunProcess({"mdel", "-i", card, "::/SUB/*"}, err);
    const std::string last = std::filesystem::path(sources.back()).filename().string();
    if (ReadWholeFile(targetFolder + "/" + last) != ReadWholeFile(sources.back())) Fail("mtools small file differs");
    return t;
}

double MtoolsMountFree(const Cards& cards, const std::string& image) {
    return RunProcess({"mdir", "-i", cards.ForMtools(image), "::/"}, cards.Work("mtools.err"));
}

}  // namespace bench
