/*
 * Gives the workloads their common tools: repeatable input bytes, whole-file access, the median of
 * samples, and outside programs timed as whole processes. File and process errors end in Fail,
 * which leaves the process, so callers get no error code to test. RunProcess ties several of these
 * together: it finds the program, spawns it with its streams redirected, lets a Watchdog thread
 * bound the wait, and reads the stderr file back to judge the run.
 */
#include "bench_util.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace bench {

void SetToolEnvironment() {
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    ::setenv("MTOOLSRC", "/dev/null", 1);
    ::setenv("LC_ALL", "C.UTF-8", 1);
}

void Fail(const std::string& what, std::uint32_t code) {
    std::fprintf(stderr, "nuvra_bench: %s", what.c_str());
    if (code != 0) std::fprintf(stderr, " (0x%08X)", code);
    std::fprintf(stderr, "\n");
    // exit does not unwind the stack, so the destructors of local objects, such as a mounted card
    // in a caller, do not run.
    std::exit(1);
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // An even count averages the two middle values: 1, 2, 4, 9 gives (2 + 4) / 2 = 3.
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::vector<std::uint8_t> Pattern(std::size_t bytes, std::uint32_t seed) {
    std::vector<std::uint8_t> data(bytes);
    std::uint32_t x = 0x9E3779B9u ^ (seed * 0x85EBCA6Bu);
    // A xorshift state of zero stays zero, which would fill the whole buffer with zeros.
    if (x == 0) x = 1;
    for (auto& b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return data;
}

void WriteWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) Fail("cannot write " + path);
}

std::vector<std::uint8_t> ReadWholeFile(const std::string& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) Fail("cannot read " + path);
    // Opened at its end, the file tells its size by its position; the read then goes back to 0 and
    // takes at most limit bytes.
    const auto size = static_cast<std::size_t>(in.tellg());
    std::vector<std::uint8_t> bytes(std::min(size, limit));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in) Fail("cannot read " + path);
    return bytes;
}

void CopyWholeFile(const std::string& from, const std::string& to) {
    std::error_code error;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    if (error) Fail("cannot copy " + from + " to " + to + ": " + error.message());
}

std::string FindProgram(const std::string& program) {
    // A path (the built nuvractl) is taken as it is.
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream list(path);
        std::string dir;
        while (std::getline(list, dir, ':')) dirs.push_back(dir.empty() ? "." : dir);
    }
    // Searched after PATH, so a program found there wins.
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) dirs.emplace_back(dir);
    for (const std::string& dir : dirs) {
        const std::string candidate = dir + "/" + program;
        struct stat st {};
        // A directory can pass the X_OK test too, so a regular file is asked for as well.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

namespace {

// Kills the child when it is still running after the timeout.
class Watchdog {
public:
    Watchdog(pid_t child, int seconds)
        : thread_([this, child, seconds] {
              std::unique_lock lock(mutex_);
              // Answers false only when the time ran out with done_ still unset. The predicate
              // absorbs spurious wake-ups and also sees a Stop that came before the wait began.
              if (!wake_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
                  ::kill(child, SIGKILL);
                  killed_ = true;
              }
          }) {}
    ~Watchdog() { Stop(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    bool Stop() {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        // The join comes before killed_ is read, as the thread may still be writing it. A second
        // call, from the destructor, finds nothing to join and gives the same answer.
        if (thread_.joinable()) thread_.join();
        return killed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool killed_ = false;
    // Declared last: members are built in order, and the thread uses the ones above as soon as it
    // starts.
    std::thread thread_;
};

}  // namespace

double RunProcess(const std::vector<std::string>& argv, const std::string& errFile, int timeoutSeconds) {
    std::vector<std::string> args = argv;
    const std::string program = FindProgram(args.at(0));
    if (program.empty()) Fail(args[0] + " not found; install with: apt-get install mtools");
    std::vector<char*> cArgs;
    // These pointers lead into the strings of args, which must stay unchanged until the spawn.
    for (std::string& a : args) cArgs.push_back(a.data());
    cArgs.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Truncated for each run, so what is read back below comes from this child alone.
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    const auto start = std::chrono::steady_clock::now();
    pid_t child = -1;
    // posix_spawn, not fork: the child does not copy this process's large
    // address space first, which would be counted against the peer.
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, cArgs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) Fail("cannot start " + program + ": " + std::strerror(spawned));
    Watchdog watchdog(child, timeoutSeconds);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) Fail("waitpid failed for " + program);
    }
    // Taken before Stop, so that joining the watchdog's thread is not counted.
    const auto end = std::chrono::steady_clock::now();
    // Asked before the exit status, or a child killed for its time would be reported as an
    // ordinary failure.
    if (watchdog.Stop()) Fail(program + " hung and was killed");

    std::string command;
    for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
    if (command.size() > 200) command = command.substr(0, 200) + " ...";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("failed: " + command);
    const std::vector<std::uint8_t> err = ReadWholeFile(errFile);
    if (!err.empty()) Fail("wrote to stderr: " + command + "\n" + std::string(err.begin(), err.end()));
    return std::chrono::duration<double>(end - start).count();
}

}  // namespace bench
