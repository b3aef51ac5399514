// nuvra_fsx: a file exerciser in the spirit of fsx.  It works one file with
// random reads, writes, appends, truncates, syncs and reopens, keeps a
// shadow copy of what the file must hold, and checks the file against it
// after every operation.  On a mismatch it prints the seed and the log of
// the operations up to the failing one, and exits 1.
//
//   nuvra_fsx [-n OPS] [-s SEED] [-m MAXBYTES] [-o SHADOW] --posix FILE
//   nuvra_fsx [-n OPS] [-s SEED] [-m MAXBYTES] [-o SHADOW] --card CARD PATH
//
// -o writes what the file holds at the end to the local file SHADOW, for a
// test to compare with what other tools read from the card.
// --posix works a file through POSIX calls (a file on a mounted card);
// --card mounts the card through nuvra_fs.h and works PATH on it, and a
// third of its reopens unmount and mount the card again, so that what is
// checked next comes from the card.  Exit 0 all operations matched, 1 a
// mismatch, 2 a call failed or the command line was wrong.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nuvra_fs.h"

namespace {

// The file under test, through one of the two ways in.  Each call answers
// false on a failure, which it has told on stderr.
class Target {
public:
    virtual ~Target() = default;
    virtual bool Open(bool create) = 0;
    virtual bool Close() = 0;
    // deep asks for the volume to be unmounted and mounted again as well. PosixTarget ignores it,
    // having no mount of its own.
    virtual bool Reopen(bool deep) = 0;
    // Reading past the end is no failure: out is then shorter than count, or empty when offset
    // lies at or beyond the end. The comparisons in Step and Verify rely on that length.
    virtual bool Read(std::uint64_t offset, std::size_t count, std::string& out) = 0;
    virtual bool Write(std::uint64_t offset, const std::string& bytes) = 0;
    virtual bool Truncate(std::uint64_t size) = 0;
    virtual bool Sync() = 0;
    virtual bool Size(std::uint64_t& size) = 0;
};

// The answer is false so that a caller can tell and fail in one expression: in "rc == 0 ||
// Failed(...)" the message is printed only when the call failed.
bool Failed(const char* what, const std::string& detail) {
    std::fprintf(stderr, "nuvra_fsx: %s failed: %s\n", what, detail.c_str());
    return false;
}

class PosixTarget final : public Target {
public:
    explicit PosixTarget(std::string path) : path_(std::move(path)) {}
    ~PosixTarget() override {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Open(bool create) override {
        // Creating also empties an existing file, to match the empty shadow a run starts with. A
        // reopen passes false, so the contents stay.
        fd_ = ::open(path_.c_str(), O_RDWR | (create ? O_CREAT | O_TRUNC : 0), 0644);
        return fd_ >= 0 || Failed("open", path_ + ": " + std::strerror(errno));
    }
    bool Close() override {
        const int rc = ::close(fd_);
        // Forgotten even when close failed, so that the destructor does not close the same number
        // a second time.
        fd_ = -1;
        return rc == 0 || Failed("close", std::strerror(errno));
    }
    bool Reopen(bool) override { return Close() && Open(false); }
    bool Read(std::uint64_t offset, std::size_t count, std::string& out) override {
        out.assign(count, '\0');
        std::size_t done = 0;
        // pread may give less than asked, so the loop goes on until count is reached or 0 marks
        // the end of the file. Asked for 100 bytes from 40 before the end, it can get 40, then 0,
        // and out is cut to 40.
        while (done < count) {
            const ssize_t got = ::pread(fd_, out.data() + done, count - done, static_cast<off_t>(offset + done));
            if (got < 0) return Failed("pread", std::strerror(errno));
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        out.resize(done);
        return true;
    }
    bool Write(std::uint64_t offset, const std::string& bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t put =
                ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
            // A pwrite that answers 0 sets no errno and would keep this loop going for ever, so it
            // counts as a failure with a text of its own.
            if (put <= 0) return Failed("pwrite", put < 0 ? std::strerror(errno) : "wrote nothing");
            done += static_cast<std::size_t>(put);
        }
        return true;
    }
    bool Truncate(std::uint64_t size) override {
        return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 || Failed("ftruncate", std::strerror(errno));
    }
    bool Sync() override { return ::fsync(fd_) == 0 || Failed("fsync", std::strerror(errno)); }
    bool Size(std::uint64_t& size) override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return Failed("fstat", std::strerror(errno));
        size = static_cast<std::uint64_t>(st.st_size);
        return true;
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Eight hex digits with leading zeros: 26 gives "0x0000001A". Those 10 characters and the
// terminator fit in text.
std::string Code(std::uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

class CardTarget final : public Target {
public:
    CardTarget(std::string card, std::string path) : card_(std::move(card)), path_(std::move(path)) {}
    ~CardTarget() override {
        // The file goes before the volume it was opened on. The null checks pass over what Close
        // or a deep Reopen has already given back.
        if (file_ != nullptr) (void)nuvra_close(file_);
        if (volume_ != nullptr) (void)nuvra_unmount(volume_);
    }
    bool Open(bool create) override {
        // Null before the first open and after a deep reopen's unmount. After a plain reopen the
        // volume is still mounted and is used again.
        if (volume_ == nullptr) {
            const std::uint32_t code = nuvra_mount(card_.c_str(), 0, &volume_);
            if (code != NUVRA_OK) return Failed("nuvra_mount", card_ + ": " + Code(code));
        }
        std::uint32_t flags = NUVRA_O_READ | NUVRA_O_WRITE;
        if (create) flags |= NUVRA_O_CREATE | NUVRA_O_TRUNCATE;
        const std::uint32_t code = nuvra_open(volume_, path_.c_str(), flags, &file_);
        return code == NUVRA_OK || Failed("nuvra_open", path_ + ": " + Code(code));
    }
    bool Close() override {
        const std::uint32_t code = nuvra_close(file_);
        // Dropped whatever nuvra_close answered, so the destructor does not hand the same handle
        // over again.
        file_ = nullptr;
        return code == NUVRA_OK || Failed("nuvra_close", Code(code));
    }
    bool Reopen(bool deep) override {
        if (!Close()) return false;
        if (deep) {
            const std::uint32_t code = nuvra_unmount(volume_);
            // A null volume_ is what makes the Open below mount the card again. The file was
            // closed first, as it belongs to the volume that goes away.
            volume_ = nullptr;
            if (code != NUVRA_OK) return Failed("nuvra_unmount", Code(code));
        }
        return Open(false);
    }
    bool Read(std::uint64_t offset, std::size_t count, std::string& out) override {
        out.assign(count, '\0');
        std::size_t done = 0;
        const std::uint32_t code = nuvra_pread(file_, out.data(), count, offset, &done);
        if (code != NUVRA_OK) return Failed("nuvra_pread", Code(code));
        // done can be less than count when the range runs past the end, so the zeros that filled
        // the rest of out are cut off.
        out.resize(done);
        return true;
    }
    bool Write(std::uint64_t offset, const std::string& bytes) override {
        std::size_t done = 0;
        const std::uint32_t code = nuvra_pwrite(file_, bytes.data(), bytes.size(), offset, &done);
        if (code != NUVRA_OK || done != bytes.size()) return Failed("nuvra_pwrite", Code(code));
        return true;
    }
    bool Truncate(std::uint64_t size) override {
        const std::uint32_t code = nuvra_truncate(file_, size);
        return code == NUVRA_OK || Failed("nuvra_truncate", Code(code));
    }
    bool Sync() override {
        const std::uint32_t code = nuvra_sync(file_);
        return code == NUVRA_OK || Failed("nuvra_sync", Code(code));
    }
    bool Size(std::uint64_t& size) override {
        nuvra_entry entry{};
        const std::uint32_t code = nuvra_fstat(file_, &entry);
        if (code != NUVRA_OK) return Failed("nuvra_fstat", Code(code));
        size = entry.size;
        return true;
    }

private:
    std::string card_;
    std::string path_;
    nuvra_volume* volume_ = nullptr;
    nuvra_file* file_ = nullptr;
};

// The defaults hold for whatever the command line leaves out. target has none: main answers with
// the usage text while it is null.
struct Options {
    unsigned long operations = 10000;
    std::uint64_t seed = 1;
    std::uint64_t maxBytes = 256 * 1024;
    std::string shadowFile;
    std::unique_ptr<Target> target;
};

// Does random operations on a Target and repeats their effect on shadow_, a string in memory. Step
// picks and performs one operation, and Verify then compares the whole file. The int methods
// answer in exit codes: 0 to go on, 1 for a mismatch, 2 for a failed call.
class Exerciser {
public:
    Exerciser(Target& target, std::uint64_t seed, std::uint64_t maxBytes, std::string shadowFile)
        : target_(target), random_(seed), seed_(seed), maxBytes_(maxBytes), shadowFile_(std::move(shadowFile)) {}

    int Run(unsigned long operations) {
        std::printf("nuvra_fsx: seed %llu, %lu operations, files up to %llu bytes\n",
                    static_cast<unsigned long long>(seed_), operations, static_cast<unsigned long long>(maxBytes_));
        // Opening with create leaves an empty file, and shadow_ is empty too: the two have to
        // start out equal.
        if (!target_.Open(true)) return 2;
        for (step_ = 1; step_ <= operations; ++step_) {
            const int status = Step();
            if (status != 0) return status;
        }
        if (!target_.Close()) return Report("close at the end");
        if (!shadowFile_.empty()) {
            std::FILE* out = std::fopen(shadowFile_.c_str(), "wb");
            const bool saved = out != nullptr && std::fwrite(shadow_.data(), 1, shadow_.size(), out) == shadow_.size();
            // fclose is called even after a short write, and its answer counts as well, since
            // buffered bytes may fail to reach the file only at that point.
            if (out == nullptr || std::fclose(out) != 0 || !saved) {
                std::fprintf(stderr, "nuvra_fsx: cannot write %s\n", shadowFile_.c_str());
                return 2;
            }
        }
        std::printf("nuvra_fsx: %lu operations matched\n", operations);
        return 0;
    }

private:
    // Gives 0 to bound - 1, and 0 for a bound of 0 instead of dividing by it. A call with any
    // other bound takes one number from random_, so adding, dropping or reordering calls changes
    // what a known seed replays.
    std::uint64_t Below(std::uint64_t bound) { return bound == 0 ? 0 : random_() % bound; }

    std::string RandomBytes(std::size_t count) {
        std::string bytes(count, '\0');
        for (char& c : bytes) c = static_cast<char>(random_() & 0xFF);
        return bytes;
    }

    // Called before the operation is tried, so on a mismatch the last line is the failing one.
    // Only the newest 200 lines are kept, which bounds the memory of a long run.
    void Log(const std::string& text) {
        char line[64];
        std::snprintf(line, sizeof line, "%6lu ", step_);
        log_.push_back(line + text);
        if (log_.size() > 200) log_.pop_front();
    }

    int Report(const std::string& what) {
        std::printf("nuvra_fsx: MISMATCH at operation %lu (seed %llu): %s\n", step_,
                    static_cast<unsigned long long>(seed_), what.c_str());
        std::printf("nuvra_fsx: the last %zu operations:\n", log_.size());
        for (const std::string& line : log_) std::printf("  %s\n", line.c_str());
        std::fflush(stdout);
        return 1;
    }

    static std::string Range(const char* verb, std::uint64_t offset, std::uint64_t count) {
        return std::string(verb) + " " + std::to_string(offset) + " +" + std::to_string(count);
    }

    int Step() {
        // One roll of 0 to 99 picks the operation: 30 in 100 are reads, 30 writes, 12 appends, 16
        // truncates, 5 syncs and 7 reopens.
        const std::uint64_t kind = Below(100);
        const std::uint64_t size = shadow_.size();
        if (kind < 30) {  // read, some of it past the end
            const std::uint64_t offset = Below(size + 4096);
            const std::size_t count = static_cast<std::size_t>(Below(65536) + 1);
            Log(Range("read", offset, count));
            std::string got;
            if (!target_.Read(offset, count, got)) return 2;
            // substr throws when offset lies beyond the string, hence the separate case. It clips
            // the count by itself: with a size of 1000, a read of 300 at 900 must give 100 bytes.
            const std::string want = offset >= size ? std::string() : shadow_.substr(offset, count);
            if (got != want) return Report(Where("read gave other bytes", got, want, offset));
        } else if (kind < 60) {  // write anywhere up to the largest size
            const std::uint64_t offset = Below(maxBytes_);
            // Bounded so that the write ends within maxBytes_: with a limit of 262144 and an
            // offset of 262000, count is 1 to 144.
            const std::size_t count =
                static_cast<std::size_t>(Below(std::min<std::uint64_t>(65536, maxBytes_ - offset)) + 1);
            Log(Range("write", offset, count));
            const std::string bytes = RandomBytes(count);
            if (!target_.Write(offset, bytes)) return 2;
            // A write that starts beyond the end leaves a gap that has to read as zeros. With 100
            // bytes held, writing 50 at 300 grows the shadow to 350, and bytes 100 to 299 are
            // zero.
            if (shadow_.size() < offset + count) shadow_.resize(offset + count, '\0');
            shadow_.replace(offset, count, bytes);
        } else if (kind < 72) {  // append
            const std::size_t count = static_cast<std::size_t>(Below(16384) + 1);
            // An append that would pass the limit becomes a truncate to less than half of it,
            // which makes room for later growth. Truncate logs and verifies on its own, so nothing
            // is left to do here.
            if (size + count > maxBytes_) return Truncate(Below(maxBytes_ / 2));
            Log(Range("append", size, count));
            const std::string bytes = RandomBytes(count);
            if (!target_.Write(size, bytes)) return 2;
            shadow_ += bytes;
        } else if (kind < 88) {  // truncate shorter or longer
            return Truncate(Below(maxBytes_));
        } else if (kind < 93) {
            Log("sync");
            if (!target_.Sync()) return 2;
        } else {
            // Drawn for both kinds of target, though only CardTarget uses it, so one seed gives
            // the same operations with --posix and with --card.
            const bool deep = Below(3) == 0;
            Log(deep ? "reopen after a remount" : "reopen");
            if (!target_.Reopen(deep)) return 2;
        }
        return Verify();
    }

    // Works in both directions. When size is larger than before, the shadow is filled up with
    // zeros, so the file's new part has to read as zeros too.
    int Truncate(std::uint64_t size) {
        Log("truncate " + std::to_string(size));
        if (!target_.Truncate(size)) return 2;
        shadow_.resize(size, '\0');
        return Verify();
    }

    // The size and every byte against the shadow.
    int Verify() {
        std::uint64_t size = 0;
        if (!target_.Size(size)) return 2;
        if (size != shadow_.size())
            return Report("size " + std::to_string(size) + ", the shadow's " + std::to_string(shadow_.size()));
        std::string got;
        // Asks for one byte more than the shadow holds, so a file that reads on past its stated
        // size shows up as a longer string.
        if (!target_.Read(0, shadow_.size() + 1, got)) return 2;
        if (got != shadow_) return Report(Where("the file differs from the shadow", got, shadow_, 0));
        return 0;
    }

    static std::string Where(const std::string& what, const std::string& got, const std::string& want,
                             std::uint64_t offset) {
        // Stops at the first difference, or at the shorter length when one string begins the
        // other. Adding offset turns the index into a file position: "abX" against "abc", read at
        // 4096, is reported at byte 4098.
        std::size_t at = 0;
        while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
        return what + " at byte " + std::to_string(offset + at) + " (read " + std::to_string(got.size()) +
               " bytes, expected " + std::to_string(want.size()) + ")";
    }

    // Borrowed, so the target has to outlive this object; in main the Options own it.
    Target& target_;
    std::mt19937_64 random_;
    std::uint64_t seed_;
    std::uint64_t maxBytes_;
    std::string shadowFile_;
    // What the file must hold now; its length is the size the file must have.
    std::string shadow_;
    std::deque<std::string> log_;
    unsigned long step_ = 0;
};

int Usage() {
    std::fprintf(stderr,
                 "usage: nuvra_fsx [-n OPS] [-s SEED] [-m MAXBYTES] [-o SHADOW] --posix FILE\n"
                 "       nuvra_fsx [-n OPS] [-s SEED] [-m MAXBYTES] [-o SHADOW] --card CARD PATH\n");
    return 2;
}

// Refuses a word that is not used up entirely: "12k" leaves end at the k, and an empty word leaves
// end at text. errno is cleared first because strtoull sets it on overflow but does not reset it
// on success. value is untouched on a refusal.
bool Number(const char* text, std::uint64_t& value) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') return false;
    value = parsed;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        std::uint64_t value = 0;
        // An option that comes last, without its value, fails the i + 1 < argc test and ends in
        // the usage text.
        if ((word == "-n" || word == "-s" || word == "-m") && i + 1 < argc) {
            if (!Number(argv[++i], value)) return Usage();
            if (word == "-n") options.operations = static_cast<unsigned long>(value);
            if (word == "-s") options.seed = value;
            if (word == "-m") options.maxBytes = value;
        } else if (word == "-o" && i + 1 < argc) {
            options.shadowFile = argv[++i];
        } else if (word == "--posix" && i + 1 < argc) {
            options.target = std::make_unique<PosixTarget>(argv[++i]);
        } else if (word == "--card" && i + 2 < argc) {
            options.target = std::make_unique<CardTarget>(argv[i + 1], argv[i + 2]);
            i += 2;
        } else {
            return Usage();
        }
    }
    // With a limit of 0 a write would still carry one byte and pass it. From 2 on, the half that a
    // full append truncates to is at least 1.
    if (options.target == nullptr || options.maxBytes < 2) return Usage();
    Exerciser exerciser(*options.target, options.seed, options.maxBytes, options.shadowFile);
    const int status = exerciser.Run(options.operations);
    std::fflush(stdout);
    return status;
}
