// put, get and cp: copies between local files and the card, and within the
// card, whole files or (with -r) trees merged into what is there.  Names,
// times and case go along; a copy that fails or is interrupted leaves no
// partial file behind; an existing file is only replaced with -o, and one
// that is not is told and left, while the rest goes on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "card.h"
#include "progress.h"
#include "tool.h"

namespace nuvractl {
namespace {

namespace fs = std::filesystem;

// Both the size of the shared buffer in Tally and the most that one pass of a copy loop moves, so
// it is also how often a copy looks for an interrupt and advances its progress.
constexpr std::size_t kChunk = 128 * 1024;
// The times a card can hold: 1980-01-01 to 2107-12-31, local time (a day's
// margin each way for the zone).
constexpr std::int64_t kFirstCardTime = 315532800 + 86400;
// The margin moves the limits inwards, so the first and last day themselves are treated as
// outside: 315600000, still on 1980-01-01 UTC, is below 315619200 and is not passed on.
constexpr std::int64_t kLastCardTime = 4354819199 - 86400;

// Must be called straight after the call that failed, since any library call in between may change
// errno.
std::string Errno() { return std::strerror(errno); }

// Trailing slashes go first, so "photos/trip//" gives "trip" rather than an empty name; the size
// check keeps a lone "/" from being trimmed away, and for that the result is empty.
std::string Basename(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Gives the space a file really takes, as the card hands out whole clusters: 5000 bytes in units
// of 4096 give (5000 + 4095) / 4096 = 2 units, or 8192. Zero bytes stay zero, and a unit of 0
// returns the bytes unchanged instead of dividing by zero.
std::uint64_t RoundUp(std::uint64_t bytes, std::uint64_t unit) {
    return unit == 0 ? bytes : (bytes + unit - 1) / unit * unit;
}

// Returns the address of its argument, or null for a time outside the range. The pointer lives no
// longer than the argument, so pass a variable that outlasts the use, as SetCardTimes does with
// the fields of its LocalTimes.
const std::int64_t* CardTime(const std::int64_t& seconds) {
    return seconds >= kFirstCardTime && seconds <= kLastCardTime ? &seconds : nullptr;
}

// Reads up to count bytes, going on after short reads until the end; -1 on
// an error or an interrupt.
long ReadFully(int fd, char* buffer, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = read(fd, buffer + got, count - got);
        if (n < 0 && errno == EINTR && !Interrupted()) continue;
        // After an interrupt the bytes read so far are returned as if the read were merely short;
        // PutStream therefore asks Stop() again before it writes them.
        if (n < 0) return Interrupted() ? static_cast<long>(got) : -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long>(got);
}

// Writes all count bytes, going on after short writes, which pipes and terminals may give. A
// signal that is no interrupt only repeats the write; an interrupt returns false just as an error
// does, so the caller has to ask Stop() to tell them apart.
bool WriteFully(int fd, const char* buffer, std::size_t count) {
    while (count > 0) {
        const ssize_t n = write(fd, buffer, count);
        if (n < 0 && errno == EINTR && !Interrupted()) continue;
        if (n <= 0) return false;
        buffer += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// What one command copied, counted as it goes and told at the end, and the
// one buffer its copies share.
struct Tally {
    // Sharing one buffer works because copies run one after another; two copies under way at once
    // would overwrite each other's data.
    std::vector<char> buffer = std::vector<char>(kChunk);
    unsigned copied = 0;
    unsigned skipped = 0;  // existed, and no -o
    unsigned failed = 0;
    bool interrupted = false;

    // Sticky: once an interrupt is seen, the flag stays set, so every loop up through the
    // recursion ends, and Finish can still report it. Ask this rather than Interrupted() in copy
    // code, or the flag is not recorded.
    [[nodiscard]] bool Stop() {
        if (Interrupted()) interrupted = true;
        return interrupted;
    }
};

// The end of a command: the summary when more than one file was meant or
// anything was left, and its status.
int Finish(const std::string& operation, const Tally& tally, int closed) {
    // Skipped files count as not copied, so a command that only met existing files still ends with
    // kExitFailed. With 5 copied, 2 skipped and 1 failed the text is "3 of 8 files not copied (2
    // exist, 1 failed)"; a single file that failed gets no summary, as its own message has said
    // it.
    const unsigned left = tally.skipped + tally.failed;
    if (tally.interrupted) return kExitInterrupted;
    if (left != 0 && tally.copied + left > 1) {
        std::string text = std::to_string(left) + " of " + std::to_string(tally.copied + left) + " files not copied";
        if (tally.skipped != 0 && tally.failed != 0) {
            text += " (" + std::to_string(tally.skipped) + " exist, " + std::to_string(tally.failed) + " failed)";
        } else if (tally.skipped != 0) {
            text += " (they exist; -o replaces them)";
        }
        Note(operation, text);
    }
    // An interrupt outranks failures, and failures outrank the result of closing the card, which
    // decides only when nothing was left.
    if (left != 0) return kExitFailed;
    return closed;
}

// --- put ---------------------------------------------------------------------

struct PutJob {
    const Card& card;
    bool overwrite;
    std::uint32_t clusterBytes;
    // A running estimate that spares asking the card before each file. It errs low after a
    // replacement, whose old clusters are not added back, and leaves out what new directories
    // take; PutStream asks the card afresh before it refuses a file for lack of room.
    std::uint64_t freeBytes;  // what the card had free before, less what the copies took
    Tally tally;
};

// The local file's times as the card takes them.
struct LocalTimes {
    std::int64_t modified = 0;
    std::int64_t accessed = 0;
    std::int64_t created = 0;  // 0 where the system keeps none
};

LocalTimes TimesOf(int fd, const struct stat& info) {
    LocalTimes t;
    t.modified = info.st_mtim.tv_sec;
    t.accessed = info.st_atim.tv_sec;
#ifdef STATX_BTIME
    struct statx extended {};
    // An empty path with AT_EMPTY_PATH asks about fd itself. The call can succeed on a file system
    // that keeps no creation time, so the returned mask has to be checked too; otherwise created
    // stays 0.
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &extended) == 0 && (extended.stx_mask & STATX_BTIME) != 0)
        t.created = extended.stx_btime.tv_sec;
#else
    (void)fd;
#endif
    return t;
}

void SetCardTimes(const Card& card, const std::string& path, const LocalTimes& t) {
    // Each time is checked by itself, so one outside the card's range does not hold back the
    // others. A failure here is told but not counted: the contents are whole, and the file still
    // counts as copied.
    const std::uint32_t r = nuvra_set_times(card.Volume(), path.c_str(), CardTime(t.modified), CardTime(t.accessed),
                                            t.created != 0 ? CardTime(t.created) : nullptr);
    if (r != NUVRA_OK) Fail("put", path + " (setting its times)", r);
}

// Removes the file a failed or interrupted copy made; says so when even that fails.
void RemovePartial(const Card& card, const std::string& cardPath, const std::string& operation) {
    if (const std::uint32_t r = nuvra_unlink(card.Volume(), cardPath.c_str()); r != NUVRA_OK)
        Fail(operation, cardPath + " (removing the partial file)", r);
}

// Copies the open local fd (size bytes, 0 when unknown) to cardPath.
void PutStream(PutJob& job, int fd, std::uint64_t size, const std::optional<LocalTimes>& times,
               const std::string& cardPath, const std::string& label) {
    const Card& card = job.card;
    const std::vector<std::string> names = SplitCardPath(cardPath);
    const std::string name = names.empty() ? "" : names.back();
    if (const std::string refusal = RefusedName(name); !refusal.empty()) {
        FailText("put", Printable(cardPath), refusal);
        ++job.tally.failed;
        return;
    }
    // FAT keeps a file's size in 32 bits, so 4294967295 bytes pass and 4294967296 do not. Input of
    // unknown size comes as 0 and gets past this check and the one for room.
    if (size > 0xFFFFFFFFull) {
        FailText("put", label, "too large for a FAT file (4 GiB - 1 at most)");
        ++job.tally.failed;
        return;
    }
    // A copy that cannot fit is refused before anything changes; a file it
    // replaces gives its clusters back first.
    const std::uint64_t needs = RoundUp(size, job.clusterBytes);
    bool replacing = false;
    // Looking up the target is needed only when it may be replaced or when room seems short. In
    // the remaining case NUVRA_O_EXCLUSIVE makes the open below report an existing file, with the
    // same message and count.
    if (job.overwrite || needs > job.freeBytes) {
        nuvra_entry existing{};
        if (card.Stat(cardPath, existing) == NUVRA_OK) {
            replacing = true;
            if (IsDir(existing)) {
                FailText("put", cardPath, "is a directory on the card");
                ++job.tally.failed;
                return;
            }
            // Reached without -o only when room seemed short: an existing file is then told as
            // existing, not as too large for the card.
            if (!job.overwrite) {
                Note("put", cardPath + ": exists on the card (use -o to replace it)");
                ++job.tally.skipped;
                return;
            }
        }
        if (needs > job.freeBytes) {
            nuvra_volume_info info{};
            if (card.Info(info) == NUVRA_OK) job.freeBytes = info.free_bytes;
            // The old file's space counts in whole clusters: with 4096-byte clusters, a 10000-byte
            // file gives back 12288, so 20480 free make room for 32768.
            const std::uint64_t room = job.freeBytes + (replacing ? RoundUp(existing.size, job.clusterBytes) : 0);
            if (needs > room) {
                FailText("put", cardPath, "needs " + SizeText(needs) + ", " + SizeText(room) + " free");
                ++job.tally.failed;
                return;
            }
        }
    }
    // With -o the old contents go as soon as the file is opened, so a later failure cannot bring
    // them back. Without it the open itself refuses an existing file, which keeps check and
    // creation in one step.
    const std::uint32_t flags = NUVRA_O_WRITE | NUVRA_O_CREATE | (job.overwrite ? NUVRA_O_TRUNCATE : NUVRA_O_EXCLUSIVE);
    nuvra_file* file = nullptr;
    if (const std::uint32_t r = nuvra_open(card.Volume(), cardPath.c_str(), flags, &file); r != NUVRA_OK) {
        if (r == NUVRA_E_EXISTS) {
            Note("put", cardPath + ": exists on the card (use -o to replace it)");
            ++job.tally.skipped;
        } else {
            Fail("put", cardPath, r);
            ++job.tally.failed;
        }
        return;
    }
    std::vector<char>& buffer = job.tally.buffer;
    Progress progress("put " + cardPath.substr(1), size);
    std::uint32_t failure = NUVRA_OK;
    std::string localFailure;
    std::uint64_t written = 0;
    // A regular file is read for the size it had at the start, and no
    // further read looks for its end.
    while (!job.tally.Stop() && (size == 0 || written < size)) {
        // A file of 300000 bytes is read as 131072, 131072 and 37856, and the loop ends there, so
        // bytes appended meanwhile are not copied. With size 0, for an empty file or a stream,
        // full buffers are asked for until a read returns nothing.
        const std::size_t want = size == 0 ? buffer.size() : std::min<std::uint64_t>(buffer.size(), size - written);
        const long got = ReadFully(fd, buffer.data(), want);
        if (got < 0) {
            localFailure = Errno();
            break;
        }
        // The second question to Stop() catches an interrupt during the read, when the buffer may
        // be only partly filled. A file that shrank ends here with 0 bytes and counts as whole at
        // its shorter length.
        if (got == 0 || job.tally.Stop()) break;
        std::size_t done = 0;
        failure = nuvra_write(file, buffer.data(), static_cast<std::size_t>(got), &done);
        // Counted before the failure is looked at, so that the message about a full card includes
        // what the last write still managed.
        written += done;
        if (failure != NUVRA_OK) break;
        progress.Advance(static_cast<std::uint64_t>(got));
    }
    // The loop asks Stop() before it compares sizes, so an interrupt that arrives after the last
    // chunk also makes the copy not whole, and the file is removed.
    const bool whole = failure == NUVRA_OK && localFailure.empty() && !job.tally.interrupted;
    if (whole && times) SetCardTimes(card, cardPath, *times);
    const std::uint32_t closed = nuvra_close(file);
    // A copy counts only once its close has succeeded too; if that fails, the file is removed like
    // any other partial one.
    if (whole && closed == NUVRA_OK) {
        ++job.tally.copied;
        // The smaller of the two is taken because the estimate can be below what was written, and
        // an unsigned subtraction would wrap round to an enormous amount of free space.
        job.freeBytes -= std::min(job.freeBytes, RoundUp(written, job.clusterBytes));
        return;
    }
    RemovePartial(card, cardPath, "put");
    // An interrupted copy is not counted as failed; the flag in the tally alone gives the command
    // its status.
    if (job.tally.interrupted) {
        FailText("put", cardPath,
                 job.overwrite && replacing
                     ? "interrupted; the old file was already gone, and the partial copy is removed"
                     : "interrupted; the partial file is removed");
        return;
    }
    ++job.tally.failed;
    // The causes are told in the order they can arise: a failed local read, then a failed card
    // write, and the result of the close only when both went well.
    if (!localFailure.empty()) {
        FailText("put", label, localFailure);
    } else if (failure == NUVRA_E_DISK_FULL) {
        FailText("put", cardPath, "the card is full after " + SizeText(written) + "; the partial file is removed");
    } else {
        Fail("put", cardPath, failure != NUVRA_OK ? failure : closed);
    }
}

void PutFile(PutJob& job, const std::string& local, const std::string& cardPath) {
    const int fd = open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        FailText("put", local, Errno());
        ++job.tally.failed;
        return;
    }
    struct stat info {};
    std::uint64_t size = 0;
    std::optional<LocalTimes> times;
    // Only a regular file has a size to rely on and times worth keeping. A pipe or device keeps
    // size 0 and no times, and so is read to its end like standard input.
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        size = static_cast<std::uint64_t>(info.st_size);
        times = TimesOf(fd, info);
    }
    PutStream(job, fd, size, times, cardPath, local);
    close(fd);
}

// Copies the local directory tree into cardPath, merging into a directory
// already there.
void PutTree(PutJob& job, const std::string& local, const std::string& cardPath) {
    const Card& card = job.card;
    const std::vector<std::string> names = SplitCardPath(cardPath);
    // An empty list means the card's root, which needs no creating, has no name to check, and gets
    // no times at the end.
    if (!names.empty()) {
        if (const std::string refusal = RefusedName(names.back()); !refusal.empty()) {
            FailText("put", Printable(cardPath), refusal);
            ++job.tally.failed;
            return;
        }
        // Creating first and looking only when the name exists saves a lookup for each new folder.
        // An existing folder is merged into whether or not -o is given; that option matters only
        // for the files.
        const std::uint32_t made = nuvra_mkdir(card.Volume(), cardPath.c_str());
        nuvra_entry existing{};
        if (made == NUVRA_E_EXISTS && card.Stat(cardPath, existing) == NUVRA_OK && !IsDir(existing)) {
            FailText("put", cardPath, "exists on the card and is no directory");
            ++job.tally.failed;
            return;
        }
        if (made != NUVRA_OK && made != NUVRA_E_EXISTS) {
            Fail("put", cardPath, made);
            ++job.tally.failed;
            return;
        }
    }
    std::error_code error;
    // In the order of their names, compared as plain strings: comparing
    // whole paths took a tenth of a large tree's copy.
    std::vector<std::pair<std::string, fs::directory_entry>> children;
    for (const auto& child : fs::directory_iterator(local, error))
        children.emplace_back(child.path().filename().string(), child);
    // When the folder cannot be opened, the iterator starts at its end, so the loop above does
    // nothing and the error shows up here.
    if (error) {
        FailText("put", local, error.message());
        ++job.tally.failed;
        return;
    }
    std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, child] : children) {
        if (job.tally.Stop()) return;
        const std::string path = child.path().string();
        const std::string target = ChildPath(cardPath, name);
        // These tests follow symbolic links, so a link to a folder is copied as a folder and a
        // link to a file as that file. A dangling link is neither, and is noted without being
        // counted as skipped or failed.
        if (child.is_directory(error)) {
            PutTree(job, path, target);
        } else if (child.is_regular_file(error)) {
            PutFile(job, path, target);
        } else {
            Note("put", path + ": not a regular file or directory, left out");
        }
    }
    // The folder's own times last: its contents changed them on the way.
    struct stat info {};
    if (!names.empty() && stat(local.c_str(), &info) == 0) {
        // The creation time stays 0, so SetCardTimes passes none for a folder.
        LocalTimes t;
        t.modified = info.st_mtim.tv_sec;
        t.accessed = info.st_atim.tv_sec;
        SetCardTimes(card, cardPath, t);
    }
}

