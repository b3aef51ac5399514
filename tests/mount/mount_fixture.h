#pragma once
// The mount tests' pieces: cards made as users' cards are made (mkfs.fat with
// its defaults and with FAT12, our own templates), a mount of one through
// `nuvractl mount -f` in a folder of the test's own, unmounted on every way
// out, and the oracles' verdict on the card after the unmount.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/oracle.h"

extern char** environ;

namespace nuvra::test {

inline std::string EnvOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// Why mount tests cannot run here; "" when they can.
inline std::string MountSkipReason() {
    if (std::getenv("NUVRA_MOUNT") == nullptr)
        return "nuvractl was built without FUSE 3 (apt-get install libfuse3-dev)";
    if (std::getenv("NUVRACTL") == nullptr) return "NUVRACTL is not set: the tool is not built";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse to mount through";
    if (::geteuid() != 0) return "mounting needs root here";
    if (!HaveTool("fusermount3")) return "fusermount3 not found; install with: apt-get install fuse3";
    if (!HaveTool("mkfs.fat") || !HaveTool("fsck.fat") || !HaveTool("mcopy"))
        return "needs dosfstools and mtools: apt-get install dosfstools mtools";
    return "";
}

#define NUVRA_REQUIRE_MOUNT()                                                                            \
    do {                                                                                                 \
        if (const std::string why = ::nuvra::test::MountSkipReason(); !why.empty()) GTEST_SKIP() << why; \
    } while (0)

inline std::string Nuvractl() { return EnvOr("NUVRACTL", "nuvractl"); }

inline std::string ReadLocal(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline void WriteLocal(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Writes bytes to a new file through POSIX calls; errno of the first
// failing call, 0 on success.
inline int PutFile(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return errno;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0) {
            const int error = errno;
            ::close(fd);
            return error;
        }
        done += static_cast<std::size_t>(put);
    }
    return ::close(fd) == 0 ? 0 : errno;
}

// A kind of card: how it is made and where its volume starts.
struct CardKind {
    const char* name;
    std::uint32_t sectors;
    std::vector<std::string> mkfsOptions;  // mkfs.fat's; empty with a template set
    const char* templateSet;               // "a" or "b" for our own format, else null
};

inline const std::vector<CardKind>& CardKinds() {
    static const std::vector<CardKind> kinds = {
        {"MkfsDefaults16M", 32000, {}, nullptr},
        {"MkfsFat12_4M", 8000, {"-F", "12"}, nullptr},
        {"TemplateA16M", 32000, {}, "a"},
        {"TemplateB32M", 64000, {}, "b"},
    };
    return kinds;
}

inline const CardKind& KindNamed(const std::string& name) {
    for (const CardKind& kind : CardKinds()) {
        if (name == kind.name) return kind;
    }
    ADD_FAILURE() << "no card kind " << name;
    return CardKinds().front();
}

// Makes a card of that kind; records a fatal failure when it cannot.
inline void MakeCard(const CardKind& kind, const std::string& image) {
    if (kind.templateSet == nullptr) {
        MakeMkfsImage(image, kind.sectors, kind.mkfsOptions);
        return;
    }
    const CommandResult made = Run({Nuvractl(), "mkimage", "-o", image, std::to_string(kind.sectors)});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const CommandResult formatted = Run({Nuvractl(), "format", image, kind.templateSet});
    ASSERT_EQ(formatted.exitCode, 0) << formatted.err;
}

// A test on a card of the kind its parameter names (a CardKinds() name),
// made in a scratch folder of its own once the mount can run here.
class CardOfKindTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        NUVRA_REQUIRE_MOUNT();
        image_ = scratch_.File("card.img");
        ASSERT_NO_FATAL_FAILURE(MakeCard(KindNamed(GetParam()), image_));
        offset_ = VolumeOffset(image_);
    }
    ScratchDir scratch_;
    std::string image_;
    std::uint64_t offset_ = 0;
};

// fsck.fat -n's findings on the card; our templates' all-zero boot-sector
// label, which fsck.fat reports and nothing else, counts as clean.
inline std::string CardFindings(const std::string& image) {
    std::string findings = FsckFindings(image, VolumeOffset(image));
    static const std::regex kTemplateLabel(
        R"(Label '' stored in boot sector is not valid\.\n  Auto-removing label from boot sector\.\n)"
        R"(Leaving filesystem unchanged\.\nexit code 1\n)");
    return std::regex_replace(findings, kTemplateLabel, "");
}

