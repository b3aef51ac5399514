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
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

extern char** environ;

namespace nuvra::test {
namespace {

// A tool that runs longer than this is taken as hung and killed, so that a
// test fails with a message instead of waiting for the harness's timeout.
constexpr int kToolTimeoutSeconds = 300;

void Fatal(const std::string& message) { FAIL() << message; }

std::string Describe(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& arg : argv) {
        if (!text.empty()) text += ' ';
        text += arg;
    }
    return text;
}

std::string Describe(const std::vector<std::string>& argv, const CommandResult& result) {
    return Describe(argv) + " (exit " + std::to_string(result.exitCode) + ")\nstdout: " + result.out +
           "\nstderr: " + result.err;
}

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

std::string ImagePath(const std::string& path) { return path.rfind("::", 0) == 0 ? path : "::" + path; }

std::string TrimRight(std::string line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    return line;
}

std::vector<std::string> NonBlankLines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        line = TrimRight(line);
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) Fatal("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

std::vector<std::string> MkfsArgs(const std::string& path, int fatBits, int sectorsPerCluster, int rootEntries) {
    std::vector<std::string> argv = {"mkfs.fat", "-F", std::to_string(fatBits), "-R", "1",       "-S", "512", "-f",
                                     "2",        "-a", "--invariant",           "-i", "12345678"};
    if (sectorsPerCluster != 0) argv.insert(argv.end(), {"-s", std::to_string(sectorsPerCluster)});
    if (rootEntries != 0) argv.insert(argv.end(), {"-r", std::to_string(rootEntries)});
    argv.push_back(path);
    return argv;
}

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

std::string PackageOf(const std::string& program) {
    if (program.rfind("mkfs.", 0) == 0 || program.rfind("fsck.", 0) == 0 || program == "fatlabel") return "dosfstools";
    if (!program.empty() && program[0] == 'm') return "mtools";
    return program;
}

ScratchDir::ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nuvra-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
        return;
    }
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    if (std::getenv("NUVRA_KEEP_SCRATCH") != nullptr) {
        std::cerr << "[scratch kept: " << path_ << "]\n";
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void MakeZeroImage(const std::string& path, std::uint32_t sectorCount) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Fatal("cannot create " + path + ": " + std::strerror(errno));
    const bool sized = ::ftruncate(fd, static_cast<off_t>(sectorCount) * 512) == 0;
    const int error = errno;
    ::close(fd);
    if (!sized) Fatal("cannot size " + path + ": " + std::strerror(error));
}

void MakeFatImage(const std::string& path, std::uint32_t sectorCount, int fatBits, int sectorsPerCluster,
                  int rootEntries) {
    MakeZeroImage(path, sectorCount);
    if (::testing::Test::HasFatalFailure()) return;
    const std::vector<std::string> argv = MkfsArgs(path, fatBits, sectorsPerCluster, rootEntries);
    const CommandResult result = Run(argv);
    if (result.exitCode != 0) Fatal("mkfs.fat failed: " + Describe(argv, result));
}