// --- get ---------------------------------------------------------------------

// Copies the card file at cardPath to fd (the local file or standard
// output); "" or the local failure's text.
int GetStream(const Card& card, const std::string& cardPath, std::uint64_t size, int fd, const std::string& label,
              Tally& tally) {
    nuvra_file* file = nullptr;
    // The result is an exit status, and the messages have been given by then. Nothing is counted
    // here: GetFile and CmdGet add to copied or failed according to the status.
    if (const std::uint32_t r = nuvra_open(card.Volume(), cardPath.c_str(), NUVRA_O_READ, &file); r != NUVRA_OK)
        return Fail("get", cardPath, r);
    std::vector<char>& buffer = tally.buffer;
    Progress progress("get " + cardPath.substr(1), size);
    std::uint32_t failure = NUVRA_OK;
    std::string localFailure;
    while (!tally.Stop()) {
        std::size_t done = 0;
        failure = nuvra_read(file, buffer.data(), buffer.size(), &done);
        if (failure != NUVRA_OK || done == 0) break;
        if (!WriteFully(fd, buffer.data(), done)) {
            // A write that stopped because of an interrupt is no local failure; Stop() records the
            // interrupt, and the status below comes from that.
            if (!tally.Stop()) localFailure = Errno();
            break;
        }
        progress.Advance(done);
        if (done < buffer.size()) break;  // a short read is the end of the file
    }
    (void)nuvra_close(file);
    if (tally.interrupted) return kExitInterrupted;
    if (!localFailure.empty()) return FailText("get", label, localFailure);
    return failure == NUVRA_OK ? kExitOk : Fail("get", cardPath, failure);
}