// Whether something is mounted on dir, by the kernel's table: a mount whose
// process died answers no stat, yet stays until it is unmounted.
inline bool IsMountPoint(const std::string& dir) {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string source;
        std::string target;
        fields >> source >> target;
        // The table writes a space, a tab, a newline and a backslash as \ooo.
        std::string path;
        for (std::size_t i = 0; i < target.size(); ++i) {
            if (target[i] == '\\' && i + 3 < target.size()) {
                path += static_cast<char>(std::stoi(target.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                path += target[i];
            }
        }
        if (path == dir) return true;
    }
    return false;
}

// A program run in the background with its output in a log file, for runs
// side by side and for a kill in the middle; ended on the way out.
class Spawned {
public:
    Spawned(std::vector<std::string> words, const std::string& log) : log_(log) {
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Spawned() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)::waitpid(pid_, nullptr, 0);
        }
    }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    [[nodiscard]] pid_t Pid() const { return pid_; }
    [[nodiscard]] std::string Log() const { return ReadLocal(log_); }
    void Kill(int signal) const {
        if (pid_ > 0) ::kill(pid_, signal);
    }
    // Whether it still runs; one that has ended is reaped, and Wait answers
    // its status at once.
    [[nodiscard]] bool Running() { return pid_ > 0 && !Reap(WNOHANG); }
    // The exit status (128 + the signal of one killed); -1 when it did not
    // start, or ran past the budget and was killed then.
    int Wait(std::chrono::seconds budget) {
        const auto deadline = std::chrono::steady_clock::now() + budget;
        while (Running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                (void)Reap(0);
                status_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }

private:
    bool Reap(int options) {
        int status = 0;
        if (::waitpid(pid_, &status, options) != pid_) return false;
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    std::string log_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Unmounts dir lazily on the way out if a test left it mounted (a mount in
// the background, which no MountedCard holds).
struct UnmountOnExit {
    std::string dir;
    explicit UnmountOnExit(std::string folder) : dir(std::move(folder)) {}
    ~UnmountOnExit() {
        if (IsMountPoint(dir)) (void)Run({"timeout", "30", "fusermount3", "-u", "-z", dir});
    }
    UnmountOnExit(const UnmountOnExit&) = delete;
    UnmountOnExit& operator=(const UnmountOnExit&) = delete;
};

// A card mounted with `nuvractl mount -f CARD DIR` in a child process of
// the test.  The destructor unmounts it (lazily) and ends the process if a
// test left it mounted; Unmount is the clean way out.
class MountedCard {
public:
    MountedCard(const std::string& image, const std::string& dir, const std::vector<std::string>& options = {})
        : dir_(dir), process_(Words(image, dir, options), dir + ".log") {
        // Mounted once the kernel's table lists the folder.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (process_.Running() && std::chrono::steady_clock::now() < deadline) {
            if (IsMountPoint()) {
                mounted_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~MountedCard() {
        if (IsMountPoint()) (void)Run({"timeout", "30", "fusermount3", "-u", "-z", dir_});
        (void)process_.Wait(std::chrono::seconds(30));
    }
    MountedCard(const MountedCard&) = delete;
    MountedCard& operator=(const MountedCard&) = delete;

    [[nodiscard]] bool Mounted() const { return mounted_; }
    [[nodiscard]] const std::string& Dir() const { return dir_; }
    [[nodiscard]] std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    [[nodiscard]] bool Running() { return process_.Running(); }
    [[nodiscard]] std::string Log() const { return process_.Log(); }

    // fusermount3 -u, then the mount's exit status once it has written the
    // card back (-1 when the unmount failed or it did not end in time).
    int Unmount() {
        const CommandResult r = Run({"timeout", "30", "fusermount3", "-u", dir_});
        if (r.exitCode != 0) {
            ADD_FAILURE() << "fusermount3 -u " << dir_ << ": " << r.err;
            return -1;
        }
        return process_.Wait(std::chrono::seconds(60));
    }

    // Ends the mount's process with a signal, as a crash would.
    void Kill(int signal) {
        process_.Kill(signal);
        (void)process_.Wait(std::chrono::seconds(30));
        if (IsMountPoint()) (void)Run({"timeout", "30", "fusermount3", "-u", "-z", dir_});
    }

    [[nodiscard]] bool IsMountPoint() const { return ::nuvra::test::IsMountPoint(dir_); }

private:
    // The folder is made here, before the process that mounts on it starts.
    static std::vector<std::string> Words(const std::string& image, const std::string& dir,
                                          const std::vector<std::string>& options) {
        ::mkdir(dir.c_str(), 0755);
        std::vector<std::string> words = {Nuvractl(), "mount", "-f"};
        words.insert(words.end(), options.begin(), options.end());
        words.push_back(image);
        words.push_back(dir);
        return words;
    }

    std::string dir_;
    Spawned process_;
    bool mounted_ = false;
};

}  // namespace nuvra::test