void MakeMkfsImage(const std::string& path, std::uint32_t sectorCount, const std::vector<std::string>& options) {
    MakeZeroImage(path, sectorCount);
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<std::string> argv = {"mkfs.fat", "--invariant", "-i", "12345678"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(path);
    const CommandResult result = Run(argv);
    if (result.exitCode != 0) Fatal("mkfs.fat failed: " + Describe(argv, result));
}

void MakeFatImageAt(const std::string& path, std::uint32_t totalSectors, std::uint32_t firstSector,
                    std::uint32_t volumeSectors, int fatBits, int sectorsPerCluster, int rootEntries) {
    if (static_cast<std::uint64_t>(firstSector) + volumeSectors > totalSectors)
        return Fatal("the volume does not fit in the image");
    const std::string volume = path + ".volume";
    MakeZeroImage(volume, volumeSectors);
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<std::string> argv = MkfsArgs(volume, fatBits, sectorsPerCluster, rootEntries);
    argv.insert(argv.end() - 1, {"-h", std::to_string(firstSector)});
    const CommandResult result = Run(argv);
    if (result.exitCode != 0) {
        std::filesystem::remove(volume);
        return Fatal("mkfs.fat failed: " + Describe(argv, result));
    }
    const std::string bytes = ReadFile(volume);
    std::filesystem::remove(volume);
    MakeZeroImage(path, totalSectors);
    if (::testing::Test::HasFatalFailure()) return;
    std::fstream image(path, std::ios::binary | std::ios::in | std::ios::out);
    image.seekp(static_cast<std::streamoff>(firstSector) * 512);
    image.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    image.close();
    if (!image) Fatal("cannot write the volume into " + path);
}

std::string ImageSpec(const std::string& image, std::uint64_t offset) {
    return offset == 0 ? image : image + "@@" + std::to_string(offset);
}

CommandResult MtoolsRaw(const std::string& image, const std::vector<std::string>& args, std::uint64_t offset) {
    if (args.empty()) return CommandResult{-1, "", "no mtools command"};
    std::vector<std::string> argv = {args[0], "-i", ImageSpec(image, offset)};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    return Run(argv);
}

std::string Mtools(const std::string& image, const std::vector<std::string>& args, std::uint64_t offset) {
    const CommandResult result = MtoolsRaw(image, args, offset);
    if (result.exitCode != 0 || !result.err.empty()) {
        std::vector<std::string> argv = args;
        if (!argv.empty()) argv.insert(argv.begin() + 1, {"-i", ImageSpec(image, offset)});
        ADD_FAILURE() << "mtools: " << Describe(argv, result);
    }
    return result.out;
}

std::vector<std::string> MdirAll(const std::string& image, std::uint64_t offset) {
    std::vector<std::string> paths;
    for (const std::string& line : NonBlankLines(Mtools(image, {"mdir", "-a", "-/", "-b", "::/"}, offset)))
        paths.push_back(line.rfind("::", 0) == 0 ? line.substr(2) : line);
    std::sort(paths.begin(), paths.end());
    return paths;
}

void McopyTo(const std::string& image, const std::string& bytes, const std::string& imagePath, std::uint64_t offset) {
    ScratchDir local;
    const std::string source = local.File("source");
    WriteFile(source, bytes);
    Mtools(image, {"mcopy", "-o", "-D", "o", source, ImagePath(imagePath)}, offset);
}

std::string Mtype(const std::string& image, const std::string& imagePath, std::uint64_t offset) {
    return Mtools(image, {"mtype", ImagePath(imagePath)}, offset);
}

std::uint64_t MtoolsFreeBytes(const std::string& image, std::uint64_t offset) {
    // The last line but one: "   16 330 752 bytes free", digits grouped by spaces.
    std::stringstream lines(Mtools(image, {"mdir", "-a", "::/"}, offset));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("bytes free") == std::string::npos) continue;
        std::uint64_t value = 0;
        for (const char c : line.substr(0, line.find("bytes free")))
            if (c >= '0' && c <= '9') value = value * 10 + static_cast<std::uint64_t>(c - '0');
        return value;
    }
    ADD_FAILURE() << "mdir said nothing of free bytes";
    return 0;
}

void Mmd(const std::string& image, const std::string& imagePath, std::uint64_t offset) {
    Mtools(image, {"mmd", ImagePath(imagePath)}, offset);
}

void Mdel(const std::string& image, const std::string& imagePath, std::uint64_t offset) {
    Mtools(image, {"mdel", ImagePath(imagePath)}, offset);
}

std::string FsckFindings(const std::string& image, std::uint64_t offset) {
    ScratchDir cut;
    std::string target = image;
    if (offset != 0) {
        // fsck.fat has no offset: check a copy of the partition.
        std::ifstream source(image, std::ios::binary);
        source.seekg(static_cast<std::streamoff>(offset));
        std::ostringstream bytes;
        bytes << source.rdbuf();
        if (!source) return "cannot read " + image + " from offset " + std::to_string(offset);
        target = cut.File("partition.img");
        WriteFile(target, bytes.str());
    }
    const CommandResult result = Run({"fsck.fat", "-n", target});
    std::vector<std::string> lines = NonBlankLines(result.out + "\n" + result.err);

    const auto version =
        std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("fsck.fat ", 0) == 0; });
    if (version != lines.end()) lines.erase(version);
    const std::regex summary(R"(\d+ files, \d+/\d+ clusters)");
    const std::string prefix = target + ": ";
    const auto summaryLine = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind(prefix, 0) == 0 && std::regex_match(l.substr(prefix.size()), summary);
    });
    if (summaryLine != lines.end()) lines.erase(summaryLine);
    else lines.emplace_back("(no summary line)");

    std::string findings;
    for (const std::string& line : lines) findings += line + "\n";
    if (result.exitCode != 0) findings += "exit code " + std::to_string(result.exitCode) + "\n";
    return findings;
}

}  // namespace nuvra::test