// The mode of a new local file: 0666 less the umask, read once (umask can
// only be read by setting it).
mode_t NewFileMode() {
    // For a moment the mask of the whole process is 0, so this must not run while another thread
    // creates files. A umask of 022 gives 0644. The mode is needed because mkstemp makes its file
    // readable by the owner alone.
    static const mode_t mode = [] {
        const mode_t mask = umask(0);
        umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

// A card entry's access and modification times as a local file takes them;
// an entry with no access date gets its modification time for both.
std::array<timespec, 2> LocalTimespecs(const nuvra_entry& entry) {
    // Access time first, then modification time, as futimens and utimensat expect them.
    return {{{entry.accessed != 0 ? entry.accessed : entry.modified, 0}, {entry.modified, 0}}};
}

// Copies a card file to a local path through a temporary file beside it, so
// that a failed copy leaves nothing and an old file stays until the new one
// is whole; the file gets the card's times.
void GetFile(const Card& card, const std::string& cardPath, const nuvra_entry& entry, const std::string& local,
             bool overwrite, Tally& tally) {
    struct stat info {};
    // lstat looks at the link and not at what it points to, so even a dangling link counts as
    // existing; with -o the rename then replaces the link and leaves its target alone.
    if (lstat(local.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            FailText("get", local, "is a directory");
            ++tally.failed;
            return;
        }
        if (!overwrite) {
            Note("get", local + ": exists (use -o to replace it)");
            ++tally.skipped;
            return;
        }
    }
    // Beside the target under a short name of its own: a name of 255 bytes
    // leaves no room for a suffix.
    const std::size_t slash = local.rfind('/');
    // For "out/a.jpg" this is "out/.nuvractl-XXXXXX", and for a bare name it is in the current
    // directory. Being in the same folder also keeps both names on one file system, without which
    // rename would fail.
    std::string temporary =
        (slash == std::string::npos ? std::string() : local.substr(0, slash + 1)) + ".nuvractl-XXXXXX";
    // mkstemp writes the name it chose over the X characters, so the string has to be writable,
    // and the rename and unlink below use the changed text.
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        FailText("get", local, Errno());
        ++tally.failed;
        return;
    }
    (void)fchmod(fd, NewFileMode());
    int status = GetStream(card, cardPath, entry.size, fd, local, tally);
    // Set after the last write, which would otherwise move the modification time again.
    if (status == kExitOk && entry.modified != 0) (void)futimens(fd, LocalTimespecs(entry).data());
    // A file system may report a failed write only at close, so this has to succeed before the
    // rename lets the new file take the place of the old.
    if (close(fd) != 0 && status == kExitOk) status = FailText("get", local, Errno());
    if (status == kExitOk && rename(temporary.c_str(), local.c_str()) != 0) status = FailText("get", local, Errno());
    if (status == kExitOk) {
        ++tally.copied;
        return;
    }
    // Every failure after mkstemp comes through here with its message already given; only the
    // interrupt still needs its own.
    unlink(temporary.c_str());
    if (status == kExitInterrupted) {
        FailText("get", local, "interrupted; no partial file is left");
    } else {
        ++tally.failed;
    }
}

void SetLocalTimes(const std::string& local, const nuvra_entry& entry) {
    // Goes by path, as no descriptor is held for a folder. An entry without a modification time
    // leaves the folder's times as they are.
    if (entry.modified != 0) (void)utimensat(AT_FDCWD, local.c_str(), LocalTimespecs(entry).data(), 0);
}

void GetTree(const Card& card, const std::string& cardPath, const nuvra_entry* self, const std::string& local,
             bool overwrite, Tally& tally) {
    std::error_code error;
    // An existing folder is merged into. Only the last level is created, so the parent must be
    // there; in the recursion the call above has seen to that.
    if (!fs::is_directory(local, error) && !fs::create_directory(local, error)) {
        FailText("get", local, error ? error.message() : "cannot be made a directory");
        ++tally.failed;
        return;
    }
    std::vector<nuvra_entry> entries;
    if (const std::uint32_t r = card.List(cardPath, entries); r != NUVRA_OK) {
        Fail("get", cardPath, r);
        ++tally.failed;
        return;
    }
    for (const nuvra_entry& entry : entries) {
        if (tally.Stop()) return;
        const std::string path = local + "/" + entry.name;
        if (IsDir(entry)) {
            // The entry goes along so that the inner call can set its folder's times when its
            // contents are done.
            GetTree(card, ChildPath(cardPath, entry.name), &entry, path, overwrite, tally);
        } else {
            GetFile(card, ChildPath(cardPath, entry.name), entry, path, overwrite, tally);
        }
    }
    // Comes after the contents, since each file made in the folder changes its modification time.
    // self is null for the card's root, which has no entry to take times from.
    if (self != nullptr) SetLocalTimes(local, *self);
}

// --- cp ----------------------------------------------------------------------

void CopyOnCard(const Card& card, const std::string& from, const nuvra_entry& entry, const std::string& to,
                bool overwrite, Tally& tally) {
    // Taking the last name requires that the target is not the root. That holds because
    // ResolveDestination marks the root as a folder, and a name is then added to it.
    if (const std::string refusal = RefusedName(SplitCardPath(to).back()); !refusal.empty()) {
        FailText("cp", Printable(to), refusal);
        ++tally.failed;
        return;
    }
    nuvra_file* in = nullptr;
    if (const std::uint32_t r = nuvra_open(card.Volume(), from.c_str(), NUVRA_O_READ, &in); r != NUVRA_OK) {
        Fail("cp", from, r);
        ++tally.failed;
        return;
    }
    nuvra_file* out = nullptr;
    const std::uint32_t flags = NUVRA_O_WRITE | NUVRA_O_CREATE | (overwrite ? NUVRA_O_TRUNCATE : NUVRA_O_EXCLUSIVE);
    if (const std::uint32_t r = nuvra_open(card.Volume(), to.c_str(), flags, &out); r != NUVRA_OK) {
        (void)nuvra_close(in);
        if (r == NUVRA_E_EXISTS) {
            Note("cp", to + ": exists on the card (use -o to replace it)");
            ++tally.skipped;
        } else {
            Fail("cp", to, r);
            ++tally.failed;
        }
        return;
    }
    std::vector<char>& buffer = tally.buffer;
    Progress progress("cp " + to.substr(1), entry.size);
    std::uint32_t failure = NUVRA_OK;
    // Runs until a read returns nothing; the size in the entry serves only the progress display.
    while (!tally.Stop()) {
        std::size_t got = 0;
        std::size_t done = 0;
        failure = nuvra_read(in, buffer.data(), buffer.size(), &got);
        if (failure != NUVRA_OK || got == 0) break;
        failure = nuvra_write(out, buffer.data(), got, &done);
        if (failure != NUVRA_OK) break;
        progress.Advance(got);
    }
    (void)nuvra_close(in);
    const bool whole = failure == NUVRA_OK && !tally.interrupted;
    if (whole) {
        // These times come from the card itself, so they need no range check as in put; 0 stands
        // for a time the entry lacks, and null is passed for it.
        const std::uint32_t r = nuvra_set_times(
            card.Volume(), to.c_str(), entry.modified != 0 ? &entry.modified : nullptr,
            entry.accessed != 0 ? &entry.accessed : nullptr, entry.created != 0 ? &entry.created : nullptr);
        if (r != NUVRA_OK) Fail("cp", to + " (setting its times)", r);
    }
    const std::uint32_t closed = nuvra_close(out);
    if (whole && closed == NUVRA_OK) {
        // The copy does not take over the read-only mark. Attributes are set only when hidden or
        // system is among them, so a hidden, read-only file gives a hidden, writable copy. This
        // waits until the file is closed and known to be whole, and a failure here does not undo
        // the copy.
        const std::uint32_t kept = entry.attributes & ~NUVRA_ATTR_READ_ONLY;
        if ((kept & (NUVRA_ATTR_HIDDEN | NUVRA_ATTR_SYSTEM)) != 0)
            (void)nuvra_set_attributes(card.Volume(), to.c_str(), kept);
        ++tally.copied;
        return;
    }
    RemovePartial(card, to, "cp");
    if (tally.interrupted) {
        FailText("cp", to, "interrupted; the partial file is removed");
        return;
    }
    ++tally.failed;
    Fail("cp", to, failure != NUVRA_OK ? failure : closed);
}

void CopyTreeOnCard(const Card& card, const std::string& from, const nuvra_entry& self, const std::string& to,
                    bool overwrite, Tally& tally) {
    const std::uint32_t made = nuvra_mkdir(card.Volume(), to.c_str());
    nuvra_entry existing{};
    // An existing folder is merged into. Unlike in put, a name that exists but cannot be looked up
    // is refused as well.
    if (made == NUVRA_E_EXISTS && (card.Stat(to, existing) != NUVRA_OK || !IsDir(existing))) {
        FailText("cp", to, "exists on the card and is no directory");
        ++tally.failed;
        return;
    }
    if (made != NUVRA_OK && made != NUVRA_E_EXISTS) {
        Fail("cp", to, made);
        ++tally.failed;
        return;
    }
    std::vector<nuvra_entry> entries;
    if (const std::uint32_t r = card.List(from, entries); r != NUVRA_OK) {
        Fail("cp", from, r);
        ++tally.failed;
        return;
    }
    for (const nuvra_entry& entry : entries) {
        if (tally.Stop()) return;
        if (IsDir(entry)) {
            CopyTreeOnCard(card, ChildPath(from, entry.name), entry, ChildPath(to, entry.name), overwrite, tally);
        } else {
            CopyOnCard(card, ChildPath(from, entry.name), entry, ChildPath(to, entry.name), overwrite, tally);
        }
    }
    // Done after the contents, and for the modification time only. An interrupt returns from the
    // loop before this, leaving the folder with the times it got on the way.
    if (self.modified != 0) (void)nuvra_set_times(card.Volume(), to.c_str(), &self.modified, nullptr, nullptr);
}

// True when inner lies in (or is) outer, by the names as stored.
bool Inside(const std::string& inner, const std::string& outer) {
    const std::vector<std::string> a = SplitCardPath(inner);
    const std::vector<std::string> b = SplitCardPath(outer);
    if (a.size() < b.size()) return false;
    // Compares name by name, not as text, so "/DCIM2" is not taken to lie in "/DCIM", while
    // "/DCIM/old" is. A path with fewer names than outer cannot lie in it, and equal paths count
    // as inside.
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (!SameFolded(a[i], b[i])) return false;
    }
    return true;
}

