// The mount: FUSE 3's high-level calls answered by nuvra_fs.h.  FUSE gives
// every call an absolute path, which is what the file-system API takes; an
// open file's nuvra_file travels in the fuse_file_info's fh.  FUSE runs the
// calls on several threads at once; the library lets them take turns.
#include "fuse_mount.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "nuvra.h"
#include "nuvra_fs.h"

#if NUVRA_HAVE_FUSE3
#define FUSE_USE_VERSION 312
#include <fuse.h>
#endif

namespace nuvractl {
namespace {

// Asked of the mount's root by umount: the mount's process id, so that
// umount can wait until it has written the card back and let it go.
constexpr unsigned kMountPidIoctl = _IOR('N', 0x70, std::uint32_t);

struct ErrnoRow {
    std::uint32_t code;
    int error;
};

// What a program expects to see for each answer of the library.  A card that
// was pulled, cut short or went unreadable answers EIO, as does any code not
// listed.
constexpr ErrnoRow kErrnoTable[] = {
    {NUVRA_E_DISK_FULL, ENOSPC},
    {NUVRA_E_DIR_FULL, ENOSPC},  // a full root directory, as other FAT systems say
    {NUVRA_E_DIR_CHAIN, EIO},
    {NUVRA_E_BAD_FORMAT, EIO},
    {NUVRA_E_NOT_READY, EIO},
    {NUVRA_E_DIR_READONLY, EACCES},
    {NUVRA_E_DIR_NOT_EMPTY, ENOTEMPTY},
    {NUVRA_E_NOT_DIR, ENOTDIR},
    {NUVRA_E_DIR_IN_USE, EBUSY},
    {NUVRA_E_NOT_FOUND, ENOENT},
    {NUVRA_E_WRITE_LOCKED, EBUSY},
    {NUVRA_E_FILE_READONLY, EACCES},
    {NUVRA_E_ACCESS, EBADF},
    {NUVRA_E_FILE_IN_USE, EBUSY},
    {NUVRA_E_BAD_FILE_HANDLE, EBADF},
    {NUVRA_E_EXISTS, EEXIST},
    {NUVRA_E_LONG_NAME_EXISTS, EEXIST},
    {NUVRA_E_TOO_MANY, ENFILE},  // the card's table of open files, shared by every process
    {NUVRA_E_INVALID_ARG, EINVAL},
    {NUVRA_E_BAD_HANDLE, EBADF},
    {NUVRA_E_DEVICE_IN_USE, EBUSY},
    {NUVRA_E_NO_MEMORY, ENOMEM},
    {NUVRA_E_BUSY, EBUSY},
    {NUVRA_E_IS_DIR, EISDIR},
    {NUVRA_E_NAME_TOO_LONG, ENAMETOOLONG},
    {CVN_E_WRITE_PROTECTED, EROFS},
    {CVN_E_IO, EIO},
    {CVN_E_NO_DEVICE, EIO},
    {CVN_E_OUT_OF_RANGE, EIO},
    {CVN_E_FORMAT_RUNNING, EBUSY},
    {CVN_E_NO_MEMORY, ENOMEM},
};

}  // namespace

int ErrnoOf(std::uint32_t code) {
    if (code == NUVRA_OK) return 0;
    for (const ErrnoRow& row : kErrnoTable) {
        if (row.code == code) return row.error;
    }
    return EIO;
}

namespace {

// Runs argv (no shell) and gives its exit status, -1 when it could not run.
int RunProgram(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    for (const std::string& word : argv) pointers.push_back(const_cast<char*>(word.c_str()));
    pointers.push_back(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::execvp(pointers[0], pointers.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The mount's process id, asked of its root; none when DIR is no mount of ours.
bool AskMountPid(const std::string& dir, pid_t& pid) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    std::uint32_t answer = 0;
    const bool asked = ::ioctl(fd, kMountPidIoctl, &answer) == 0;
    ::close(fd);
    if (!asked || answer == 0 || answer > static_cast<std::uint32_t>(INT_MAX)) return false;
    pid = static_cast<pid_t>(answer);
    return true;
}

}  // namespace

int CmdUmount(const Args& args) {
    const std::string& dir = args.rest[0];
    pid_t pid = 0;
    const bool ours = AskMountPid(dir, pid);
    const int status = RunProgram({"fusermount3", "-u", dir});
    if (status == 127 || status < 0)
        return FailText("umount", dir, "could not run fusermount3 (apt-get install fuse3)");
    if (status != 0) return FailText("umount", dir, "fusermount3 -u failed");
    if (!ours) return kExitOk;
    // The mount writes the card back once the kernel has let it go; the
    // card is free for other programs when the mount's process has ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::kill(pid, 0) == 0 || errno == EPERM) {
        if (std::chrono::steady_clock::now() > deadline)
            return FailText("umount", dir, "the mount did not end within 60 s (process " + std::to_string(pid) + ")");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return kExitOk;
}

#if !NUVRA_HAVE_FUSE3

int CmdMount(const Args&) {
    return FailText("mount", "", "this nuvractl was built without FUSE 3 (apt-get install libfuse3-dev, then rebuild)");
}

#else

namespace {

// What one open(2) holds.  A card file has one writer at a time, and the
// kernel tells of a file's last close (release) only some time after
// close(2) returned: a program that closes a file and opens it again at
// once would find its own old handle still writing.  So every close(2)
// (FUSE's flush) closes the card's file, and a later call through the same
// open file (a dup'd descriptor, a mapping) opens it again by its path.
struct OpenFile {
    std::mutex mutex;
    nuvra_file* file = nullptr;  // null between a flush and the next call; guarded by mutex
    std::uint32_t flags = 0;     // those of a reopen: no create, no truncate
};

// One mounted card: the volume FUSE's calls work on, reached through
// fuse's private_data.
class FuseMount {
public:
    FuseMount(std::string card, bool readOnly) : card_(std::move(card)), readOnly_(readOnly) {}

    // Mounts the card on dir and serves it until it is unmounted; gives the
    // exit status.
    int Run(const std::string& dir, bool foreground);

private:
    static FuseMount& Self() { return *static_cast<FuseMount*>(fuse_get_context()->private_data); }
    static OpenFile* OpenOf(const fuse_file_info* fi) {
        return fi == nullptr ? nullptr : reinterpret_cast<OpenFile*>(static_cast<std::uintptr_t>(fi->fh));
    }
    // The card's file of an open file, opened again after a flush; null with
    // *code set when it cannot be.  The caller holds open.mutex.
    nuvra_file* FileOf(OpenFile& open, const char* path, std::uint32_t* code);
    static int Start(const char* path, std::uint32_t flags, fuse_file_info* fi);
    // A read or a write: transfer(file, &done) on the card's file of fi at
    // offset; the bytes it moved, else the errno of its failure.
    template <typename Transfer>
    static int Move(const char* path, size_t size, off_t offset, fuse_file_info* fi, Transfer transfer);
    static int Answer(std::uint32_t code) { return -ErrnoOf(code); }
    static fuse_operations Operations();

    static void* Init(fuse_conn_info* conn, fuse_config* cfg);
    static int GetAttr(const char* path, struct stat* st, fuse_file_info* fi);
    static int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset, fuse_file_info* fi,
                       fuse_readdir_flags flags);
    static int Open(const char* path, fuse_file_info* fi);
    static int Create(const char* path, mode_t mode, fuse_file_info* fi);
    static int Read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi);
    static int Write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* fi);
    static int Flush(const char* path, fuse_file_info* fi);
    static int Release(const char* path, fuse_file_info* fi);
    static int Fsync(const char* path, int dataOnly, fuse_file_info* fi);
    static int Truncate(const char* path, off_t size, fuse_file_info* fi);
    static int Unlink(const char* path);
    static int Mkdir(const char* path, mode_t mode);
    static int Rmdir(const char* path);
    static int Rename(const char* from, const char* to, unsigned int flags);
    static int Utimens(const char* path, const struct timespec times[2], fuse_file_info* fi);
    static int Chmod(const char* path, mode_t mode, fuse_file_info* fi);
    static int Chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi);
    static int StatFs(const char* path, struct statvfs* st);
    static int Ioctl(const char* path, unsigned int cmd, void* arg, fuse_file_info* fi, unsigned int flags, void* data);

