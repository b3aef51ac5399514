#include "platform/named_semaphore.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace nuvra {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for a scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Every test works in a lock folder of its own, which Open creates.
class NamedSemaphoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/nuvra-named-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        folder_ = root_ + "/locks";
        env_.emplace("NUVRA_LOCK_DIR", folder_.c_str());
    }
    void TearDown() override {
        env_.reset();
        std::error_code ignored;
        fs::permissions(folder_, fs::perms::owner_all, ignored);
        fs::remove_all(root_, ignored);
    }

    std::string root_;
    std::string folder_;
    std::optional<ScopedEnv> env_;
};

// Runs body in a forked child and gives its exit code (-1 when it did not
// exit normally).  The child leaves through _exit, past the test framework.
template <typename Body>
int ExitCodeOfChild(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr int kChildAcquired = 10;
constexpr int kChildBusy = 11;
constexpr int kChildNoSemaphore = 12;

int TryInChild(const std::string& name) {
    auto semaphore = NamedSemaphore::Open(name);
    if (!semaphore) return kChildNoSemaphore;
    return semaphore->TryAcquire() ? kChildAcquired : kChildBusy;
}

// A semaphore whose folder may not be used still opens, and excludes within
// this process (a child process is not kept out: it has no lock file).
void ExpectProcessOnly(const std::string& name) {
    auto first = NamedSemaphore::Open(name);
    auto second = NamedSemaphore::Open(name);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->TryAcquire());
    EXPECT_FALSE(second->TryAcquire());
    EXPECT_FALSE(first->TryAcquire()) << "count one";
    first->Release();
    EXPECT_TRUE(second->TryAcquire());
}

TEST_F(NamedSemaphoreTest, TwoObjectsOfOneProcessExclude) {
    auto first = NamedSemaphore::Open("card0");
    auto second = NamedSemaphore::Open("card0");
    ASSERT_TRUE(first && second);

    ASSERT_TRUE(first->TryAcquire());
    EXPECT_FALSE(second->TryAcquire());
    EXPECT_FALSE(first->TryAcquire()) << "count one: the holder cannot take it twice";

    first->Release();
    ASSERT_TRUE(second->TryAcquire());
    EXPECT_FALSE(first->TryAcquire());
    first->Release();  // not held by first: must leave second's hold alone
    EXPECT_FALSE(NamedSemaphore::Open("card0")->TryAcquire());

    // Released from another thread than the one that took it.
    std::thread([&second] { second->Release(); }).join();
    EXPECT_TRUE(first->TryAcquire());
}

TEST_F(NamedSemaphoreTest, DestructionReleases) {
    auto holder = NamedSemaphore::Open("card0");
    ASSERT_TRUE(holder && holder->TryAcquire());
    auto other = NamedSemaphore::Open("card0");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->TryAcquire());
    holder.reset();
    EXPECT_TRUE(other->TryAcquire());
}

TEST_F(NamedSemaphoreTest, DifferentNamesDoNotExclude) {
    auto a = NamedSemaphore::Open("card0");
    auto b = NamedSemaphore::Open("card1");
    auto c = NamedSemaphore::Open("Card0");  // device names are exact, case included
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(a->TryAcquire());
    EXPECT_TRUE(b->TryAcquire());
    EXPECT_TRUE(c->TryAcquire());
}

TEST_F(NamedSemaphoreTest, ExcludesAnotherProcess) {
    auto holder = NamedSemaphore::Open("card0");
    ASSERT_TRUE(holder && holder->TryAcquire());
    EXPECT_EQ(ExitCodeOfChild([] { return TryInChild("card0"); }), kChildBusy);
    EXPECT_EQ(ExitCodeOfChild([] { return TryInChild("card1"); }), kChildAcquired);
    holder->Release();
    EXPECT_EQ(ExitCodeOfChild([] { return TryInChild("card0"); }), kChildAcquired);
    EXPECT_TRUE(holder->TryAcquire()) << "the child's hold must have died with it";
}

