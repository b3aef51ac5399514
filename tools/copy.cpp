// put and get: copies between local files and the card, whole files or
// (with -r) trees.  A copy that fails leaves no partial file behind on
// either side, and an existing target is only replaced with -o.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "card.h"
#include "card_names.h"
#include "layout.h"
#include "progress.h"
#include "tool.h"

namespace nuvractl {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 128 * 1024;

std::string Errno() { return std::strerror(errno); }

std::string Basename(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Reads up to count bytes, going on after short reads until the end; -1 on an error.
long ReadFully(int fd, char* buffer, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = read(fd, buffer + got, count - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long>(got);
}

bool WriteFully(int fd, const char* buffer, std::size_t count) {
    while (count > 0) {
        const ssize_t n = write(fd, buffer, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

std::uint64_t RoundUp(std::uint64_t bytes, std::uint64_t unit) {
    return unit == 0 ? bytes : (bytes + unit - 1) / unit * unit;
}

// One copy onto the card: the card, whether to replace, and the cluster size
// for the space check.
struct PutJob {
    Card& card;
    bool overwrite;
    std::uint32_t clusterBytes;
};

// Deletes the file a failed copy made or emptied; says so when even that fails.
void RemovePartial(Card& card, const std::string& fileName, const std::string& cardPath) {
    if (!NUVRA_Delete(card.Handle(), fileName.c_str())) {
        FailLast("put", cardPath + " (removing the partial file)");
    }
}

// Copies the open local fd (size bytes, 0 when unknown) to dir/name on the card.
int PutStream(PutJob& job, int fd, std::uint64_t size, const std::vector<std::string>& dir, const std::string& name,
              const std::string& label) {
    Card& card = job.card;
    std::vector<std::string> full = dir;
    full.push_back(name);
    const std::string cardPath = JoinCardPath(full);
    if (const std::uint32_t r = card.Enter(dir); r != NUVRA_OK) return Fail("put", JoinCardPath(dir), r);
    if (size > 0xFFFFFFFFull) return FailText("put", label, "too large for a FAT file (4 GiB - 1 at most)");

    const std::optional<Entry> existing = card.Find(name);
    if (existing && existing->IsDir()) return FailText("put", cardPath, "is a directory on the card");
    if (existing && !job.overwrite) return FailText("put", cardPath, "exists on the card (use -o to replace it)");
    if (existing && (existing->info.attributes & NUVRA_ATTR_READ_ONLY) != 0)
        return Fail("put", cardPath, NUVRA_E_FILE_READONLY);

    // A copy that cannot fit is refused before anything changes.
    if (size > 0) {
        if (const std::optional<MediaAttributes> media = card.Media()) {
            const std::uint64_t room =
                media->freeBytes + (existing ? RoundUp(existing->info.size, job.clusterBytes) : 0);
            if (RoundUp(size, job.clusterBytes) > room) return Fail("put", cardPath, NUVRA_E_DISK_FULL);
        }
    }

    std::string fileName;
    if (existing) {
        // Replaced whole: the old chain goes first, so no tail of it can stay.
        fileName = existing->Name();
        EntryInfo emptied = existing->info;
        emptied.size = 0;
        if (!NUVRA_SetAttribute(card.Handle(), fileName.c_str(), &emptied)) return FailLast("put", cardPath);
    } else {
        const uint32_t made = CreateFileEntry(card, name, fileName);
        if (made != NUVRA_OK) return Fail("put", cardPath, made);
    }

    NUVRA_FILE file = NUVRA_Open(card.Handle(), fileName.c_str(), NUVRA_MODE_WRITE);
    if (file == nullptr) {
        const std::uint32_t code = NUVRA_GetError();
        RemovePartial(card, fileName, cardPath);
        return Fail("put", cardPath, code);
    }
    std::vector<char> buffer(kChunk);
    Progress progress("put " + cardPath, size);
    std::uint32_t failure = NUVRA_OK;
    std::string localFailure;
    for (;;) {
        const long got = ReadFully(fd, buffer.data(), buffer.size());
        if (got < 0) {
            localFailure = Errno();
            break;
        }
        if (got == 0) break;
        std::uint32_t done = 0;
        if (!NUVRA_Write(card.Handle(), file, buffer.data(), static_cast<std::uint32_t>(got), &done)) {
            failure = NUVRA_GetError();
            break;
        }
        progress.Advance(static_cast<std::uint64_t>(got));
    }
    if (!NUVRA_Close(card.Handle(), file) && failure == NUVRA_OK && localFailure.empty()) failure = NUVRA_GetError();
    if (failure == NUVRA_OK && localFailure.empty()) return kExitOk;
    RemovePartial(card, fileName, cardPath);
    return localFailure.empty() ? Fail("put", cardPath, failure) : FailText("put", label, localFailure);
}

int PutFile(PutJob& job, const std::string& local, const std::vector<std::string>& dir, const std::string& name) {
    const int fd = open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FailText("put", local, Errno());
    struct stat info {};
    const std::uint64_t size =
        fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
    const int status = PutStream(job, fd, size, dir, name, local);
    close(fd);
    return status;
}

// Copies the local directory tree into dir/name on the card, merging into a
// directory already there.
int PutTree(PutJob& job, const std::string& local, const std::vector<std::string>& dir, const std::string& name) {
    Card& card = job.card;
    if (const std::uint32_t r = card.Enter(dir); r != NUVRA_OK) return Fail("put", JoinCardPath(dir), r);
    std::string cardName;
    const std::optional<Entry> existing = card.Find(name);
    if (existing && !existing->IsDir()) {
        std::vector<std::string> full = dir;
        full.push_back(name);
        return FailText("put", JoinCardPath(full), "exists on the card and is no directory");
    }
    if (existing) {
        cardName = existing->shortName;
    } else if (const std::uint32_t r = CreateDirEntry(card, name, cardName, "put"); r != NUVRA_OK) {
        std::vector<std::string> full = dir;
        full.push_back(name);
        return Fail("put", JoinCardPath(full), r);
    }
    std::vector<std::string> inside = dir;
    inside.push_back(cardName);

    std::error_code error;
    std::vector<fs::directory_entry> children;
    for (const auto& child : fs::directory_iterator(local, error)) children.push_back(child);
    if (error) return FailText("put", local, error.message());
    std::sort(children.begin(), children.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    for (const auto& child : children) {
        const std::string path = child.path().string();
        const std::string childName = child.path().filename().string();
        int status = kExitOk;
        if (child.is_directory(error)) {
            status = PutTree(job, path, inside, childName);
        } else if (child.is_regular_file(error)) {
            status = PutFile(job, path, inside, childName);
        } else {
            Note("put", path + ": not a regular file or directory, left out");
        }
        if (status != kExitOk) return status;
    }
    return kExitOk;
}

// Where a card path leads: into an existing directory (name empty), or to a
// name in one.
struct CardTarget {
    std::vector<std::string> dir;
    std::string name;
};

std::uint32_t ResolveCardTarget(Card& card, const std::string& path, CardTarget& target) {
    std::vector<std::string> names = SplitCardPath(path);
    if (card.Enter(names) == NUVRA_OK) {
        target = {names, ""};
        return NUVRA_OK;
    }
    if (names.empty()) return NUVRA_GetError();
    target.name = names.back();
    names.pop_back();
    target.dir = names;
    return card.Enter(target.dir);
}

// --- get ---------------------------------------------------------------------

// Copies the card file dir/entry to fd (the local file or standard output).
int GetStream(Card& card, const std::vector<std::string>& dir, const Entry& entry, int fd, const std::string& label,
              std::string& localFailure) {
    std::vector<std::string> full = dir;
    full.push_back(entry.Name());
    const std::string cardPath = JoinCardPath(full);
    if (const std::uint32_t r = card.Enter(dir); r != NUVRA_OK) return Fail("get", JoinCardPath(dir), r);
    NUVRA_FILE file = NUVRA_Open(card.Handle(), entry.Name().c_str(), NUVRA_MODE_READ);
    if (file == nullptr) return FailLast("get", cardPath);
    std::vector<char> buffer(kChunk);
    Progress progress("get " + cardPath, entry.info.size);
    std::uint32_t failure = NUVRA_OK;
    for (;;) {
        std::uint32_t done = 0;
        if (!NUVRA_Read(card.Handle(), file, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &done)) {
            failure = NUVRA_GetError();
            break;
        }
        if (done == 0) break;
        if (!WriteFully(fd, buffer.data(), done)) {
            localFailure = Errno();
            break;
        }
        progress.Advance(done);
    }
    (void)NUVRA_Close(card.Handle(), file);
    if (!localFailure.empty()) return FailText("get", label, localFailure);
    return failure == NUVRA_OK ? kExitOk : Fail("get", cardPath, failure);
}

// Copies a card file to a local path through a temporary file beside it, so
// that a failed copy leaves nothing and an old file stays until the new one is whole.
int GetFile(Card& card, const std::vector<std::string>& dir, const Entry& entry, const std::string& local,
            bool overwrite) {
    struct stat info {};
    if (lstat(local.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return FailText("get", local, "is a directory");
        if (!overwrite) return FailText("get", local, "exists (use -o to replace it)");
    }
    std::string temporary = local + ".nuvractl-XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return FailText("get", local, Errno());
    const mode_t mask = umask(0);
    umask(mask);
    (void)fchmod(fd, 0666 & ~mask);
    std::string localFailure;
    int status = GetStream(card, dir, entry, fd, local, localFailure);
    if (close(fd) != 0 && status == kExitOk) status = FailText("get", local, Errno());
    if (status == kExitOk && rename(temporary.c_str(), local.c_str()) != 0) status = FailText("get", local, Errno());
    if (status != kExitOk) unlink(temporary.c_str());
    return status;
}

int GetTree(Card& card, const std::vector<std::string>& dir, const std::string& local, bool overwrite) {
    std::error_code error;
    if (!fs::is_directory(local, error) && !fs::create_directory(local, error)) {
        return FailText("get", local, error ? error.message() : "cannot be made a directory");
    }
    if (const std::uint32_t r = card.Enter(dir); r != NUVRA_OK) return Fail("get", JoinCardPath(dir), r);
    std::vector<Entry> entries;
    if (const std::uint32_t r = card.List(entries); r != NUVRA_OK) return Fail("get", JoinCardPath(dir), r);
    for (const Entry& entry : entries) {
        if (entry.IsLabel()) continue;
        const std::string path = local + "/" + entry.Name();
        int status = kExitOk;
        if (entry.IsDir()) {
            std::vector<std::string> inside = dir;
            inside.push_back(entry.Name());
            status = GetTree(card, inside, path, overwrite);
        } else {
            status = GetFile(card, dir, entry, path, overwrite);
        }
        if (status != kExitOk) return status;
    }
    return kExitOk;
}

}  // namespace

int CmdPut(const Args& args) {
    const std::vector<std::string>& rest = args.rest;
    const std::vector<std::string> sources(rest.begin() + 1, rest.end() - 1);
    Card card(rest.front());
    if (!card.Open("put")) return kExitFailed;
    std::uint32_t code = NUVRA_OK;
    const std::optional<CardLayout> layout = ReadLayout(card.Name(), code);
    PutJob job{card, args.Has('o'), layout ? layout->ClusterBytes() : 0};

    CardTarget target;
    if (const std::uint32_t r = ResolveCardTarget(card, rest.back(), target); r != NUVRA_OK)
        return Fail("put", rest.back(), r);
    if (sources.size() > 1 && !target.name.empty()) return Fail("put", rest.back(), NUVRA_E_NOT_DIR);
    for (const std::string& source : sources) {
        int status = kExitOk;
        struct stat info {};
        if (source == "-") {
            if (target.name.empty()) return UsageError("put", "standard input needs a file name on the card");
            status = PutStream(job, STDIN_FILENO, 0, target.dir, target.name, "standard input");
        } else if (stat(source.c_str(), &info) != 0) {
            status = FailText("put", source, Errno());
        } else if (S_ISDIR(info.st_mode)) {
            status = args.Has('r')
                         ? PutTree(job, source, target.dir, target.name.empty() ? Basename(source) : target.name)
                         : FailText("put", source, "is a directory (use -r)");
        } else {
            status = PutFile(job, source, target.dir, target.name.empty() ? Basename(source) : target.name);
        }
        if (status != kExitOk) return status;
    }
    return kExitOk;
}

int CmdGet(const Args& args) {
    const std::vector<std::string>& rest = args.rest;
    const std::vector<std::string> sources(rest.begin() + 1, rest.end() - 1);
    const std::string& local = rest.back();
    const bool toStdout = local == "-";
    std::error_code error;
    const bool intoDir = !toStdout && fs::is_directory(local, error);
    if (sources.size() > 1 && !toStdout && !intoDir) return FailText("get", local, "is not a directory");
    Card card(rest.front());
    if (!card.Open("get")) return kExitFailed;

    for (const std::string& source : sources) {
        std::vector<std::string> names = SplitCardPath(source);
        std::vector<std::string> dir = names;
        std::optional<Entry> entry;
        if (!names.empty()) {
            dir.pop_back();
            if (const std::uint32_t r = card.Enter(dir); r != NUVRA_OK) return Fail("get", source, r);
            entry = card.Find(names.back());
            if (!entry) return Fail("get", source, NUVRA_E_NOT_FOUND);
        }
        const bool isDir = !entry || entry->IsDir();
        int status = kExitOk;
        if (isDir && !args.Has('r')) {
            status = FailText("get", source, "is a directory (use -r)");
        } else if (isDir && toStdout) {
            status = UsageError("get", "a directory cannot go to standard output");
        } else if (isDir) {
            const std::string name = entry ? entry->Name() : "card";
            status = GetTree(card, names, intoDir ? local + "/" + name : local, args.Has('o'));
        } else if (toStdout) {
            std::string localFailure;
            status = GetStream(card, dir, *entry, STDOUT_FILENO, "standard output", localFailure);
        } else {
            status = GetFile(card, dir, *entry, intoDir ? local + "/" + entry->Name() : local, args.Has('o'));
        }
        if (status != kExitOk) return status;
    }
    return kExitOk;
}

}  // namespace nuvractl
