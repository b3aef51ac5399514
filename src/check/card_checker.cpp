#include "check/card_checker.h"

#include <string>
#include <vector>

#include "check/lost_chains.h"
#include "check/tree_check.h"
#include "medium/medium.h"
#include "platform/le.h"

namespace nuvra {

namespace {

constexpr int kMediaTries = 3;
// The boot sector's flags byte (the reserved byte after the drive number):
// bit 0 is set while a system has the volume mounted and unwritten.
constexpr unsigned kBootFlags = 37;
constexpr std::uint8_t kBootDirty = 0x01;
// FAT16 entry 1: its top bit is clear while the volume was not unmounted cleanly.
constexpr std::uint16_t kFat16Clean = 0x8000;

bool HasSignature(const std::uint8_t* sector) noexcept {
    return sector[boot::kSignature] == 0x55 && sector[boot::kSignature + 1] == 0xAA;
}

// Parses the parameter block as a mount does, whatever the signature says
// (it is reported on its own).
Result ParseLeniently(VolumeParams& params, const std::uint8_t* sector) {
    std::array<std::uint8_t, kSectorSize> copy{};
    std::copy(sector, sector + kSectorSize, copy.begin());
    copy[boot::kSignature] = 0x55;
    copy[boot::kSignature + 1] = 0xAA;
    return params.ParseBootSector(copy.data());
}

std::string Text(std::uint64_t n) { return std::to_string(n); }

}  // namespace

Result CardChecker::Run() {
    Result r = NUVRA_E_NOT_READY;
    for (int i = 0; i < kMediaTries && r == NUVRA_E_NOT_READY; ++i) r = TestMediaReady(volume_.blockHandle);
    if (!Ok(r)) return r;
    if (r = ReadBootRecord(); !Ok(r)) return r;
    const VolumeParams& params = volume_.params;
    NuvraCheckSummary& summary = report_.Summary();
    summary.fatBits = params.isFat12 != 0 ? 12 : 16;
    summary.clustersTotal = params.fatEntryCount - 2;

    if (r = fat_.Load(volume_.blockHandle, params.Layout()); !Ok(r)) return r;
    CheckFatCopies();
    CheckDirtyBit();
    CheckLinks();
    TreeCheck tree(volume_, fat_, report_);
    if (r = tree.Walk(); !Ok(r)) return r;
    LostChains lost(volume_, fat_, tree, report_);
    lost.Reclaim();
    Count(tree, lost);
    return report_.Mends() ? WriteMends(tree, lost) : Result(NUVRA_OK);
}

Result CardChecker::ReadBootRecord() {
    std::uint16_t done = 0;
    Result r = ReadSectors(volume_.blockHandle, bootSector_.data(), 0, 1, &done);
    if (!Ok(r)) return r;
    if (done != 1) return NUVRA_E_BAD_FORMAT;
    // The boot sector lies behind the first partition entry (of a card of any
    // size, as the tool mounts them) or at sector 0; a sector 0 the mount
    // refuses, for its signature say, is still read as the boot sector when
    // its parameter block describes a volume.
    const Result mbr = volume_.ReadMasterBootRecord(CardRule::kAnyCard);
    std::uint32_t lba = 0;
    if (mbr == NUVRA_OK) {
        lba = LoadLe32(volume_.firstPartitionEntry.data() + boot::kEntryStartSector);
    } else if (mbr != NUVRA_I_NO_PARTITION_TABLE && mbr != NUVRA_E_BAD_FORMAT) {
        return mbr;
    }
    if (lba != 0) {
        if (r = ReadSectors(volume_.blockHandle, bootSector_.data(), lba, 1, &done); !Ok(r)) return r;
        if (done != 1) return NUVRA_E_BAD_FORMAT;
    }
    volume_.params.bootSectorLba = lba;
    if (!Ok(ParseLeniently(volume_.params, bootSector_.data()))) return NUVRA_E_BAD_FORMAT;
    if (!HasSignature(bootSector_.data()))
        report_.Add(NUVRA_FINDING_BOOT_SECTOR, "",
                    "Boot sector has no 0x55 0xAA signature: the library does not mount the card without it.\n"
                    "Not correcting this.",
                    false);
    return NUVRA_OK;
}

void CardChecker::CheckDirtyBit() {
    const bool bootDirty = (bootSector_[kBootFlags] & kBootDirty) != 0;
    const bool fatDirty = fat_.IsFat12() ? false : (fat_.Get(1) & kFat16Clean) == 0;
    if (!bootDirty && !fatDirty) return;
    bootSector_[kBootFlags] = static_cast<std::uint8_t>(bootSector_[kBootFlags] & ~kBootDirty);
    bootChanged_ = bootDirty;
    if (fatDirty) fat_.Set(1, static_cast<std::uint16_t>(fat_.Get(1) | kFat16Clean));
    report_.Add(NUVRA_FINDING_DIRTY, "",
                "Dirty bit is set. Fs was not properly unmounted and some data may be corrupt.\nRemoving dirty bit.");
}

void CardChecker::CheckFatCopies() {
    const std::uint32_t copies = fat_.CopyCount();
    std::uint32_t intact = copies;
    for (std::uint32_t k = 0; k < copies && intact == copies; ++k)
        if (fat_.Intact(k)) intact = k;
    bool same = true;
    bool othersIntact = true;
    for (std::uint32_t k = 1; k < copies; ++k) {
        if (fat_.SameAsFirst(k)) continue;
        same = false;
        othersIntact = othersIntact && fat_.Intact(k);
    }
    if (intact == copies) {
        // No copy shows the media mark: the first is used, and gets it back.
        const std::uint8_t media =
            bootSector_[boot::kMediaDescriptor] >= 0xF0 ? bootSector_[boot::kMediaDescriptor] : 0xF8;
        fat_.Set(0, static_cast<std::uint16_t>((fat_.IsFat12() ? 0x0F00 : 0xFF00) | media));
        report_.Add(NUVRA_FINDING_FAT_COPIES, "",
                    "No FAT copy appears intact: entry 0 lacks the media mark.\nUsing first FAT and restoring it.");
        return;
    }
    if (same) return;
    if (intact != 0) fat_.Use(intact);
    std::string text;
    if (intact == 0) {
        text =
            othersIntact ? "FATs differ but appear to be intact.\nUsing first FAT." : "FATs differ - using first FAT.";
    } else if (intact == 1) {
        text = "FATs differ - using second FAT.";
    } else {
        text = "FATs differ - using FAT copy " + Text(intact + 1) + ".";
    }
    report_.Add(NUVRA_FINDING_FAT_COPIES, "", text);
}

void CardChecker::CheckLinks() {
    const std::uint32_t count = fat_.Count();
    for (std::uint32_t c = 2; c < count; ++c) {
        const std::uint16_t v = fat_.Get(c);
        if (v != 1 && (v < count || v >= fat_.BadMark())) continue;
        report_.Add(NUVRA_FINDING_PAST_VOLUME, "",
                    "Cluster " + Text(c) + " out of range (" + (v == 1 ? Text(v) : Text(v) + " > " + Text(count - 1)) +
                        "). Setting to EOF.");
        fat_.Set(c, fat_.EndMark());
    }
}

void CardChecker::Count(const TreeCheck& tree, const LostChains& lost) {
    NuvraCheckSummary& summary = report_.Summary();
    summary.files = tree.Files() + lost.FilesAdded();
    summary.lostClusters = lost.Clusters();
    summary.lostChains = lost.Chains();
    std::uint32_t used = 0;
    for (std::uint32_t c = 2; c < fat_.Count(); ++c) {
        if (fat_.Get(c) != 0) ++used;
    }
    summary.clustersUsed = used;
}

Result CardChecker::WriteMends(TreeCheck& tree, const LostChains& lost) {
    const WriteRun run(volume_.blockHandle);
    std::uint32_t& written = report_.Summary().sectorsWritten;
    const auto put = [&](const SectorWrite& w) -> Result {
        const Result r = WriteSectors(volume_.blockHandle, w.bytes.data(), w.sector, 1);
        if (Ok(r)) ++written;
        return r;
    };
    // Entries that stop naming clusters (and renames) before the FAT frees them.
    for (const SectorWrite& w : tree.Changes())
        if (const Result r = put(w); !Ok(r)) return r;
    if (fat_.Changed()) {
        if (const Result r = fat_.Write(volume_.blockHandle, written); !Ok(r)) return r;
    }
    // The folder of lost chains: its clusters, then the root entry that names it.
    for (const SectorWrite& w : lost.FolderSectors())
        if (const Result r = put(w); !Ok(r)) return r;
    std::vector<SectorWrite> root;
    tree.Root().TakeChanges(root);
    for (const SectorWrite& w : root)
        if (const Result r = put(w); !Ok(r)) return r;
    // The card reads as cleanly unmounted only once all the rest is there.
    if (bootChanged_) {
        SectorWrite w;
        w.sector = volume_.params.bootSectorLba;
        w.bytes = bootSector_;
        if (const Result r = put(w); !Ok(r)) return r;
    }
    return NUVRA_OK;
}

}  // namespace nuvra
