/*
 * Splits a path into names and follows them from the root, one cached directory at a time.
 * SplitPath settles "." and ".." on the text alone, so PathWalk only ever goes down. Walk searches
 * the current directory, loads the child found and hands it to StandIn, which moves the walk's
 * single reference along. The destructor drops that reference, so it too must run while the
 * operation's turn is held.
 */
#include "dir/path_walk.h"

#include <algorithm>
#include <string_view>

#include "dir/dir_entry.h"
#include "dir/directory.h"
#include "dir/names_entry.h"
#include "dir/tree.h"
#include "platform/text.h"

namespace nuvra {

Result SplitPath(const char* path, CardPath& out) {
    out = CardPath{};
    if (path == nullptr) return NUVRA_E_INVALID_ARG;
    const bool keepUtf8 = !SystemTextIsUtf8();
    const std::string_view text(path);
    out.names.reserve(8);
    std::size_t at = 0;
    // at may equal the size after a trailing separator; substr then gives an empty name, which is
    // skipped.
    while (at <= text.size()) {
        std::size_t end = at;
        while (end < text.size() && text[end] != '/' && text[end] != '\\') ++end;
        const std::string_view name = text.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (!out.names.empty()) out.names.pop_back();
            // Both lists shrink together so that Leaf and LeafUtf8 keep naming the same entry;
            // utf8 stays empty when the system's text is UTF-8.
            if (!out.utf8.empty()) out.utf8.pop_back();
            continue;
        }
        std::string utf8(name);
        if (const Result r = CheckPathName(utf8.c_str()); !Ok(r)) return r;
        if (!keepUtf8) {
            out.names.push_back(std::move(utf8));
            continue;
        }
        std::string system;
        if (!Utf8ToSystemText(utf8.c_str(), system)) return NUVRA_E_INVALID_ARG;
        out.names.push_back(std::move(system));
        out.utf8.push_back(std::move(utf8));
    }
    return NUVRA_OK;
}

PathWalk::~PathWalk() { StandIn(nullptr); }

// A walk lives inside one operation, which holds the operation semaphore.
void PathWalk::StandIn(Directory* directory) noexcept {
    tree_.AssertTurnHeld();
    // The new reference is taken before the old one is dropped, so standing in the same directory
    // again never lets its count fall to zero between the two.
    if (directory != nullptr) directory->AddReference();
    if (here_ != nullptr) {
        here_->DropReference();
        // The directory left may be one the cache took beyond its slots.
        if (directory == nullptr || here_ != directory) tree_.GiveBackDirectorySlots();
    }
    here_ = directory;
}

std::uint32_t PathWalk::HereCluster() const noexcept { return here_->FirstCluster(); }

bool PathWalk::Passed(std::uint32_t cluster) const noexcept {
    return std::find(passed_.begin(), passed_.end(), cluster) != passed_.end();
}

Result PathWalk::Walk(std::span<const std::string> names) {
    tree_.AssertTurnHeld();
    StandIn(tree_.RootDirectory());
    // The root is recorded as cluster 0, so a subdirectory entry whose first cluster is 0 is
    // refused as a loop.
    passed_.assign(1, 0);
    if (here_ == nullptr) return NUVRA_E_INTERNAL;
    for (const std::string& name : names) {
        const NameMatch match = here_->Search(name.c_str(), LabelEntries::kSkip);
        if (!match.found) return NUVRA_E_NOT_FOUND;
        const std::uint8_t* e = here_->Entry(match.shortIndex);
        if (!IsDirectoryEntry(e)) return NUVRA_E_NOT_DIR;
        const std::uint32_t cluster = EntryFirstCluster(e);
        if (Passed(cluster)) return NUVRA_E_NOT_DIR;  // a loop only a damaged card makes
        Directory* child = nullptr;
        // here_ keeps its reference during the load, since the child is loaded from it; if the
        // load fails, the walk still stands in the parent.
        if (const Result r = tree_.LoadChild(*here_, cluster, name.c_str(), child); !Ok(r)) return r;
        StandIn(child);
        passed_.push_back(cluster);
    }
    return NUVRA_OK;
}

}  // namespace nuvra
