#pragma once
// Cards for the tests of nuvra_fs.h: an image mkfs.fat laid out (with its own
// defaults or chosen options, and filled by mtools when a test wants),
// loaded into a simulated card and mounted as a volume; and the calls a test
// makes through the API, each failing the test when the call fails.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuvra_fs.h"
#include "nuvra_result_text.h"
#include "support/api_fixture.h"
#include "support/oracle.h"
#include "support/result_checks.h"
#include "support/sim_card.h"

namespace nuvra::test {

// The calls of nuvra_fs.h answer their code: EXPECT_CODE with the call first.
#define EXPECT_FS_OK(call) EXPECT_CODE(NUVRA_OK, call) << #call
#define ASSERT_FS_OK(call) ASSERT_CODE(NUVRA_OK, call) << #call
#define EXPECT_FS_CODE(call, code) EXPECT_CODE(code, call) << #call

class FsTest : public ApiTest {
protected:
    void TearDown() override {
        Unmount();
        card_.reset();
        ApiTest::TearDown();
    }

    // mkfs.fat with exactly these options on an image of sectors (none: its
    // own defaults), then fill (mtools on the image), then the volume.  The
    // test has made sure mkfs.fat is there (and mtools, when it fills).
    void MakeCard(std::uint32_t sectors, const std::vector<std::string>& options = {},
                  const std::function<void(const std::string&)>& fill = {}) {
        image_ = scratch_.File("card.img");
        ASSERT_NO_FATAL_FAILURE(MakeMkfsImage(image_, sectors, options));
        if (fill) fill(image_);
        card_ = std::make_unique<SimCard>(SimCard::FromImage(image_));
        Mount();
    }
    // A card of our own format (template set A or B) of sectors, mounted.
    void MakeTemplateCard(std::uint32_t sectors, std::uint32_t set) {
        card_ = std::make_unique<SimCard>(sectors);
        ASSERT_EQ(NUVRA_Format(card_->DeviceName().c_str(), set), 1) << CodeText(NUVRA_GetError());
        image_ = scratch_.File("card.img");
        Mount();
    }
    void Mount(std::uint32_t flags = 0) { ASSERT_FS_OK(nuvra_mount(card_->DeviceName().c_str(), flags, &volume_)); }
    void Unmount() {
        if (volume_ == nullptr) return;
        EXPECT_FS_OK(nuvra_unmount(volume_));
        volume_ = nullptr;
    }
    // Unmounts and writes the card to the image for the oracles.
    void SaveImage() {
        Unmount();
        card_->SaveTo(image_);
    }
    void Remount() {
        Unmount();
        Mount();
    }

    // The whole file written through a handle of its own (made when missing).
    void WriteFile(const std::string& path, const std::string& bytes,
                   std::uint32_t flags = NUVRA_O_WRITE | NUVRA_O_CREATE | NUVRA_O_TRUNCATE) {
        nuvra_file* f = nullptr;
        ASSERT_FS_OK(nuvra_open(volume_, path.c_str(), flags, &f)) << path;
        std::size_t done = 0;
        EXPECT_FS_OK(nuvra_write(f, bytes.data(), bytes.size(), &done)) << path;
        EXPECT_EQ(done, bytes.size());
        EXPECT_FS_OK(nuvra_close(f)) << path;
    }
    // The whole file through a read handle of its own; "<code>" when it does not open.
    std::string ReadFile(const std::string& path) {
        nuvra_file* f = nullptr;
        const std::uint32_t opened = nuvra_open(volume_, path.c_str(), NUVRA_O_READ, &f);
        if (opened != NUVRA_OK) return "<" + CodeText(opened) + ">";
        std::string bytes;
        std::vector<char> piece(1 << 16);
        for (;;) {
            std::size_t done = 0;
            EXPECT_FS_OK(nuvra_read(f, piece.data(), piece.size(), &done));
            if (done == 0) break;
            bytes.append(piece.data(), done);
        }
        EXPECT_FS_OK(nuvra_close(f));
        return bytes;
    }
    nuvra_entry Stat(const std::string& path) {
        nuvra_entry e{};
        EXPECT_FS_OK(nuvra_stat(volume_, path.c_str(), &e)) << path;
        return e;
    }
    // The entries of a directory in the order the walk gives them.
    std::vector<nuvra_entry> List(const std::string& path) {
        std::vector<nuvra_entry> entries;
        nuvra_dir* d = nullptr;
        EXPECT_FS_OK(nuvra_opendir(volume_, path.c_str(), &d)) << path;
        if (d == nullptr) return entries;
        for (;;) {
            nuvra_entry e{};
            int found = 0;
            EXPECT_FS_OK(nuvra_readdir(d, &e, &found));
            if (found == 0) break;
            entries.push_back(e);
        }
        EXPECT_FS_OK(nuvra_closedir(d));
        return entries;
    }
    std::vector<std::string> Names(const std::string& path) {
        std::vector<std::string> names;
        for (const nuvra_entry& e : List(path)) names.emplace_back(e.name);
        return names;
    }

    ScratchDir scratch_;
    std::string image_;
    std::unique_ptr<SimCard> card_;
    nuvra_volume* volume_ = nullptr;
};

}  // namespace nuvra::test