    void Fill(const nuvra_entry& entry, struct stat* st) const;
    int Replace(const char* from, const char* to);
    [[nodiscard]] bool SameEntry(const char* from, const nuvra_entry& a, const char* to, const nuvra_entry& b) const;

    std::string card_;
    bool readOnly_;
    nuvra_volume* volume_ = nullptr;
    std::uint32_t clusterBytes_ = 512;
    uid_t uid_ = ::getuid();
    gid_t gid_ = ::getgid();
};

bool IsRoot(const char* path) { return path[0] == '\0' || std::strcmp(path, "/") == 0; }

std::string ParentOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::int64_t SecondsOf(const timespec& time) {
    return time.tv_nsec == UTIME_NOW ? static_cast<std::int64_t>(std::time(nullptr))
                                     : static_cast<std::int64_t>(time.tv_sec);
}

void FuseMount::Fill(const nuvra_entry& entry, struct stat* st) const {
    *st = {};
    const bool readOnlyEntry = (entry.attributes & NUVRA_ATTR_READ_ONLY) != 0;
    if (entry.is_directory != 0) {
        st->st_mode = S_IFDIR | (readOnlyEntry ? 0555 : 0755);
        st->st_nlink = 2;
    } else {
        st->st_mode = S_IFREG | (readOnlyEntry ? 0444 : 0644);
        st->st_nlink = 1;
    }
    st->st_uid = uid_;
    st->st_gid = gid_;
    // A file holds at most 4 GiB - 1 bytes, which off_t always holds.
    st->st_size = static_cast<off_t>(entry.size);
    st->st_blksize = static_cast<blksize_t>(clusterBytes_);
    const std::uint64_t clusters = (entry.size + clusterBytes_ - 1) / clusterBytes_;
    st->st_blocks = static_cast<blkcnt_t>(clusters * (clusterBytes_ / 512));
    st->st_mtim.tv_sec = static_cast<time_t>(entry.modified);
    st->st_atim.tv_sec = static_cast<time_t>(entry.accessed != 0 ? entry.accessed : entry.modified);
    // FAT keeps no change time: the modification time stands for it.
    st->st_ctim.tv_sec = static_cast<time_t>(entry.modified);
}

