/*
 * Drives the library's public calls over a possibly damaged card and checks that its answers stay
 * consistent, not that the operations succeed. WorkCard mounts the card, walks and reads it,
 * changes it, then mounts it again and walks the result. The calls that can fail pass through
 * Checked, which compares the answer with the error code and counts the code. Directory changes
 * act on the device handle, so a method that enters a directory must leave it before it goes on
 * with names of the outer one.
 */
#include "support/card_worker.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/api_fixture.h"
#include "support/base_cards.h"
#include "support/card_damager.h"
#include "support/oracle.h"

namespace nuvra::test {

namespace {

// The long name of the file each pass creates: longer than one listing
// record, and like none on the base cards.
const std::string kCreatedLongName =
    "Hostile card: a created file whose long name takes more than one listing record of a hundred "
    "and thirty units, ✓ and ñ too.bin";

}  // namespace

// Fetches the error code before anything else, so no other library call may come between the
// checked call and this one. An answer of 1 must go with NUVRA_OK and 0 with some other code,
// whose upper half must be 0x4E55. The expectations do not stop the test, so callers still guard
// against bad results.
std::uint32_t Checked(int answer, const char* call, Stats& stats) {
    const std::uint32_t code = NUVRA_GetError();
    EXPECT_TRUE(answer == 0 || answer == 1) << call << " answered " << answer;
    EXPECT_EQ(answer == 1, code == NUVRA_OK) << call << " answered " << answer << " with " << HexText(code);
    EXPECT_EQ(code >> 16, 0x4E55u) << call << " gave " << HexText(code);
    stats.codes[code] += 1;
    return code;
}

// Queries each listed entry by short name and, where it has one, by long name, then reads files
// and descends into directories. The depth limit and the directory budget keep looped trees
// finite.
void CardWorker::Walk(int depth, std::vector<std::string>* files, std::vector<std::string>* dirs) {
    std::vector<DirListing> records(kListCapacity);
    std::uint32_t count = kListCapacity;
    const std::uint32_t listed = Checked(NUVRA_ListDir(h_, records.data(), &count), "ListDir", stats_);
    // A listing refused as too many is still used for the records it delivered; other errors end
    // this directory.
    if (listed != NUVRA_OK && listed != NUVRA_E_TOO_MANY) return;
    EXPECT_LE(count, kListCapacity);
    // A failed expectation does not return, so the count is clamped to the buffer here as well.
    // The last bound limits the work spent on one directory.
    records.resize(std::min({count, kListCapacity, kRecordsPerDirectory}));
    for (const DirListing& r : records) {
        const std::string name = ShortNameOf(r);
        const std::string longName = LongNameOf(r);
        EntryInfo info{};
        (void)Checked(NUVRA_GetAttribute(h_, name.c_str(), &info), "GetAttribute", stats_);
        if (!longName.empty()) (void)Checked(NUVRA_GetAttribute(h_, longName.c_str(), &info), "GetAttribute", stats_);
        if (r.kind == 1) {
            // The name is noted before the limits are tested, so directories that are not entered
            // are in the list too.
            if (dirs != nullptr) dirs->push_back(name);
            if (depth >= kMaxDepth || stats_.dirsEntered >= kDirBudget) continue;
            if (Checked(NUVRA_ChangeDir(h_, name.c_str()), "ChangeDir", stats_) != NUVRA_OK) continue;
            stats_.dirsEntered += 1;
            Walk(depth + 1);
            // The remaining records name entries of this directory. The way back must work even
            // where the ".." entry on the card is damaged.
            EXPECT_EQ(Checked(NUVRA_ChangeDir(h_, ".."), "ChangeDir ..", stats_), NUVRA_OK);
        } else {
            if (files != nullptr) files->push_back(name);
            ReadToEnd(name);
        }
    }
}

// The byte budget spans the files of one worker, and the call limit bounds a single file, whose
// damaged size may claim up to 4 GB.
void CardWorker::ReadToEnd(const std::string& name) {
    if (readBytes_ >= kReadBudget) return;
    // Open returns a pointer, so it is turned into 1 or 0 for Checked right after the call.
    NUVRA_FILE f = NUVRA_Open(h_, name.c_str(), NUVRA_MODE_READ);
    (void)Checked(f != nullptr ? 1 : 0, "Open", stats_);
    if (f == nullptr) return;
    stats_.filesRead += 1;
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (int calls = 0; calls < kReadCallsPerFile && readBytes_ < kReadBudget; ++calls) {
        // The start value is far above the buffer size: if Read leaves the count unset, the
        // expectation below fails and the loop ends.
        std::uint32_t done = 0xDEADBEEF;
        const std::uint32_t code =
            Checked(NUVRA_Read(h_, f, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &done), "Read", stats_);
        EXPECT_LE(done, buffer.size());
        if (done > buffer.size()) break;
        readBytes_ += done;
        stats_.bytesRead += done;
        if (code != NUVRA_OK || done == 0) break;
    }
    // Asks for 16 bytes where one is left, to exercise a short read at the end. An empty file may
    // refuse the seek; that is accepted as long as the error code fits.
    std::uint32_t position = 0;
    (void)Checked(NUVRA_Seek(h_, f, -1, NUVRA_SEEK_END, &position), "Seek", stats_);
    std::uint32_t done = 0;
    (void)Checked(NUVRA_Read(h_, f, buffer.data(), 16, &done), "Read at the end", stats_);
    EXPECT_LE(done, 16u);
    (void)Checked(NUVRA_Close(h_, f), "Close", stats_);
}

// Writes at the start or the end, then reads as many bytes back from the start. The content is not
// compared; the point is that the calls answer consistently on a damaged card.
void CardWorker::WriteTo(const std::string& name, const std::string& bytes, bool atEnd) {
    NUVRA_FILE f = NUVRA_Open(h_, name.c_str(), NUVRA_MODE_READ | NUVRA_MODE_WRITE);
    (void)Checked(f != nullptr ? 1 : 0, "Open for writing", stats_);
    if (f == nullptr) return;
    std::uint32_t position = 0;
    if (atEnd) (void)Checked(NUVRA_Seek(h_, f, 0, NUVRA_SEEK_END, &position), "Seek", stats_);
    std::uint32_t done = 0;
    (void)Checked(NUVRA_Write(h_, f, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &done), "Write", stats_);
    EXPECT_LE(done, bytes.size());
    (void)Checked(NUVRA_Seek(h_, f, 0, NUVRA_SEEK_SET, &position), "Seek", stats_);
    std::vector<std::uint8_t> back(bytes.size());
    (void)Checked(NUVRA_Read(h_, f, back.data(), static_cast<std::uint32_t>(back.size()), &done), "Read back", stats_);
    (void)Checked(NUVRA_Close(h_, f), "Close", stats_);
}

// Runs creation, writing, resizing, renaming and deletion on names that Walk collected in the
// starting directory. Picks are independent, so one file may be renamed and then chosen for
// deletion under its old name; the resulting error is an accepted answer.
void CardWorker::Change(Rng& rng, const std::vector<std::string>& files, const std::vector<std::string>& dirs) {
    NUVRA_SetOption(NUVRA_OPT_LONG_NAMES, 0);
    (void)Checked(NUVRA_Create(h_, "HOSTILE.TXT", kCreatedLongName.c_str()), "Create", stats_);
    WriteTo("HOSTILE.TXT", PatternBytes(5000, 9), false);
    (void)Checked(NUVRA_CreateDir(h_, "HDIR"), "CreateDir", stats_);
    // The inner steps depend on having entered the directory: otherwise the file would land in the
    // outer one and ".." would leave the starting directory.
    if (Checked(NUVRA_ChangeDir(h_, "HDIR"), "ChangeDir", stats_) == NUVRA_OK) {
        (void)Checked(NUVRA_Create(h_, "INNER.TXT", kUnicodeName.c_str()), "Create", stats_);
        WriteTo("INNER.TXT", "inner", false);
        EXPECT_EQ(Checked(NUVRA_ChangeDir(h_, ".."), "ChangeDir ..", stats_), NUVRA_OK);
    }
    if (!files.empty()) {
        WriteTo(rng.Pick(files), PatternBytes(3000, 10), true);
        const std::string& resized = rng.Pick(files);
        EntryInfo info{};
        if (Checked(NUVRA_GetAttribute(h_, resized.c_str(), &info), "GetAttribute", stats_) == NUVRA_OK) {
            // The old size is kept because info is reused: a file of 1000 bytes is asked to grow
            // to 41000 and then shrink to 500.
            const std::uint32_t size = info.size;
            info.size = size + 40000;
            (void)Checked(NUVRA_SetAttribute(h_, resized.c_str(), &info), "SetAttribute grown", stats_);
            info.size = size / 2;
            (void)Checked(NUVRA_SetAttribute(h_, resized.c_str(), &info), "SetAttribute shrunk", stats_);
        }
        (void)Checked(NUVRA_Rename(h_, rng.Pick(files).c_str(), "RENAMED.BIN"), "Rename", stats_);
        (void)Checked(NUVRA_Delete(h_, rng.Pick(files).c_str()), "Delete", stats_);
    }
    if (!dirs.empty()) {
        const std::string& dir = rng.Pick(dirs);
        if (Checked(NUVRA_ChangeDir(h_, dir.c_str()), "ChangeDir", stats_) == NUVRA_OK) {
            (void)Checked(NUVRA_CreateDir(h_, "NEWSUB"), "CreateDir", stats_);
            (void)Checked(NUVRA_Create(h_, "NEW.TXT", nullptr), "Create", stats_);
            WriteTo("NEW.TXT", PatternBytes(20000, 11), false);
            EXPECT_EQ(Checked(NUVRA_ChangeDir(h_, ".."), "ChangeDir ..", stats_), NUVRA_OK);
        }
        (void)Checked(NUVRA_DeleteDir(h_, rng.Pick(dirs).c_str()), "DeleteDir", stats_);
        (void)Checked(NUVRA_Rename(h_, rng.Pick(dirs).c_str(), "MOVED"), "Rename", stats_);
    }
    (void)Checked(NUVRA_DeleteDir(h_, "HDIR"), "DeleteDir", stats_);
    // The deletion just above is tried while the directory may still hold INNER.TXT. Here it is
    // emptied so that the deletion below meets an empty directory.
    if (Checked(NUVRA_ChangeDir(h_, "HDIR"), "ChangeDir", stats_) == NUVRA_OK) {
        (void)Checked(NUVRA_Delete(h_, "INNER.TXT"), "Delete", stats_);
        EXPECT_EQ(Checked(NUVRA_ChangeDir(h_, ".."), "ChangeDir ..", stats_), NUVRA_OK);
    }
    (void)Checked(NUVRA_DeleteDir(h_, "HDIR"), "DeleteDir", stats_);
    // Swaps the arguments of the call at the top of this method. There is no early return in
    // between, and a new one would skip this call.
    NUVRA_SetOption(0, NUVRA_OPT_LONG_NAMES);
}

// Called before and after the changes, so the media figures are also asked for on the altered
// card. The values themselves are not checked.
void CardWorker::Media() {
    MediaAttributes m{};
    (void)Checked(NUVRA_GetMeidaAttribute(h_, &m), "GetMeidaAttribute", stats_);
}

// The code is stored in refusal on success too, when it should be NUVRA_OK. The caller owns the
// handle and closes it.
NUVRA_DEVICE Mount(const SimCard& card, Stats& stats, std::uint32_t* refusal) {
    NUVRA_DEVICE h = NUVRA_OpenDev(card.DeviceName().c_str());
    const std::uint32_t code = Checked(h != nullptr ? 1 : 0, "OpenDev", stats);
    if (refusal != nullptr) *refusal = code;
    return h;
}

// A refusal at the first mount is a valid outcome for a damaged card and ends the work without a
// failure.
void WorkCard(const SimCard& card, Rng& rng, Stats& stats) {
    NUVRA_DEVICE h = Mount(card, stats);
    if (h == nullptr) return;
    stats.mounts += 1;
    {
        // The inner scope ends the worker before the handle it uses is closed.
        CardWorker worker(h, stats);
        std::vector<std::string> files;
        std::vector<std::string> dirs;
        worker.Walk(0, &files, &dirs);
        worker.Media();
        worker.Change(rng, files, dirs);
        worker.Media();
    }
    (void)Checked(NUVRA_CloseDev(h), "CloseDev", stats);

    // The second mount starts from what reached the card instead of the first handle's state. Here
    // a refusal is a failure: changes made through the library must not turn a mountable card into
    // one it rejects.
    std::uint32_t refusal = NUVRA_OK;
    h = Mount(card, stats, &refusal);
    EXPECT_NE(h, nullptr) << "a card that mounted is refused after the changes with " << HexText(refusal);
    if (h == nullptr) return;
    CardWorker(h, stats).Walk(0);
    (void)Checked(NUVRA_CloseDev(h), "CloseDev", stats);
}

}  // namespace nuvra::test