// A child takes the lock and keeps it until it ends, by exiting or by being
// killed as a crash would end it; the parent can take the lock only then.
TEST_F(NamedSemaphoreTest, HoldDiesWithItsProcess) {
    for (const bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "killed" : "exits");
        int toParent[2];
        int toChild[2];
        ASSERT_EQ(::pipe(toParent), 0);
        ASSERT_EQ(::pipe(toChild), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto semaphore = NamedSemaphore::Open("card0");
            const char took = (semaphore && semaphore->TryAcquire()) ? 'y' : 'n';
            if (::write(toParent[1], &took, 1) != 1) ::_exit(1);
            char go = 0;
            while (::read(toChild[0], &go, 1) < 0 && errno == EINTR) {}
            ::_exit(0);  // the semaphore object is never destroyed here
        }
        ::close(toParent[1]);
        ::close(toChild[0]);
        char took = 0;
        ASSERT_EQ(::read(toParent[0], &took, 1), 1);
        EXPECT_EQ(took, 'y');

        auto mine = NamedSemaphore::Open("card0");
        ASSERT_TRUE(mine);
        EXPECT_FALSE(mine->TryAcquire()) << "the child holds it";

        if (crash) {
            ::kill(pid, SIGKILL);
        } else {
            const char go = 'g';
            ASSERT_EQ(::write(toChild[1], &go, 1), 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ::close(toParent[0]);
        ::close(toChild[1]);
        EXPECT_TRUE(mine->TryAcquire());
    }
}

// An image file is locked on itself: every spelling of its path, every
// process and every user who may write it meet there, and no lock file is
// made for it.
TEST_F(NamedSemaphoreTest, AnImageIsLockedOnItselfForEveryUser) {
    const std::string shared = root_ + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    const std::string image = shared + "/card.img";
    ::close(::creat(image.c_str(), 0666));
    ASSERT_EQ(::chmod(image.c_str(), 0666), 0);
    const std::string other = root_ + "/./shared/../shared/card.img";

    auto holder = NamedSemaphore::Open(image);
    ASSERT_TRUE(holder && holder->TryAcquire());
    auto sameFile = NamedSemaphore::Open(other);
    ASSERT_TRUE(sameFile);
    EXPECT_FALSE(sameFile->TryAcquire()) << "another spelling of the same file";
    EXPECT_EQ(ExitCodeOfChild([&] { return TryInChild(image); }), kChildBusy);
    if (::geteuid() == 0) {
        EXPECT_EQ(ExitCodeOfChild([&] {
                      if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 1;
                      return TryInChild(other);
                  }),
                  kChildBusy)
            << "another user is kept out too";
    }
    EXPECT_FALSE(fs::exists(folder_)) << "a path needs no lock folder";
    holder->Release();
    EXPECT_TRUE(sameFile->TryAcquire());
    EXPECT_EQ(ExitCodeOfChild([&] { return TryInChild(image); }), kChildBusy);
    sameFile->Release();
    EXPECT_EQ(ExitCodeOfChild([&] { return TryInChild(image); }), kChildAcquired);
}

// Anyone who can read a card can lock it with flock, as flock(1) does, and
// a user who may only read it takes our semaphore too: neither may keep a
// writer out.  Such a reader's semaphore is a lock of its own.
TEST_F(NamedSemaphoreTest, AReaderCannotKeepAWriterOut) {
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    const std::string image = root_ + "/card.img";
    ::close(::creat(image.c_str(), 0644));
    ASSERT_EQ(::chmod(image.c_str(), 0644), 0);
    // The reader: another user, who may only read the image, when we can be
    // one; else this user, with flock only.
    const bool otherUser = ::geteuid() == 0;
    int toParent[2];
    int toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (otherUser && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
        const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        bool took = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        std::unique_ptr<NamedSemaphore> semaphore;
        if (otherUser) {
            semaphore = NamedSemaphore::Open(image);
            took = took && semaphore && semaphore->TryAcquire();
        }
        const char answer = took ? 'y' : 'n';
        if (::write(toParent[1], &answer, 1) != 1) ::_exit(1);
        char go = 0;
        while (::read(toChild[0], &go, 1) < 0 && errno == EINTR) {}
        ::_exit(0);
    }
    ::close(toParent[1]);
    ::close(toChild[0]);
    char took = 0;
    ASSERT_EQ(::read(toParent[0], &took, 1), 1);
    EXPECT_EQ(took, 'y') << "the reader holds its locks";

    auto writer = NamedSemaphore::Open(image);
    ASSERT_TRUE(writer);
    EXPECT_TRUE(writer->TryAcquire()) << "a reader's lock keeps the writer out";
    EXPECT_FALSE(NamedSemaphore::Open(image)->TryAcquire()) << "writers still exclude each other";
    EXPECT_EQ(ExitCodeOfChild([&] { return TryInChild(image); }), kChildBusy);
    const char go = 'g';
    ASSERT_EQ(::write(toChild[1], &go, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(toParent[0]);
    ::close(toChild[1]);
}

// A user who may only read a card takes no lock that could keep a writer out,
// but stays out while a writer has the card, and gets in once it is gone.
TEST_F(NamedSemaphoreTest, AReaderStaysOutWhileAWriterHoldsTheCard) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be a reader of another user";
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    const std::string image = root_ + "/card.img";
    ::close(::creat(image.c_str(), 0644));
    ASSERT_EQ(::chmod(image.c_str(), 0644), 0);
    const auto asReader = [&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 1;
        return TryInChild(image);
    };
    auto writer = NamedSemaphore::Open(image);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->TryAcquire());
    EXPECT_EQ(ExitCodeOfChild(asReader), kChildBusy);
    writer->Release();
    EXPECT_EQ(ExitCodeOfChild(asReader), kChildAcquired);
}

// A loop device over an image, read-only: a card reader whose card has its
// write-protect switch on.
class ReadOnlyLoop {
public:
    explicit ReadOnlyLoop(const std::string& image) {
        FILE* out = ::popen(("losetup --find --show --read-only " + image + " 2>/dev/null").c_str(), "r");
        if (out == nullptr) return;
        char line[256] = {};
        if (std::fgets(line, sizeof line, out) != nullptr) path_ = line;
        ::pclose(out);
        if (!path_.empty() && path_.back() == '\n') path_.pop_back();
    }
    ReadOnlyLoop(const ReadOnlyLoop&) = delete;
    ReadOnlyLoop& operator=(const ReadOnlyLoop&) = delete;
    ~ReadOnlyLoop() {
        if (!path_.empty()) (void)std::system(("losetup --detach " + path_).c_str());
    }
    [[nodiscard]] const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// A card nobody can write is locked on itself all the same, for every process.
TEST_F(NamedSemaphoreTest, AWriteProtectedCardIsLockedOnItself) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
    const std::string image = root_ + "/card.img";
    const int fd = ::creat(image.c_str(), 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 64 * 512), 0);
    ::close(fd);
    ReadOnlyLoop loop(image);
    if (loop.Path().empty()) GTEST_SKIP() << "no loop device (losetup)";
    const std::string device = loop.Path();

    auto holder = NamedSemaphore::Open(device);
    ASSERT_TRUE(holder && holder->TryAcquire());
    EXPECT_FALSE(NamedSemaphore::Open(device)->TryAcquire());
    EXPECT_EQ(ExitCodeOfChild([&] { return TryInChild(device); }), kChildBusy);
    EXPECT_FALSE(fs::exists(folder_)) << "the card needs no lock folder";
    holder->Release();
    EXPECT_EQ(ExitCodeOfChild([&] { return TryInChild(device); }), kChildAcquired);
}