void* FuseMount::Init(fuse_conn_info*, fuse_config* cfg) {
    // Names match without regard to case, so one file may stand under two
    // names in the kernel's caches: keep the caches short, and never keep
    // a name that was not found.
    cfg->entry_timeout = 1.0;
    cfg->attr_timeout = 1.0;
    cfg->negative_timeout = 0.0;
    cfg->use_ino = 0;
    return fuse_get_context()->private_data;
}

int FuseMount::GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
    FuseMount& self = Self();
    nuvra_entry entry{};
    std::uint32_t code = NUVRA_OK;
    OpenFile* open = OpenOf(fi);
    if (open != nullptr) {
        std::lock_guard<std::mutex> hold(open->mutex);
        code = open->file != nullptr ? nuvra_fstat(open->file, &entry) : nuvra_stat(self.volume_, path, &entry);
    } else {
        code = nuvra_stat(self.volume_, path, &entry);
    }
    if (code != NUVRA_OK) return Answer(code);
    self.Fill(entry, st);
    return 0;
}

int FuseMount::ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                       fuse_readdir_flags) {
    FuseMount& self = Self();
    nuvra_dir* dir = nullptr;
    std::uint32_t code = nuvra_opendir(self.volume_, path, &dir);
    if (code != NUVRA_OK) return Answer(code);
    struct stat st {};
    st.st_mode = S_IFDIR;
    fill(buffer, ".", &st, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", &st, 0, static_cast<fuse_fill_dir_flags>(0));
    nuvra_entry entry{};
    int found = 0;
    while ((code = nuvra_readdir(dir, &entry, &found)) == NUVRA_OK && found != 0) {
        self.Fill(entry, &st);
        if (fill(buffer, entry.name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
    }
    const std::uint32_t closed = nuvra_closedir(dir);
    return Answer(code != NUVRA_OK ? code : closed);
}

std::uint32_t OpenFlags(int flags) {
    std::uint32_t open = 0;
    switch (flags & O_ACCMODE) {
        case O_WRONLY: open = NUVRA_O_WRITE; break;
        case O_RDWR: open = NUVRA_O_READ | NUVRA_O_WRITE; break;
        default: open = NUVRA_O_READ; break;
    }
    // O_APPEND needs nothing here: the kernel gives every write of an
    // appending file the offset of the file's end.
    if ((flags & O_TRUNC) != 0 && (open & NUVRA_O_WRITE) != 0) open |= NUVRA_O_TRUNCATE;
    return open;
}

nuvra_file* FuseMount::FileOf(OpenFile& open, const char* path, std::uint32_t* code) {
    *code = NUVRA_OK;
    if (open.file == nullptr) *code = nuvra_open(volume_, path, open.flags, &open.file);
    return open.file;
}

int FuseMount::Start(const char* path, std::uint32_t flags, fuse_file_info* fi) {
    auto open = std::make_unique<OpenFile>();
    const std::uint32_t code = nuvra_open(Self().volume_, path, flags, &open->file);
    if (code != NUVRA_OK) return Answer(code);
    open->flags = flags & (NUVRA_O_READ | NUVRA_O_WRITE);
    fi->fh = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(open.release()));
    return 0;
}

int FuseMount::Open(const char* path, fuse_file_info* fi) { return Start(path, OpenFlags(fi->flags), fi); }

// The mode is not kept: a new file is writable until chmod takes its write bit.
int FuseMount::Create(const char* path, mode_t, fuse_file_info* fi) {
    std::uint32_t flags = OpenFlags(fi->flags) | NUVRA_O_CREATE;
    if ((fi->flags & O_EXCL) != 0) flags |= NUVRA_O_EXCLUSIVE;
    return Start(path, flags, fi);
}

// A read or write that moved some bytes before it failed answers the bytes;
// the program's next call meets the failure.
template <typename Transfer>
int FuseMount::Move(const char* path, size_t size, off_t offset, fuse_file_info* fi, Transfer transfer) {
    if (offset < 0 || size > static_cast<size_t>(INT_MAX)) return -EINVAL;
    OpenFile& open = *OpenOf(fi);
    std::lock_guard<std::mutex> hold(open.mutex);
    std::uint32_t code = NUVRA_OK;
    nuvra_file* file = Self().FileOf(open, path, &code);
    if (file == nullptr) return Answer(code);
    size_t done = 0;
    code = transfer(file, &done);
    if (code != NUVRA_OK && done == 0) return Answer(code);
    return static_cast<int>(done);
}

int FuseMount::Read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    return Move(path, size, offset, fi, [&](nuvra_file* file, size_t* done) {
        return nuvra_pread(file, buffer, size, static_cast<std::uint64_t>(offset), done);
    });
}

int FuseMount::Write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    return Move(path, size, offset, fi, [&](nuvra_file* file, size_t* done) {
        return nuvra_pwrite(file, buffer, size, static_cast<std::uint64_t>(offset), done);
    });
}

