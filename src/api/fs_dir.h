#pragma once
// What nuvra_opendir gives a caller: a walk of one directory.
#include "dir/dir_walk.h"
#include "nuvra_fs.h"
#include "platform/dos_clock.h"
#include "platform/result.h"

namespace nuvra {

class FsVolume;

class FsDir {
public:
    explicit FsDir(FsVolume& volume) noexcept : volume_(volume) {}
    FsDir(const FsDir&) = delete;
    FsDir& operator=(const FsDir&) = delete;
    virtual ~FsDir() = default;

    [[nodiscard]] FsVolume& Volume() const noexcept { return volume_; }
    [[nodiscard]] DirWalk& Walk() noexcept { return walk_; }
    // The next entry, found 0 at the end.
    Result Read(nuvra_entry& entry, int& found);

private:
    FsVolume& volume_;
    DirWalk walk_;
    LocalHours hours_;  // the times of this walk's entries
};

}  // namespace nuvra
