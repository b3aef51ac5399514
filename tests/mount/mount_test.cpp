// nuvractl mount through the kernel: programs' POSIX calls on a mounted card
// (cards of mkfs.fat's defaults, FAT12, and both of our template sets), the
// card read back by mtools and checked by fsck.fat after each unmount, the
// errno each failure answers, a read-only mount, a card pulled while
// mounted, and the background mount with nuvractl umount.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mount/mount_fixture.h"

namespace nuvra::test {
namespace {

std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

class MountCards : public CardOfKindTest {};

// A tree made by programs through the mount is the tree mtools and fsck.fat
// find on the card after the unmount, byte for byte, names and all; moves,
// a change of case, a replacing rename, removals, times and the read-only
// attribute included.
TEST_P(MountCards, ProgramsWriteATreeThatMtoolsReadsBack) {
    const std::string photo = PatternBytes(70000, 1);
    std::string big = PatternBytes(100000, 2);
    const std::string tail = PatternBytes(50000, 3);
    std::map<std::string, std::string> expected;
    {
        MountedCard card(image_, scratch_.File("mnt"));
        ASSERT_TRUE(card.Mounted()) << card.Log();
        ASSERT_EQ(::mkdir(card.Path("DCIM").c_str(), 0755), 0) << std::strerror(errno);
        ASSERT_EQ(::mkdir(card.Path("DCIM/100 Holiday").c_str(), 0755), 0) << std::strerror(errno);
        ASSERT_EQ(::mkdir(card.Path("gone").c_str(), 0755), 0);
        EXPECT_EQ(PutFile(card.Path("DCIM/100 Holiday/Photo 0001.jpg"), photo), 0);
        EXPECT_EQ(PutFile(card.Path("readme.txt"), "read me\n"), 0);
        EXPECT_EQ(PutFile(card.Path("EMPTY.TXT"), ""), 0);
        EXPECT_EQ(PutFile(card.Path("Grüße aus Köln.txt"), "grüße\n"), 0);
        EXPECT_EQ(PutFile(card.Path("notes.txt"), "notes\n"), 0);
        EXPECT_EQ(PutFile(card.Path("old.txt"), "the old one\n"), 0);
        EXPECT_EQ(PutFile(card.Path("new.txt"), "the new one\n"), 0);
        // A file past the data window with a hole in it: the hole reads as zeros.
        const int fd = ::open(card.Path("big.bin").c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
        EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), 200000), static_cast<ssize_t>(tail.size()));
        EXPECT_EQ(::close(fd), 0);
        big.resize(200000, '\0');
        big += tail;