// Every close(2) writes the file back and closes it on the card, so that a
// program that closed its files has them on the card whatever happens to
// the mount later, sees a failing write-back in close's answer, and may
// open the file again at once.
int FuseMount::Flush(const char*, fuse_file_info* fi) {
    OpenFile& open = *OpenOf(fi);
    std::lock_guard<std::mutex> hold(open.mutex);
    if (open.file == nullptr) return 0;
    const std::uint32_t code = nuvra_close(open.file);
    open.file = nullptr;
    return Answer(code);
}

int FuseMount::Release(const char*, fuse_file_info* fi) {
    const std::unique_ptr<OpenFile> open(OpenOf(fi));
    fi->fh = 0;
    if (open->file == nullptr) return 0;
    return Answer(nuvra_close(open->file));
}

int FuseMount::Fsync(const char*, int, fuse_file_info* fi) {
    OpenFile& open = *OpenOf(fi);
    std::lock_guard<std::mutex> hold(open.mutex);
    if (open.file == nullptr) return 0;  // closed by a flush: on the card already
    return Answer(nuvra_sync(open.file));
}

int FuseMount::Truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (size < 0) return -EINVAL;
    const auto bytes = static_cast<std::uint64_t>(size);
    if (OpenFile* open = OpenOf(fi); open != nullptr && (open->flags & NUVRA_O_WRITE) != 0) {
        std::lock_guard<std::mutex> hold(open->mutex);
        std::uint32_t code = NUVRA_OK;
        nuvra_file* file = Self().FileOf(*open, path, &code);
        return Answer(file == nullptr ? code : nuvra_truncate(file, bytes));
    }
    nuvra_file* file = nullptr;
    std::uint32_t code = nuvra_open(Self().volume_, path, NUVRA_O_WRITE, &file);
    if (code != NUVRA_OK) return Answer(code);
    code = nuvra_truncate(file, bytes);
    const std::uint32_t closed = nuvra_close(file);
    return Answer(code != NUVRA_OK ? code : closed);
}