TEST_F(NamedSemaphoreTest, LockFileNameIsLowerCaseHex) {
    // Every process and every build of the library must meet at the same file.
    EXPECT_EQ(NamedSemaphore::LockPathFor("Ab/"), folder_ + "/41622f.lock");
    EXPECT_EQ(NamedSemaphore::LockPathFor("\xFF"), folder_ + "/ff.lock");
}

TEST_F(NamedSemaphoreTest, HostileNamesStayInsideTheFolder) {
    std::string highBytes;
    for (int b = 0x80; b <= 0xFF; ++b) highBytes += static_cast<char>(b);
    const std::vector<std::string> names = {
        "../x",
        "..",
        ".",
        "a/b",
        "/no/such/folder/passwd",
        "",
        "x\n../y",
        std::string("nul\0after", 9),
        highBytes,
        std::string(120, 'a'),
        std::string(121, 'a'),
        std::string(300, 'a'),
        std::string(299, 'a') + "b",
        std::string(299, 'a') + "c",
        std::string(300, 'a') + "a",
        std::string(5000, '/'),
        std::string(64, 'a') + std::string(236, 'b'),
    };
    std::set<std::string> paths;
    std::vector<std::unique_ptr<NamedSemaphore>> held;
    for (const std::string& name : names) {
        SCOPED_TRACE(testing::PrintToString(name));
        const std::string path = NamedSemaphore::LockPathFor(name);
        ASSERT_EQ(path.compare(0, folder_.size() + 1, folder_ + "/"), 0) << path;
        const std::string leaf = path.substr(folder_.size() + 1);
        EXPECT_LE(leaf.size(), 255u);
        EXPECT_EQ(leaf.find_first_not_of("0123456789abcdef.lock"), std::string::npos) << leaf;
        EXPECT_TRUE(leaf.ends_with(".lock")) << leaf;
        EXPECT_NE(leaf, ".");
        EXPECT_NE(leaf, "..");
        paths.insert(path);

        auto semaphore = NamedSemaphore::Open(name);
        ASSERT_TRUE(semaphore);
        EXPECT_TRUE(semaphore->TryAcquire()) << "no other name may share its lock";
        held.push_back(std::move(semaphore));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    }
    EXPECT_EQ(paths.size(), names.size()) << "distinct names must get distinct files";
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder_)) {
        EXPECT_TRUE(entry.is_regular_file()) << entry.path();
        ++files;
    }
    EXPECT_EQ(files, names.size());
    std::size_t beside = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root_)) ++beside;
    EXPECT_EQ(beside, 1u) << "nothing may appear beside the lock folder";
}

