// How the oracles run on a POSIX system: fork and exec with the mtools
// environment, under a time limit; scratch folders from mkdtemp.
#include "support/oracle.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char** environ;

namespace nuvra::test {
namespace {

// A tool that runs longer than this is taken as hung and killed, so that a
// test fails with a message instead of waiting for the harness's timeout.
constexpr int kToolTimeoutSeconds = 300;

void Fatal(const std::string& message) { FAIL() << message; }

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The full path of a program: as given when it has a slash, else the first
// on PATH (/usr/bin:/bin when PATH is unset, as for execvp).  dosfstools
// installs into sbin folders, which a user's PATH often lacks: for its
// programs those come after PATH when it does not name them.  Empty when
// there is none.
std::string FindProgram(const std::string& program) {
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos) return IsExecutableFile(program) ? program : std::string();
    std::vector<std::string> dirs;
    const char* path = std::getenv("PATH");
    std::stringstream list(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(list, dir, ':');) dirs.push_back(dir.empty() ? "." : dir);
    if (PackageOf(program) == "dosfstools") {
        for (const char* dir : {"/usr/local/sbin", "/usr/sbin", "/sbin"})
            if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.emplace_back(dir);
    }
    for (const std::string& dir : dirs) {
        const std::string candidate = dir + "/" + program;
        if (IsExecutableFile(candidate)) return candidate;
    }
    return {};
}

std::vector<std::string> ToolEnvironment() {
    static const char* const kOverrides[] = {"MTOOLS_SKIP_CHECK=1", "MTOOLSRC=/dev/null", "LC_ALL=C.UTF-8"};
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string item(*entry);
        const bool overridden = std::any_of(std::begin(kOverrides), std::end(kOverrides), [&](const char* o) {
            const std::string key(o, std::strchr(o, '=') + 1);
            return item.compare(0, key.size(), key) == 0;
        });
        if (!overridden) env.push_back(item);
    }
    for (const char* o : kOverrides) env.emplace_back(o);
    return env;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() { CloseBoth(); }
    bool Open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    void Close(int end) {
        if (fd[end] >= 0) ::close(fd[end]);
        fd[end] = -1;
    }
    void CloseBoth() {
        Close(0);
        Close(1);
    }
};

// Starts program with in, out and err as its standard streams; -1 (and the
// reason in result) when it cannot be started.
pid_t Spawn(const std::string& program, int in, int out, int err, std::vector<char*>& argv,
            std::vector<char*>& env, CommandResult& result) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        result.err = "posix_spawn_file_actions_init failed";
        return -1;
    }
    if (::posix_spawnattr_init(&attributes) != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        result.err = "posix_spawnattr_init failed";
        return -1;
    }
    sigset_t none;
    sigemptyset(&none);
    int failed = ::posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (failed == 0) failed = ::posix_spawn_file_actions_adddup2(&actions, out, 1);
    if (failed == 0) failed = ::posix_spawn_file_actions_adddup2(&actions, err, 2);
    if (failed == 0) failed = ::posix_spawnattr_setsigmask(&attributes, &none);
    if (failed == 0) failed = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (failed == 0) failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), env.data());
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        result.exitCode = 127;
        result.err = "posix_spawn " + program + ": " + std::strerror(failed);
        return -1;
    }
    return pid;
}

// Feeds the child's stdin and drains its stdout and stderr together, so that
// neither side blocks on a full pipe.  Gives false when the child outlived
// the timeout.
bool Exchange(Pipe& in, Pipe& out, Pipe& err, const std::string& stdinText, CommandResult& result) {
    std::size_t written = 0;
    if (stdinText.empty()) in.Close(1);
    else ::fcntl(in.fd[1], F_SETFL, ::fcntl(in.fd[1], F_GETFL) | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kToolTimeoutSeconds);
    char buffer[65536];
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        pollfd fds[3] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}, {in.fd[1], POLLOUT, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const int ready = ::poll(fds, 3, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            Pipe& p = i == 0 ? out : err;
            if (n <= 0) p.Close(0);
            else (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            // POLLERR/POLLHUP: the child closed its stdin; what it did not
            // read does not matter.
            const ssize_t n = (fds[2].revents & POLLOUT) != 0
                                  ? ::write(in.fd[1], stdinText.data() + written, stdinText.size() - written)
                                  : -1;
            if (n > 0) written += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == stdinText.size()) in.Close(1);
        }
    }
    return true;
}

// Blocks SIGPIPE for this thread while a child runs, so that a child that
// leaves its stdin unread cannot kill the test, and discards a SIGPIPE that
// arrived meanwhile.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipeOnly_);
        sigaddset(&pipeOnly_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipeOnly_, &old_);
    }
    ~SigpipeGuard() {
        sigset_t pending;
        sigemptyset(&pending);
        if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec zero{0, 0};
            ::sigtimedwait(&pipeOnly_, nullptr, &zero);
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipeOnly_{};
    sigset_t old_{};
};

}  // namespace

CommandResult Run(const std::vector<std::string>& argv, const std::string& stdinText) {
    CommandResult result;
    if (argv.empty()) {
        result.err = "nothing to run";
        return result;
    }
    const std::string program = FindProgram(argv[0]);
    if (program.empty()) {
        result.exitCode = 127;
        result.err = argv[0] + ": not found";
        return result;
    }
    std::vector<std::string> args = argv;
    std::vector<std::string> env = ToolEnvironment();
    std::vector<char*> argPointers = CStrings(args);
    std::vector<char*> envPointers = CStrings(env);
    Pipe in, out, err;
    if (!in.Open() || !out.Open() || !err.Open()) {
        result.err = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    SigpipeGuard guard;
    // posix_spawn, not fork: a sanitizer build's process maps terabytes of
    // shadow memory, and a fork copies its page tables for every tool run.
    // The child gets the pipes as its standard streams and no blocked signal.
    const pid_t pid = Spawn(program, in.fd[0], out.fd[1], err.fd[1], argPointers, envPointers, result);
    if (pid < 0) return result;
    in.Close(0);
    out.Close(1);
    err.Close(1);
    const bool finished = Exchange(in, out, err, stdinText, result);
    if (!finished) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!finished) {
        result.exitCode = -1;
        result.err += "\n[killed after " + std::to_string(kToolTimeoutSeconds) + " s]";
    } else if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exitCode = 128 + WTERMSIG(status);
        result.err += "\n[killed by signal " + std::to_string(WTERMSIG(status)) + "]";
    }
    return result;
}

bool HaveTool(const std::string& program) { return !FindProgram(program).empty(); }

ScratchDir::ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nuvra-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
        return;
    }
    path_ = pattern;
}

void MakeZeroImage(const std::string& path, std::uint32_t sectorCount) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Fatal("cannot create " + path + ": " + std::strerror(errno));
    const bool sized = ::ftruncate(fd, static_cast<off_t>(sectorCount) * 512) == 0;
    const int error = errno;
    ::close(fd);
    if (!sized) Fatal("cannot size " + path + ": " + std::strerror(error));
}

std::string ToolPath(const std::string& path) { return path; }

}  // namespace nuvra::test