int FuseMount::Unlink(const char* path) { return Answer(nuvra_unlink(Self().volume_, path)); }

int FuseMount::Mkdir(const char* path, mode_t) { return Answer(nuvra_mkdir(Self().volume_, path)); }

int FuseMount::Rmdir(const char* path) { return Answer(nuvra_rmdir(Self().volume_, path)); }

// Whether the two paths, whose entries are a and b, name one entry: a
// rename that changes case alone, or an 8.3 alias and its long name.
bool FuseMount::SameEntry(const char* from, const nuvra_entry& a, const char* to, const nuvra_entry& b) const {
    nuvra_entry parentA{};
    nuvra_entry parentB{};
    if (std::strcmp(a.name, b.name) != 0) return false;
    return nuvra_stat(volume_, ParentOf(from).c_str(), &parentA) == NUVRA_OK &&
           nuvra_stat(volume_, ParentOf(to).c_str(), &parentB) == NUVRA_OK &&
           parentA.first_cluster == parentB.first_cluster;
}

// rename(2) replaces what stands at to: a file by a file, an empty
// directory by a directory.
int FuseMount::Replace(const char* from, const char* to) {
    nuvra_entry source{};
    nuvra_entry target{};
    std::uint32_t code = nuvra_stat(volume_, from, &source);
    if (code != NUVRA_OK) return Answer(code);
    code = nuvra_stat(volume_, to, &target);
    if (code == NUVRA_E_NOT_FOUND) return Answer(nuvra_rename(volume_, from, to, 0));
    if (code != NUVRA_OK) return Answer(code);
    if (SameEntry(from, source, to, target)) {
        code = nuvra_rename(volume_, from, to, 0);
        return code == NUVRA_E_EXISTS ? 0 : Answer(code);  // the same name: nothing to do
    }
    if (target.is_directory == 0) {
        if (source.is_directory != 0) return -ENOTDIR;
        return Answer(nuvra_rename(volume_, from, to, NUVRA_RENAME_REPLACE));
    }
    if (source.is_directory == 0) return -EISDIR;
    code = nuvra_rmdir(volume_, to);
    if (code != NUVRA_OK) return Answer(code);
    return Answer(nuvra_rename(volume_, from, to, 0));
}

int FuseMount::Rename(const char* from, const char* to, unsigned int flags) {
    FuseMount& self = Self();
    if ((flags & RENAME_EXCHANGE) != 0) return -EINVAL;
    if ((flags & RENAME_NOREPLACE) != 0) return Answer(nuvra_rename(self.volume_, from, to, 0));
    return self.Replace(from, to);
}

// The root keeps no times and no attributes on FAT: setting them there
// changes nothing and is no error, so that tar and cp -a can restore a tree
// onto the mount's top.
int FuseMount::Utimens(const char* path, const struct timespec times[2], fuse_file_info*) {
    if (IsRoot(path)) return 0;
    std::int64_t accessed = 0;
    std::int64_t modified = 0;
    const std::int64_t* accessedPtr = nullptr;
    const std::int64_t* modifiedPtr = nullptr;
    if (times == nullptr) {
        accessed = modified = static_cast<std::int64_t>(std::time(nullptr));
        accessedPtr = &accessed;
        modifiedPtr = &modified;
    } else {
        if (times[0].tv_nsec != UTIME_OMIT) accessedPtr = &(accessed = SecondsOf(times[0]));
        if (times[1].tv_nsec != UTIME_OMIT) modifiedPtr = &(modified = SecondsOf(times[1]));
    }
    if (accessedPtr == nullptr && modifiedPtr == nullptr) return 0;
    return Answer(nuvra_set_times(Self().volume_, path, modifiedPtr, accessedPtr, nullptr));
}

// The owner's write bit is the read-only attribute; every other bit of the
// mode has nothing on FAT to stand for.
int FuseMount::Chmod(const char* path, mode_t mode, fuse_file_info*) {
    FuseMount& self = Self();
    if (IsRoot(path)) return 0;
    nuvra_entry entry{};
    const std::uint32_t code = nuvra_stat(self.volume_, path, &entry);
    if (code != NUVRA_OK) return Answer(code);
    std::uint32_t attributes =
        entry.attributes & (NUVRA_ATTR_READ_ONLY | NUVRA_ATTR_HIDDEN | NUVRA_ATTR_SYSTEM | NUVRA_ATTR_ARCHIVE);
    if ((mode & S_IWUSR) != 0) {
        attributes &= ~NUVRA_ATTR_READ_ONLY;
    } else {
        attributes |= NUVRA_ATTR_READ_ONLY;
    }
    if (attributes == (entry.attributes & ~(NUVRA_ATTR_DIRECTORY | NUVRA_ATTR_VOLUME))) return 0;
    return Answer(nuvra_set_attributes(self.volume_, path, attributes));
}

