// The card's lock through the exports: flock(1) run on a card image by
// someone who can only read it keeps no open out, while another writer of
// the image is still kept out.  (POSIX: flock and descriptor modes.)
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/named_semaphore.h"
#include "support/api_fixture.h"

namespace nuvra::test {
namespace {

class CardLockTest : public ApiTest {};

TEST_F(CardLockTest, AReadersFlockOnAnImageKeepsNoOpenOut) {
    ScratchDir dir;
    const std::string image = dir.File("card.img");
    ASSERT_NO_FATAL_FAILURE(MakeZeroImage(image, 32000));
    ASSERT_EQ(NUVRA_Format(image.c_str(), 0), 1) << std::hex << NUVRA_GetError();
    const int reader = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::flock(reader, LOCK_EX | LOCK_NB), 0);

    NUVRA_DEVICE h = NUVRA_OpenDev(image.c_str());
    EXPECT_NE(h, nullptr) << std::hex << NUVRA_GetError();
    ASSERT_EQ(NUVRA_Format(image.c_str(), 0), 0) << "the open card is not formatted";
    auto writer = NamedSemaphore::Open(image);
    ASSERT_NE(writer, nullptr);
    EXPECT_FALSE(writer->TryAcquire()) << "the open holds the card's lock";
    EXPECT_EQ(NUVRA_CloseDev(h), 1);
    EXPECT_TRUE(writer->TryAcquire());
    writer.reset();
    EXPECT_EQ(NUVRA_Format(image.c_str(), 1), 1) << std::hex << NUVRA_GetError();
    ::close(reader);
}

}  // namespace
}  // namespace nuvra::test