        EXPECT_EQ(ListDir(card.Path("DCIM/100 Holiday")), std::vector<std::string>{"Photo 0001.jpg"});
        EXPECT_EQ(ReadLocal(card.Path("dcim/100 HOLIDAY/photo 0001.JPG")), photo) << "names match without case";
        EXPECT_EQ(ReadLocal(card.Path("big.bin")), big);
        struct stat st {};
        ASSERT_EQ(::stat(card.Path("big.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 250000);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        ASSERT_EQ(::stat(card.Path("DCIM").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));

        EXPECT_EQ(::rename(card.Path("big.bin").c_str(), card.Path("DCIM/big.bin").c_str()), 0) << std::strerror(errno);
        EXPECT_EQ(::rename(card.Path("notes.txt").c_str(), card.Path("Notes.TXT").c_str()), 0) << std::strerror(errno);
        EXPECT_EQ(::rename(card.Path("new.txt").c_str(), card.Path("old.txt").c_str()), 0) << std::strerror(errno);
        EXPECT_EQ(::rmdir(card.Path("gone").c_str()), 0);
        EXPECT_EQ(PutFile(card.Path("DCIM/delete me.tmp"), "x"), 0);
        EXPECT_EQ(::unlink(card.Path("DCIM/delete me.tmp").c_str()), 0);

        const timeval times[2] = {{1589709600, 0}, {1589709600, 0}};  // 2020-05-17 10:00:00 UTC
        EXPECT_EQ(::utimes(card.Path("DCIM/100 Holiday/Photo 0001.jpg").c_str(), times), 0) << std::strerror(errno);
        EXPECT_EQ(::chmod(card.Path("EMPTY.TXT").c_str(), 0444), 0) << std::strerror(errno);
        ASSERT_EQ(::stat(card.Path("EMPTY.TXT").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0444u);
        EXPECT_EQ(card.Unmount(), 0) << card.Log();
    }
    expected = {{"/DCIM/100 Holiday/Photo 0001.jpg", photo},
                {"/DCIM/big.bin", big},
                {"/readme.txt", "read me\n"},
                {"/EMPTY.TXT", ""},
                {"/Grüße aus Köln.txt", "grüße\n"},
                {"/Notes.TXT", "notes\n"},
                {"/old.txt", "the new one\n"}};
    EXPECT_EQ(CardFindings(image_), "");
    std::vector<std::string> paths = {"/DCIM/", "/DCIM/100 Holiday/"};
    for (const auto& [path, bytes] : expected) paths.push_back(path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(MdirAll(image_, offset_), paths);
    for (const auto& [path, bytes] : expected) EXPECT_TRUE(Mtype(image_, "::" + path, offset_) == bytes) << path;
    const std::string attributes = Mtools(image_, {"mattrib", "::/EMPTY.TXT"}, offset_);
    EXPECT_NE(attributes.find('R'), std::string::npos) << attributes;

    // Mounted again, the card gives the time that was set and the read-only bit.
    MountedCard again(image_, scratch_.File("mnt2"));
    ASSERT_TRUE(again.Mounted()) << again.Log();
    struct stat st {};
    ASSERT_EQ(::stat(again.Path("DCIM/100 Holiday/Photo 0001.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1589709600);
    ASSERT_EQ(::stat(again.Path("EMPTY.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_EQ(::chmod(again.Path("EMPTY.TXT").c_str(), 0644), 0);
    EXPECT_EQ(again.Unmount(), 0) << again.Log();
    EXPECT_EQ(Mtools(image_, {"mattrib", "::/EMPTY.TXT"}, offset_).find('R'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cards, MountCards,
                         ::testing::Values("MkfsDefaults16M", "MkfsFat12_4M", "TemplateA16M", "TemplateB32M"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

class MountTest : public ::testing::Test {
protected:
    void SetUp() override { NUVRA_REQUIRE_MOUNT(); }
    ScratchDir scratch_;
};

// A card mkfs.fat made and mtools filled reads through the mount as mtools
// wrote it, and its free space is the one mdir tells; reading changes
// nothing on the card.
TEST_F(MountTest, ACardMtoolsFilledReadsThroughTheMount) {
    const std::string image = scratch_.File("card.img");
    ASSERT_NO_FATAL_FAILURE(MakeMkfsImage(image, 32000, {}));
    Mmd(image, "::/Camera Roll");
    const std::map<std::string, std::string> files = {{"/Camera Roll/IMG 0001 of the trip.jpg", PatternBytes(90000, 5)},
                                                      {"/NOTES.TXT", PatternBytes(300, 6)},
                                                      {"/Ünïcödé name.bin", PatternBytes(4096, 7)}};
    for (const auto& [path, bytes] : files) McopyTo(image, bytes, "::" + path);
    const std::uint64_t freeBytes = MtoolsFreeBytes(image);
    const std::string before = ReadLocal(image);

    MountedCard card(image, scratch_.File("mnt"));
    ASSERT_TRUE(card.Mounted()) << card.Log();
    EXPECT_EQ(ListDir(card.Dir()), (std::vector<std::string>{"Camera Roll", "NOTES.TXT", "Ünïcödé name.bin"}));
    for (const auto& [path, bytes] : files) EXPECT_TRUE(ReadLocal(card.Dir() + path) == bytes) << path;
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(card.Dir().c_str(), &vfs), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(vfs.f_bfree) * vfs.f_frsize, freeBytes);
    EXPECT_EQ(vfs.f_namemax, 255u);
    EXPECT_EQ(card.Unmount(), 0) << card.Log();
    EXPECT_TRUE(ReadLocal(image) == before) << "reading through the mount wrote to the card";
}

// Each failure answers the errno a program expects, and the card is sound
// after all of them.  The card is small (1 MB, a root of 16 entries) so that
// both ways of running out of room are reached.
TEST_F(MountTest, FailuresAnswerTheErrnoProgramsExpect) {
    const std::string image = scratch_.File("card.img");
    ASSERT_NO_FATAL_FAILURE(MakeMkfsImage(image, 2048, {"-r", "16"}));
    MountedCard card(image, scratch_.File("mnt"));
    ASSERT_TRUE(card.Mounted()) << card.Log();
    ASSERT_EQ(PutFile(card.Path("file.txt"), "data"), 0);
    ASSERT_EQ(PutFile(card.Path("ro.txt"), "data"), 0);
    ASSERT_EQ(::chmod(card.Path("ro.txt").c_str(), 0444), 0);
    ASSERT_EQ(::mkdir(card.Path("dir").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(card.Path("dir/sub").c_str(), 0755), 0);
    const auto errnoOf = [](int rc) { return rc < 0 ? errno : 0; };
    const auto openErrno = [](const std::string& path, int flags) {
        const int fd = ::open(path.c_str(), flags, 0644);
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
    };
    int held = -1;
    struct Case {
        const char* what;
        std::function<int()> call;
        int expected;
    };
    const Case cases[] = {
        {"open a missing file", [&] { return openErrno(card.Path("missing.txt"), O_RDONLY); }, ENOENT},
        {"a file as a directory", [&] { return openErrno(card.Path("file.txt/x"), O_RDONLY); }, ENOTDIR},
        {"mkdir over a directory", [&] { return errnoOf(::mkdir(card.Path("dir").c_str(), 0755)); }, EEXIST},
        {"exclusive create of a file", [&] { return openErrno(card.Path("FILE.TXT"), O_CREAT | O_EXCL | O_WRONLY); },
         EEXIST},
        {"rmdir of a full directory", [&] { return errnoOf(::rmdir(card.Path("dir").c_str())); }, ENOTEMPTY},
        {"rmdir of a file", [&] { return errnoOf(::rmdir(card.Path("file.txt").c_str())); }, ENOTDIR},
        {"unlink of a directory", [&] { return errnoOf(::unlink(card.Path("dir/sub").c_str())); }, EISDIR},
        {"a name of 256 characters", [&] { return openErrno(card.Path(std::string(256, 'n')), O_CREAT | O_WRONLY); },
         ENAMETOOLONG},
        {"a name FAT cannot hold", [&] { return openErrno(card.Path("what?.txt"), O_CREAT | O_WRONLY); }, EINVAL},
        {"a directory into itself",
         [&] { return errnoOf(::rename(card.Path("dir").c_str(), card.Path("dir/sub/dir").c_str())); }, EINVAL},
        {"writing a read-only file", [&] { return openErrno(card.Path("ro.txt"), O_WRONLY); }, EACCES},
        {"removing a read-only file", [&] { return errnoOf(::unlink(card.Path("ro.txt").c_str())); }, EACCES},
        {"a second writer of one file",
         [&] {
             held = ::open(card.Path("file.txt").c_str(), O_WRONLY);
             return openErrno(card.Path("file.txt"), O_WRONLY);
         },
         EBUSY},
        {"a full root directory",
         [&] {
             for (int i = 0; i < 32; ++i) {
                 const int error = PutFile(card.Path("F" + std::to_string(i) + ".TXT"), "");
                 if (error != 0) return error;
             }
             return 0;
         },
         ENOSPC},
        {"a full card", [&] { return PutFile(card.Path("dir/huge.bin"), std::string(2 << 20, 'h')); }, ENOSPC},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
    if (held >= 0) ::close(held);
    // The card refused the rest but still takes what fits.
    EXPECT_EQ(::unlink(card.Path("dir/huge.bin").c_str()), 0);
    EXPECT_EQ(PutFile(card.Path("dir/fits.bin"), PatternBytes(100000, 9)), 0);
    EXPECT_EQ(card.Unmount(), 0) << card.Log();
    EXPECT_EQ(CardFindings(image), "");
    EXPECT_TRUE(Mtype(image, "::/dir/fits.bin") == PatternBytes(100000, 9));
}

// Mounted read-only, the card reads and every change answers EROFS; the
// card is not written.
TEST_F(MountTest, AReadOnlyMountChangesNothing) {
    const std::string image = scratch_.File("card.img");
    ASSERT_NO_FATAL_FAILURE(MakeMkfsImage(image, 32000, {}));
    McopyTo(image, "kept\n", "::/KEPT.TXT");
    const std::string before = ReadLocal(image);
    MountedCard card(image, scratch_.File("mnt"), {"-o", "ro"});
    ASSERT_TRUE(card.Mounted()) << card.Log();
    EXPECT_EQ(ReadLocal(card.Path("KEPT.TXT")), "kept\n");
    EXPECT_EQ(PutFile(card.Path("new.txt"), "x"), EROFS);
    EXPECT_EQ(::mkdir(card.Path("dir").c_str(), 0755) < 0 ? errno : 0, EROFS);
    EXPECT_EQ(::unlink(card.Path("KEPT.TXT").c_str()) < 0 ? errno : 0, EROFS);
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(card.Dir().c_str(), &vfs), 0);
    EXPECT_NE(vfs.f_flag & ST_RDONLY, 0u);
    EXPECT_EQ(card.Unmount(), 0) << card.Log();
    EXPECT_TRUE(ReadLocal(image) == before);
}

// A card that goes away under the mount (its image cut to nothing, or
// removed) answers EIO to what needs the card, and the mount lives on to be
// unmounted.
TEST_F(MountTest, APulledCardAnswersEioAndTheMountLivesOn) {
    struct Pull {
        const char* how;  // also the names of its image and its folder
        int (*pull)(const char* image);
    };
    const Pull pulls[] = {{"cut", [](const char* image) { return ::truncate(image, 0); }},
                          {"removed", [](const char* image) { return ::unlink(image); }}};
    for (const Pull& way : pulls) {
        SCOPED_TRACE(way.how);
        const std::string image = scratch_.File(std::string("card-") + way.how + ".img");
        ASSERT_NO_FATAL_FAILURE(MakeMkfsImage(image, 32000, {}));
        McopyTo(image, PatternBytes(300000, 4), "::/PHOTO.JPG");
        MountedCard card(image, scratch_.File(std::string("mnt-") + way.how));
        ASSERT_TRUE(card.Mounted()) << card.Log();
        ASSERT_EQ(way.pull(image.c_str()), 0);

        std::string bytes(4096, '\0');
        const int fd = ::open(card.Path("PHOTO.JPG").c_str(), O_RDONLY);
        if (fd >= 0) {
            EXPECT_EQ(::read(fd, bytes.data(), bytes.size()), -1);
            EXPECT_EQ(errno, EIO);
            ::close(fd);
        } else {
            EXPECT_EQ(errno, EIO);
        }
        EXPECT_EQ(PutFile(card.Path("new.txt"), PatternBytes(100000, 5)), EIO);
        EXPECT_EQ(::mkdir(card.Path("Some directory").c_str(), 0755) < 0 ? errno : 0, EIO);
        struct statvfs vfs {};
        const int asked = ::statvfs(card.Dir().c_str(), &vfs);
        EXPECT_TRUE(asked == 0 || errno == EIO) << "the mount no longer answers: " << std::strerror(errno);
        EXPECT_TRUE(card.Running()) << "the mount's process is gone";
        const int status = card.Unmount();
        EXPECT_GE(status, 0) << card.Log();
        EXPECT_LT(status, 128) << "the mount died of a signal: " << card.Log();
    }
}

// Without -f the mount goes to the background once the card answers, with
// the label as the file system's name; nuvractl umount returns once the card
// is written back and free, so that the next program finds it whole.  A
// card that cannot be mounted is told at once, and nothing stays mounted.
TEST_F(MountTest, BackgroundMountAndUmount) {
    const std::string image = scratch_.File("card.img");
    ASSERT_NO_FATAL_FAILURE(MakeMkfsImage(image, 32000, {"-n", "PHOTOS"}));
    const std::string dir = scratch_.File("mnt");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const CommandResult mounted = RunTool({"timeout", "30", Nuvractl(), "mount", image, dir});
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
    const UnmountOnExit guard(dir);
    const std::string mounts = ReadLocal("/proc/self/mounts");
    EXPECT_NE(mounts.find("PHOTOS " + dir + " fuse.nuvra "), std::string::npos) << mounts;
    const std::string bytes = PatternBytes(200000, 8);
    const int written = PutFile(dir + "/Trip report.txt", bytes);
    const CommandResult unmounted = RunTool({"timeout", "60", Nuvractl(), "umount", dir});
    if (unmounted.exitCode != 0) (void)RunTool({"fusermount3", "-u", "-z", dir});
    EXPECT_EQ(written, 0);
    ASSERT_EQ(unmounted.exitCode, 0) << unmounted.err;
    const CommandResult check = RunTool({Nuvractl(), "check", image});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_EQ(CardFindings(image), "");
    EXPECT_TRUE(Mtype(image, "::/Trip report.txt") == bytes);

    const std::string junk = scratch_.File("junk.img");
    WriteLocal(junk, std::string(1 << 20, 'j'));
    const CommandResult refused = RunTool({"timeout", "30", Nuvractl(), "mount", junk, dir});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    struct stat here {};
    struct stat parent {};
    ASSERT_EQ(::stat(dir.c_str(), &here), 0);
    ASSERT_EQ(::stat(scratch_.Path().c_str(), &parent), 0);
    EXPECT_EQ(here.st_dev, parent.st_dev) << "a refused card left the folder mounted";
}

}  // namespace
}  // namespace nuvra::test