// Where a card destination leads: into an existing folder, or to a new name.
struct Destination {
    std::string path;
    bool folder = false;
};

// The destination of a put or cp; -1 when it is told to be wrong.
int ResolveDestination(const Card& card, const std::string& operation, const std::string& text, std::size_t sources,
                       Destination& destination) {
    // Splitting and joining brings the text into one form, so the root can be recognised by
    // comparing with "/".
    destination.path = CardPath(SplitCardPath(text));
    nuvra_entry entry{};
    const std::uint32_t r = destination.path == "/" ? NUVRA_OK : card.Stat(destination.path, entry);
    // The root is a folder without being looked up. A lookup that fails leaves folder false, which
    // for a single source means that path is the new name to create.
    destination.folder = destination.path == "/" || (r == NUVRA_OK && IsDir(entry));
    if (NamesFolder(text) && !destination.folder) {
        FailText(operation, text,
                 r == NUVRA_OK ? "is a file on the card, not a folder" : "no folder of that name on the card");
        return -1;
    }
    // Without this, several sources would all be written to the same name, one after another.
    if (sources > 1 && !destination.folder) {
        FailText(
            operation, text,
            r == NUVRA_OK ? "is no folder: several sources go into a folder" : "no folder of that name on the card");
        return -1;
    }
    return 0;
}