TEST_F(NamedSemaphoreTest, CreatesAPrivateFolder) {
    const mode_t oldMask = ::umask(0);
    auto semaphore = NamedSemaphore::Open("card0");
    ::umask(oldMask);
    ASSERT_TRUE(semaphore);
    struct stat info {};
    ASSERT_EQ(::lstat(folder_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(NamedSemaphore::LockPathFor("card0").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(NamedSemaphoreTest, RefusesAFolderThatIsNotPrivate) {
    const std::string good = root_ + "/good";
    ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
    struct Case {
        const char* what;
        void (*make)(const std::string& folder, const std::string& good);
    };
    const Case cases[] = {
        {"open to group and others",
         [](const std::string& f, const std::string&) {
             ::mkdir(f.c_str(), 0700);
             ::chmod(f.c_str(), 0755);
         }},
        {"open to the group only",
         [](const std::string& f, const std::string&) {
             ::mkdir(f.c_str(), 0700);
             ::chmod(f.c_str(), 0710);
         }},
        {"a symlink to a private folder",
         [](const std::string& f, const std::string& g) { (void)::symlink(g.c_str(), f.c_str()); }},
        {"a regular file", [](const std::string& f, const std::string&) { ::close(::creat(f.c_str(), 0600)); }},
    };
    // Such a folder is never used: the semaphore then excludes within this
    // process only, and nothing is made in or through the folder.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make(folder_, good);
        ExpectProcessOnly("card0");
        EXPECT_TRUE(fs::is_empty(good));
        if (fs::is_directory(fs::symlink_status(folder_))) {
            EXPECT_TRUE(fs::is_empty(folder_));
        }
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    {
        SCOPED_TRACE("a folder below a missing one");
        ScopedEnv missing("NUVRA_LOCK_DIR", (root_ + "/missing/locks").c_str());
        ExpectProcessOnly("card0");
        EXPECT_FALSE(fs::exists(root_ + "/missing"));
    }
    {
        SCOPED_TRACE("a lock file that is a symlink");
        ASSERT_TRUE(NamedSemaphore::Open("card0"));
        const std::string target = good + "/target";
        const std::string link = NamedSemaphore::LockPathFor("card1");
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        EXPECT_EQ(NamedSemaphore::Open("card1"), nullptr);
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST_F(NamedSemaphoreTest, RefusesAFolderOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder_.c_str(), 54321, 54321), 0);
    ExpectProcessOnly("card0");
    EXPECT_TRUE(fs::is_empty(folder_)) << "another user's folder is never used";
    ASSERT_EQ(::chown(folder_.c_str(), 0, 0), 0);
    EXPECT_NE(NamedSemaphore::Open("card0"), nullptr);
    EXPECT_TRUE(fs::exists(NamedSemaphore::LockPathFor("card0")));
}

TEST(NamedSemaphoreFolder, ChosenFromTheEnvironment) {
    {
        ScopedEnv lock("NUVRA_LOCK_DIR", "/some/where");
        ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/7");
        EXPECT_EQ(NamedSemaphore::LockFolder(), "/some/where");
    }
    {
        ScopedEnv lock("NUVRA_LOCK_DIR", "");
        ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/7");
        EXPECT_EQ(NamedSemaphore::LockFolder(), "/run/user/7/nuvra-locks");
    }
    {
        ScopedEnv lock("NUVRA_LOCK_DIR", nullptr);
        ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
        EXPECT_EQ(NamedSemaphore::LockFolder(), "/tmp/nuvra-locks-" + std::to_string(::geteuid()));
    }
}

}  // namespace
}  // namespace nuvra