// Every entry belongs to the user who mounted the card: a change of owner to
// that user is no change, any other is refused, as on FAT drivers elsewhere.
int FuseMount::Chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
    FuseMount& self = Self();
    nuvra_entry entry{};
    const std::uint32_t code = nuvra_stat(self.volume_, path, &entry);
    if (code != NUVRA_OK) return Answer(code);
    const bool sameUser = uid == static_cast<uid_t>(-1) || uid == self.uid_;
    const bool sameGroup = gid == static_cast<gid_t>(-1) || gid == self.gid_;
    return sameUser && sameGroup ? 0 : -EPERM;
}

int FuseMount::StatFs(const char*, struct statvfs* st) {
    nuvra_volume_info info{};
    const std::uint32_t code = nuvra_statvfs(Self().volume_, &info);
    if (code != NUVRA_OK) return Answer(code);
    *st = {};
    st->f_bsize = info.cluster_bytes;
    st->f_frsize = info.cluster_bytes;
    st->f_blocks = info.total_clusters;
    st->f_bfree = info.free_clusters;
    st->f_bavail = info.free_clusters;
    st->f_namemax = 255;
    if (info.read_only != 0) st->f_flag |= ST_RDONLY;
    return 0;
}

int FuseMount::Ioctl(const char* path, unsigned int cmd, void*, fuse_file_info*, unsigned int, void* data) {
    if (cmd != kMountPidIoctl || !IsRoot(path) || data == nullptr) return -ENOTTY;
    const auto pid = static_cast<std::uint32_t>(::getpid());
    std::memcpy(data, &pid, sizeof pid);
    return 0;
}

fuse_operations FuseMount::Operations() {
    fuse_operations ops{};
    ops.init = Init;
    ops.getattr = GetAttr;
    ops.readdir = ReadDir;
    ops.open = Open;
    ops.create = Create;
    ops.read = Read;
    ops.write = Write;
    ops.flush = Flush;
    ops.release = Release;
    ops.fsync = Fsync;
    ops.truncate = Truncate;
    ops.unlink = Unlink;
    ops.mkdir = Mkdir;
    ops.rmdir = Rmdir;
    ops.rename = Rename;
    ops.utimens = Utimens;
    ops.chmod = Chmod;
    ops.chown = Chown;
    ops.statfs = StatFs;
    ops.ioctl = Ioctl;
    return ops;
}