// The card paths of a get or cp, its arguments between the card and the
// destination with their wildcards expanded; a pattern that fails or
// matches nothing is told and counted as failed.
std::vector<std::string> ExpandSources(const Card& card, const std::string& operation,
                                       const std::vector<std::string>& rest, Tally& tally) {
    std::vector<std::string> sources;
    // The first argument is the card and the last the destination, so rest must hold at least
    // these two. For card, "/A*", "/B" and a destination, the middle two are expanded, in the
    // order given.
    for (auto it = rest.begin() + 1; it != rest.end() - 1; ++it) {
        std::vector<std::string> paths;
        if (const std::uint32_t r = card.Expand(*it, paths); r != NUVRA_OK) {
            Fail(operation, *it, r);
            ++tally.failed;
        } else if (paths.empty()) {
            FailText(operation, *it, "nothing on the card matches");
            ++tally.failed;
        }
        sources.insert(sources.end(), paths.begin(), paths.end());
    }
    return sources;
}

}  // namespace

int CmdPut(const Args& args) {
    const std::vector<std::string>& rest = args.rest;
    // Local names are taken as they stand, with no expansion here as get and cp do for card paths.
    const std::vector<std::string> sources(rest.begin() + 1, rest.end() - 1);
    Card card(rest.front());
    if (!card.Open("put")) return kExitFailed;
    nuvra_volume_info info{};
    if (const std::uint32_t r = card.Info(info); r != NUVRA_OK) return Fail("put", card.Name(), r);
    PutJob job{card, args.Has('o'), info.cluster_bytes, info.free_bytes, {}};

    Destination target;
    if (ResolveDestination(card, "put", rest.back(), sources.size(), target) != 0) return kExitFailed;
    for (const std::string& source : sources) {
        if (job.tally.Stop()) break;
        struct stat local {};
        if (source == "-") {
            // Standard input has no name to use inside a folder. As several sources require a
            // folder, "-" can only be the sole source of a command.
            if (target.folder) return UsageError("put", "standard input needs a file name on the card");
            PutStream(job, STDIN_FILENO, 0, std::nullopt, target.path, "standard input");
        } else if (stat(source.c_str(), &local) != 0) {
            FailText("put", source, Errno());
            ++job.tally.failed;
        } else if (S_ISDIR(local.st_mode)) {
            if (args.Has('r')) {
                // With "pics/" and an existing folder "/DCIM" the tree goes to "/DCIM/pics"; if
                // "/DCIM" does not exist, the tree itself becomes "/DCIM".
                PutTree(job, source, target.folder ? ChildPath(target.path, Basename(source)) : target.path);
            } else {
                FailText("put", source, "is a directory (use -r)");
                ++job.tally.failed;
            }
        } else {
            PutFile(job, source, target.folder ? ChildPath(target.path, Basename(source)) : target.path);
        }
    }
    // Closed before the summary, because the result of closing becomes the command's status when
    // every file was copied.
    const int closed = card.Close("put");
    return Finish("put", job.tally, closed);
}

