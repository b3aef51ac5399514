/*
 * Makes files and directories in the current directory of a card under names that may not fit 8.3.
 * A plain 8.3 name goes straight to the library; for any other, the raw names already there are
 * gathered first and an alias is chosen against them. A file gets the alias and the long name
 * together, a directory the alias alone, with a note to the user.
 */
#include "card_names.h"

#include <optional>
#include <vector>

#include "short_name.h"
#include "tool.h"

namespace nuvractl {
namespace {

// The 8.3 names the current directory holds, for choosing a free alias.
std::uint32_t TakenNames(Card& card, std::vector<RawName>& taken) {
    std::vector<Entry> entries;
    const std::uint32_t r = card.List(entries);
    for (const Entry& entry : entries) taken.push_back(entry.raw);
    return r;
}

// Changes ASCII letters only, so the bytes of a multi-byte UTF-8 character stay as they are.
std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

}  // namespace

std::uint32_t CreateFileEntry(Card& card, const std::string& name, std::string& fileName) {
    if (IsPlainShortName(name)) {
        fileName = name;
        return NUVRA_Create(card.Handle(), name.c_str(), nullptr) ? NUVRA_OK : NUVRA_GetError();
    }
    std::vector<RawName> taken;
    if (const std::uint32_t r = TakenNames(card, taken); r != NUVRA_OK) return r;
    const std::optional<std::string> alias = MakeShortName(name, taken);
    if (!alias) return NUVRA_E_DIR_FULL;
    fileName = *alias;
    return NUVRA_Create(card.Handle(), alias->c_str(), name.c_str()) ? NUVRA_OK : NUVRA_GetError();
}

std::uint32_t CreateDirEntry(Card& card, const std::string& name, std::string& cardName, const std::string& operation) {
    // Folded before the test, so a name that is plain but for its lower case needs no alias and no
    // note.
    cardName = Upper(name);
    if (!IsPlainShortName(cardName)) {
        std::vector<RawName> taken;
        if (const std::uint32_t r = TakenNames(card, taken); r != NUVRA_OK) return r;
        const std::optional<std::string> alias = MakeShortName(name, taken);
        if (!alias) return NUVRA_E_DIR_FULL;
        cardName = *alias;
        Note(operation,
             "directory \"" + name + "\" is named " + cardName + " on the card (directories take 8.3 names only)");
    }
    return NUVRA_CreateDir(card.Handle(), cardName.c_str()) ? NUVRA_OK : NUVRA_GetError();
}

}  // namespace nuvractl