// FUSE's option text takes a comma or a backslash only escaped.
std::string OptionText(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (c == ',' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string AbsoluteCard(const std::string& card) {
    if (card.rfind("sim:", 0) == 0) return card;
    char* resolved = ::realpath(card.c_str(), nullptr);
    if (resolved == nullptr) return card;
    std::string path = resolved;
    std::free(resolved);
    return path;
}

int FuseMount::Run(const std::string& dir, bool foreground) {
    const std::uint32_t mountFlags = readOnly_ ? NUVRA_MOUNT_READ_ONLY : 0u;
    // The card is mounted before the directory, so that a card that cannot
    // be mounted is told here and a program that finds the directory
    // mounted finds the card there.  A background mount's own process
    // mounts the card again (a fork keeps no locks of its parent's threads).
    std::uint32_t code = nuvra_mount(card_.c_str(), mountFlags, &volume_);
    if (code != NUVRA_OK) return Fail("mount", card_, code);
    nuvra_volume_info info{};
    code = nuvra_statvfs(volume_, &info);
    if (code != NUVRA_OK || !foreground) {
        const std::uint32_t unmounted = nuvra_unmount(volume_);
        volume_ = nullptr;
        if (code == NUVRA_OK) code = unmounted;
    }
    if (code != NUVRA_OK) return Fail("mount", card_, code);
    clusterBytes_ = info.cluster_bytes >= 512 ? info.cluster_bytes : 512;

    const std::string name = info.label[0] != '\0' ? std::string(info.label) : card_;
    std::string options = "fsname=" + OptionText(name) + ",subtype=nuvra";
    if (readOnly_) options += ",ro";
    std::vector<std::string> words = {"nuvractl", "-o", options};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    const fuse_operations ops = Operations();
    fuse* session = fuse_new(&fargs, &ops, sizeof ops, this);
    fuse_opt_free_args(&fargs);
    const char* const kCannotMountHere =
        "could not mount here (an existing directory, /dev/fuse and fusermount3 needed)";
    if (session == nullptr) {
        if (volume_ != nullptr) (void)nuvra_unmount(volume_);
        volume_ = nullptr;
        return FailText("mount", dir, "FUSE refused the mount's options");
    }

    // What a background mount's process tells its parent: the card's code,
    // then whether the directory was mounted.
    struct Ready {
        std::uint32_t code = NUVRA_E_INTERNAL;
        std::uint32_t mounted = 0;
    };
    int ready[2] = {-1, -1};
    if (!foreground) {
        if (::pipe(ready) != 0) {
            fuse_destroy(session);
            return FailText("mount", dir, std::strerror(errno));
        }
        const pid_t child = ::fork();
        if (child < 0) {
            fuse_destroy(session);
            return FailText("mount", dir, std::strerror(errno));
        }
        if (child > 0) {
            // The parent answers what the mount's process found.
            ::close(ready[1]);
            Ready answer;
            const bool told = ::read(ready[0], &answer, sizeof answer) == static_cast<ssize_t>(sizeof answer);
            ::close(ready[0]);
            if (!told) answer = Ready{};
            if (answer.code != NUVRA_OK) return Fail("mount", card_, answer.code);
            if (answer.mounted == 0) return FailText("mount", dir, kCannotMountHere);
            std::fflush(stdout);
            ::_exit(kExitOk);
        }
        ::close(ready[0]);
        ::setsid();
        code = nuvra_mount(card_.c_str(), mountFlags, &volume_);
    }
    const bool mounted = code == NUVRA_OK && fuse_mount(session, dir.c_str()) == 0;
    if (!foreground) {
        const Ready answer{code, mounted ? 1u : 0u};
        (void)::write(ready[1], &answer, sizeof answer);
        ::close(ready[1]);
        if (mounted) {
            (void)::chdir("/");
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
                if (null > 2) ::close(null);
            }
        }
    }
    if (!mounted) {
        if (volume_ != nullptr) (void)nuvra_unmount(volume_);
        volume_ = nullptr;
        fuse_destroy(session);
        if (!foreground) return kExitFailed;
        return code != NUVRA_OK ? Fail("mount", card_, code) : FailText("mount", dir, kCannotMountHere);
    }

    fuse_session* se = fuse_get_session(session);
    (void)fuse_set_signal_handlers(se);
    fuse_loop_config* config = fuse_loop_cfg_create();
    const int loop = config != nullptr ? fuse_loop_mt(session, config) : fuse_loop(session);
    if (config != nullptr) fuse_loop_cfg_destroy(config);
    fuse_remove_signal_handlers(se);
    // Everything goes back to the card before the kernel's last hold on the
    // mount goes: umount waits for this process to end.
    code = nuvra_unmount(volume_);
    volume_ = nullptr;
    fuse_unmount(session);
    fuse_destroy(session);
    if (code != NUVRA_OK) return Fail("mount", card_, code);
    return loop == 0 ? kExitOk : kExitFailed;
}

}  // namespace

int CmdMount(const Args& args) {
    bool readOnly = false;
    std::size_t first = 0;
    if (args.Has('o')) {
        // -o takes a list of ro and rw, the word after the options.
        if (args.rest.size() < 3) return UsageError("mount", "-o needs ro or rw");
        std::string list = args.rest[0];
        std::size_t start = 0;
        while (start <= list.size()) {
            const std::size_t comma = list.find(',', start);
            const std::string word = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (word == "ro") {
                readOnly = true;
            } else if (word == "rw") {
                readOnly = false;
            } else {
                return UsageError("mount", "unknown mount option \"" + word + "\" (ro or rw)");
            }
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        first = 1;
    }
    if (args.rest.size() != first + 2) return UsageError("mount", "needs CARD and DIR");
    FuseMount mount(AbsoluteCard(args.rest[first]), readOnly);
    return mount.Run(args.rest[first + 1], args.Has('f'));
}

#endif

}  // namespace nuvractl