int CmdGet(const Args& args) {
    const std::vector<std::string>& rest = args.rest;
    const std::string& local = rest.back();
    const bool toStdout = local == "-";
    std::error_code error;
    const bool intoDir = !toStdout && fs::is_directory(local, error);
    // A trailing slash asks for a folder, so the name is refused here, before the card is opened,
    // rather than used for a file.
    if (!toStdout && !intoDir && !local.empty() && local.back() == '/')
        return FailText("get", local, "no folder of that name");
    Card card(rest.front());
    if (!card.Open("get", NUVRA_MOUNT_READ_ONLY)) return kExitFailed;
    Tally tally;
    const std::vector<std::string> sources = ExpandSources(card, "get", rest, tally);
    // The count is taken after expansion, so a pattern that matches a single file may still go to
    // a plain file name.
    if (sources.size() > 1 && !toStdout && !intoDir) return FailText("get", local, "is not a directory");
    for (const std::string& source : sources) {
        if (tally.Stop()) break;
        nuvra_entry entry{};
        // The root has no entry to look up; its entry stays zeroed and is not used, and GetTree
        // gets null instead.
        const bool root = source == "/";
        if (!root) {
            if (const std::uint32_t r = card.Stat(source, entry); r != NUVRA_OK) {
                Fail("get", source, r);
                ++tally.failed;
                continue;
            }
        }
        if (root || IsDir(entry)) {
            if (!args.Has('r')) {
                FailText("get", source, "is a directory (use -r)");
                ++tally.failed;
            } else if (toStdout) {
                return UsageError("get", "a directory cannot go to standard output");
            } else {
                // The root has no name of its own, so inside an existing folder "out" its tree
                // goes to "out/card"; if "out" does not exist, the tree becomes "out".
                const std::string name = root ? "card" : entry.name;
                GetTree(card, source, root ? nullptr : &entry, intoDir ? local + "/" + name : local, args.Has('o'),
                        tally);
            }
        } else if (toStdout) {
            // Several files sent to standard output follow one another with nothing between them.
            // An interrupt adds to neither count, as the tally has already noted it.
            const int status = GetStream(card, source, entry.size, STDOUT_FILENO, "standard output", tally);
            if (status == kExitOk) ++tally.copied;
            if (status == kExitFailed) ++tally.failed;
        } else {
            GetFile(card, source, entry, intoDir ? local + "/" + entry.name : local, args.Has('o'), tally);
        }
    }
    const int closed = card.Close("get");
    return Finish("get", tally, closed);
}

