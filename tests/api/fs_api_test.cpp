// nuvra_fs.h through its exports: paths and the codes they answer, names as
// the card stores them, entries, files, walks, turns, and one card shared
// with the device handles of nuvra.h.
#include <gtest/gtest.h>

#include "api/fs_fixture.h"

namespace nuvra {
namespace {

using test::CodeText;

class FsApi : public test::FsTest {};

TEST_F(FsApi, Smoke) {
    MakeCard(16384);
    WriteFile("/Hello world.txt", "hello");
    EXPECT_EQ(ReadFile("/hello WORLD.txt"), "hello");
    ASSERT_FS_OK(nuvra_mkdir(volume_, "/A directory with a long name"));
    WriteFile("/A directory with a long name/readme.txt", "inner");
    for (const nuvra_entry& e : List("/")) std::cout << e.name << " | " << e.alias << " " << e.size << "\n";
    for (const nuvra_entry& e : List("/A directory with a long name")) std::cout << e.name << " | " << e.alias << " " << e.size << "\n";
    ASSERT_FS_OK(nuvra_rename(volume_, "/A directory with a long name/readme.txt", "/README.TXT", 0));
    ASSERT_FS_OK(nuvra_rename(volume_, "/A directory with a long name", "/Moved", 0));
    for (const nuvra_entry& e : List("/")) std::cout << e.name << " | " << e.alias << " " << e.size << "\n";
    SaveImage();
    std::cout << test::Mtools(image_, {"mdir", "-a", "-/", "::/"});
    EXPECT_EQ(test::FsckFindings(image_), "");
}

}  // namespace
}  // namespace nuvra