int CmdCp(const Args& args) {
    const std::vector<std::string>& rest = args.rest;
    Card card(rest.front());
    if (!card.Open("cp")) return kExitFailed;
    Tally tally;
    // Expanded before the destination is resolved, which needs the number of sources to decide
    // whether it must be a folder.
    const std::vector<std::string> sources = ExpandSources(card, "cp", rest, tally);
    Destination target;
    if (ResolveDestination(card, "cp", rest.back(), sources.size(), target) != 0) return kExitFailed;
    for (const std::string& source : sources) {
        if (tally.Stop()) break;
        nuvra_entry entry{};
        if (source == "/") {
            FailText("cp", source, "the root directory is copied by its contents: cp -r CARD '/*' DIR");
            ++tally.failed;
            continue;
        }
        if (const std::uint32_t r = card.Stat(source, entry); r != NUVRA_OK) {
            Fail("cp", source, r);
            ++tally.failed;
            continue;
        }
        // Uses the name stored in the entry, not the one typed, so the copy keeps the case the
        // card has.
        const std::string to = target.folder ? ChildPath(target.path, entry.name) : target.path;
        if (IsDir(entry) && !args.Has('r')) {
            FailText("cp", source, "is a directory (use -r)");
            ++tally.failed;
        } else if (IsDir(entry) && Inside(to, source)) {
            // Copying "/A" into its own folder "/A/B" would create "/A/B/A" and then find that
            // again among the contents of "/A/B", going deeper with every level.
            FailText("cp", source, "cannot be copied into itself");
            ++tally.failed;
        } else if (IsDir(entry)) {
            CopyTreeOnCard(card, source, entry, to, args.Has('o'), tally);
        } else {
            CopyOnCard(card, source, entry, to, args.Has('o'), tally);
        }
    }
    const int closed = card.Close("cp");
    return Finish("cp", tally, closed);
}

}  // namespace nuvractl
