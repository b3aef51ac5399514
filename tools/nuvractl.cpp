// nuvractl: the command-line face of the library.  Every command reads
// `nuvractl COMMAND [OPTIONS] CARD ARGS...`; each opens the card (an image
// file or a reader's block device) through the public API, does its work and
// closes it again.  One table of commands drives both the dispatch and the
// usage text.
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "fuse_mount.h"
#include "layout.h"
#include "nuvra_fs.h"
#include "nuvra_result_text.h"
#include "tool.h"

namespace nuvractl {
namespace {

struct Command {
    const char* name;
    // Each letter is a plain flag without a value. Parse refuses letters not listed here and turns
    // the long spelling --repair into one of them.
    const char* options;   // the option letters it takes
    const char* synopsis;  // what follows the command's name
    const char* summary;   // one line of the overview
    // Printed as it stands, so a text that is not empty must bring its own final newline.
    const char* details;   // what `nuvractl COMMAND --help` adds
    // Parse enforces both limits before run is called, so a command may index args.rest up to
    // minArgs - 1 without a check. Lowering a minimum here means adding a check in the command.
    int minArgs;           // arguments after the options, the card included
    int maxArgs;           // -1: no limit
    int (*run)(const Args&);
};

// Declared ahead because the table points to it, while its body searches that same table.
int CmdHelp(const Args& args);

// The order here is the order of the printed overview. Names must differ, since a search stops at
// the first match.
constexpr Command kCommands[] = {
    {"info", "", "CARD", "capacity, layout, FAT type, clusters, used/free/bad space, label",
     "Shows what the card is: its capacity and whether it is one of the eight card\n"
     "sizes, partitioned or not, the FAT type and cluster size, used, free and bad\n"
     "bytes, and the volume label.\n",
     1, 1, CmdInfo},
    {"df", "", "CARD...", "total, used, free and bad bytes of each card", "", 1, -1, CmdDf},
    {"du", "s", "[-s] CARD [PATH]", "the space the files below each directory take, in KB",
     "  -s  only the total of PATH\n"
     "Each file counts its whole clusters, as mdu and du count.\n",
     1, 2, CmdDu},
    {"ls", "alR", "[-a] [-l] [-R] CARD [PATH...]", "list directories (the root by default)",
     "  -a  also hidden and system entries\n"
     "  -l  long form: name, 8.3 alias, size, date and time, attributes (RHSA)\n"
     "  -R  every directory below too\n"
     "A PATH with * or ? (quoted for the shell) lists the entries it matches, by\n"
     "long name or alias in any case: 'DCIM/*.JPG'.  The last line tells the card's\n"
     "free bytes.\n",
     1, -1, CmdLs},
    {"tree", "", "CARD [DIR]", "the directory tree with its files", "", 1, 2, CmdTree},
    {"stat", "", "CARD PATH...", "size, times, attributes and names of entries", "", 2, -1, CmdStat},
    {"put", "or", "[-o] [-r] CARD LOCAL... CARDDIR|CARDPATH", "copy local files (- is standard input) onto the card",
     "  -o  replace a file of the same name on the card (its old data goes whole)\n"
     "  -r  copy directories with everything in them, merged into folders already there\n"
     "Names of any length up to 255 characters, folders' too, keep their case and\n"
     "get an alias such as LONGFI~1.TXT; each file keeps its modification time.  A\n"
     "name with a control character or a DOS device name (CON, NUL.TXT ...) is\n"
     "refused.  A trailing / means a folder, which must exist.  A file that exists is\n"
     "told and left without -o, a file that fails leaves no partial file, and the\n"
     "rest goes on; the exit status is 1 when any file was not copied.  Ctrl-C ends\n"
     "the copy cleanly: the partial file goes, exit status 130.\n",
     3, -1, CmdPut},
    {"get", "or", "[-o] [-r] CARD CARDPATH... LOCALDIR|LOCALPATH|-",
     "copy files of the card out (- is standard output)",
     "  -o  replace a local file of the same name\n"
     "  -r  copy directories with everything in them, merged into directories already there\n"
     "CARDPATH may hold * and ?: 'DCIM/*.JPG'.  Each file gets its time on the card.\n"
     "A copy that fails or is interrupted leaves no partial local file.\n",
     3, -1, CmdGet},
    {"cp", "or", "[-o] [-r] CARD CARDPATH... CARDDIR|CARDPATH", "copy files within the card",
     "  -o  replace a file of the same name\n"
     "  -r  copy directories with everything in them\n"
     "The copies keep the times and the hidden and system bits; CARDPATH may hold * and ?.\n",
     3, -1, CmdCp},
    {"mkdir", "p", "[-p] CARD DIR...", "create directories",
     "  -p  create missing parents too; an existing directory is no error\n", 2, -1, CmdMkdir},
    {"rmdir", "", "CARD DIR...", "delete empty directories", "", 2, -1, CmdRmdir},
    {"rm", "r", "[-r] CARD PATH...", "delete files",
     "  -r  delete directories with everything in them\n"
     "PATH may hold * and ?.  An entry that cannot go is told, and the rest goes on.\n",
     2, -1, CmdRm},
    {"mv", "o", "[-o] CARD PATH... NEWPATH|CARDDIR", "rename or move entries, also into another folder",
     "  -o  replace a file of the new name\n"
     "A bare NEWPATH (no /) renames in the entry's own folder; one with a / is a\n"
     "path from the root, and an existing folder takes the entry in.  A change of\n"
     "case alone is a rename too (mv CARD readme.txt README.TXT).  PATH may hold\n"
     "* and ?; several PATHs go into a folder.\n",
     3, -1, CmdMv},
    {"attrib", "r", "[-r] CARD [+-rhsa]... PATH...", "show or change attributes",
     "  -r     (before CARD) also everything below each directory\n"
     "  +r -r  read-only    +h -h  hidden    +s -s  system    +a -a  archive\n"
     "Without changes, shows the attributes of each path.  PATH may hold * and ?.\n",
     2, -1, CmdAttrib},
    {"label", "c", "[-c] CARD [NEW]", "show the volume label, or set it",
     "  -c  remove the label\n"
     "A label is up to 11 characters of an 8.3 name or spaces, kept in upper case.\n",
     1, 2, CmdLabel},
    {"map", "", "CARD PATH...", "the clusters of files as runs, and their fragments (as mshowfat)", "", 2, -1, CmdMap},
    {"format", "", "CARD [a|b] [--label LABEL]", "lay a fresh file system on the card",
     "  a, b     the template set for a card of one of the eight card sizes (a by default)\n"
     "  --label  the volume label of the new file system\n"
     "A card of any other size, up to the 2 GB FAT16 holds, gets a FAT12 or FAT16\n"
     "layout of its own, as mkfs.fat would choose it: the cluster size by its\n"
     "capacity, the data area aligned to the clusters.\n",
     1, 2, CmdFormat},
    {"erase", "ab", "[-a|-b] CARD", "physical format: erase every sector, then optionally format",
     "  -a, -b  lay a fresh file system from template set a or b afterwards\n", 1, 1, CmdErase},
    {"mkimage", "o", "[-o] IMAGE SIZE", "create a blank card image",
     "  -o  replace an existing file\n"
     "SIZE is a card size or a count of 512-byte sectors.\n",
     2, 2, CmdMkimage},
    {"check", "an", "[--repair] [-n] CARD", "check the card's file system as fsck.fat does; mend it with --repair",
     "  --repair, -a  mend what the check finds, as fsck.fat -a does: the FAT copies, chains\n"
     "                that loop, cross-link or run out of the volume, sizes, lost chains\n"
     "                (saved as FOUND.000/FILE0000.CHK ...), orphaned long names, \".\" and\n"
     "                \"..\", bad and duplicate names, the dirty bit\n"
     "  -n            with --repair, only tell what it would mend; write nothing\n"
     "The findings are printed as fsck.fat prints its own.  Exit status: 0 the card\n"
     "is sound, 1 it had findings (also when the repair mended them all), 2 it\n"
     "could not be checked (unreadable, in use by another program, a write failed).\n",
     1, 1, CmdCheck},
    {"devices", "", "", "list the removable devices the system reports", "", 0, 0, CmdDevices},
    {"mount", "fo", "[-o ro] [-f] CARD DIR", "mount the card on DIR for every program (FUSE)",
     "  -o ro  mount read-only: every change answers EROFS\n"
     "  -f     stay in the foreground until the card is unmounted\n"
     "Programs then use the card through DIR: long names, times, sizes, moves.\n"
     "chmod sets the read-only attribute (no write bit for the owner) and clears\n"
     "it; owners are the mounting user's.  Every close of a file that wrote puts\n"
     "it on the card; umount writes the rest and lets the card go.\n",
     2, 3, CmdMount},
    {"umount", "", "DIR", "unmount a card mounted on DIR (fusermount3 -u), once it is written back", "", 1, 1,
     CmdUmount},
    {"help", "", "[COMMAND]", "this text, or one command's", "", 0, 1, CmdHelp},
};

// The match is exact, case included. The pointer leads into the constant table and stays valid for
// the whole run; an unknown name gives null, which callers must check.
const Command* FindCommand(const std::string& name) {
    for (const Command& command : kCommands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

std::string CommandUsage(const Command& command) {
    std::string text = "usage: nuvractl " + std::string(command.name);
    // A command without a synopsis, such as devices, gets no trailing space.
    if (*command.synopsis != '\0') text += " " + std::string(command.synopsis);
    return text + "\n";
}

// The caller picks the stream: stdout when the text was asked for, stderr when it answers a
// mistake, so that a pipe reading the output does not receive it.
void PrintOverview(std::FILE* out) {
    std::fputs(
        "usage: nuvractl COMMAND [OPTIONS] CARD ARGS...\n\n"
        "CARD is a card image file or a card reader's block device (see devices).\n"
        "Paths on the card are written DIR/SUB/NAME, with long or 8.3 names in any case.\n\n"
        "commands:\n",
        out);
    for (const Command& command : kCommands) {
        std::fprintf(out, "  %s %s\n      %s\n", command.name, command.synopsis, command.summary);
    }
    std::fputs("\n'nuvractl COMMAND --help' tells more about one command.\n", out);
}

void PrintCommandHelp(const Command& command) {
    std::cout << CommandUsage(command) << command.summary << "\n" << command.details;
    const std::string name = command.name;
    // These sizes come from the table the commands themselves use, so the help follows when that
    // table changes.
    if (name == "mkimage" || name == "format") std::cout << "The eight card sizes: " << CardSizesText() << ".\n";
}

int CmdHelp(const Args& args) {
    if (args.rest.empty()) {
        PrintOverview(stdout);
        return kExitOk;
    }
    const Command* command = FindCommand(args.rest[0]);
    // The usage line printed with this error is that of help itself, because the name given has
    // none.
    if (command == nullptr) return UsageError("help", "unknown command \"" + args.rest[0] + "\"");
    PrintCommandHelp(*command);
    return kExitOk;
}

// Splits the options off the arguments.  Options come right after the
// command; "--" ends them and "-" alone is an argument.
int Parse(const Command& command, int argc, char** argv, Args& args, bool& help) {
    // argv[0] is the program and argv[1] the command. Both loops and takeLabel share this index,
    // so the second loop goes on exactly where the first stopped.
    int i = 2;
    const bool takesLabel = std::string(command.name) == "format";
    // format's --label at argv[i] takes the next word; false when there is none.
    const auto takeLabel = [&] {
        // The next word is taken whatever it looks like, even with a leading dash. The index is
        // left on the label, and the loop's own ++i then steps past it: with --label at 2 and its
        // text at 3, reading goes on at 4.
        if (i + 1 >= argc) return false;
        args.haveLabel = true;
        args.label = argv[++i];
        return true;
    };
    for (; i < argc; ++i) {
        const std::string word = argv[i];
        // Returns before the argument count is checked, so nuvractl put --help works without a
        // card. It counts only among the options; after the card it is an ordinary argument.
        if (word == "--help") {
            help = true;
            return kExitOk;
        }
        // Lets a card image whose name starts with a dash be given as the first argument.
        if (word == "--") {
            ++i;
            break;
        }
        // The first word that is no option ends them, so in attrib CARD -r FILE the -r reaches the
        // command as an argument. In mount -o ro CARD DIR the o is a flag and ro the first
        // argument, which is why mount takes up to three.
        if (word.size() < 2 || word[0] != '-') break;
        // The long options: check's --repair, spelled as fsck.fat's -a is meant;
        // format's --label, which takes the next word.
        if (word == "--repair" && std::string(command.options).find('a') != std::string::npos) {
            // Stored as the letter, so both spellings arrive as one flag.
            args.options.push_back('a');
            continue;
        }
        if (word == "--label" && takesLabel) {
            if (!takeLabel()) return UsageError(command.name, "--label needs a label");
            continue;
        }
        // Letters may be joined: -or gives o and r. A long option not handled above also ends here
        // and fails at its second dash, since no command lists a dash as a letter.
        for (std::size_t k = 1; k < word.size(); ++k) {
            if (std::string(command.options).find(word[k]) == std::string::npos)
                return UsageError(command.name, "unknown option -" + std::string(1, word[k]));
            args.options.push_back(word[k]);
        }
    }
    // format takes --label after its card and set too.
    for (; i < argc; ++i) {
        const std::string word = argv[i];
        // Once a label is set, another --label is an ordinary argument: format CARD --label A
        // --label B leaves three arguments and is refused as too many.
        if (word == "--label" && takesLabel && !args.haveLabel) {
            if (!takeLabel()) return UsageError(command.name, "--label needs a label");
            continue;
        }
        args.rest.push_back(word);
    }
    // Labels were taken out above and do not count: format CARD a --label X has two arguments. A
    // negative maxArgs switches off the upper limit only.
    const auto count = static_cast<int>(args.rest.size());
    if (count < command.minArgs || (command.maxArgs >= 0 && count > command.maxArgs))
        return UsageError(command.name, count < command.minArgs ? "too few arguments" : "too many arguments");
    return kExitOk;
}

std::string Hex(std::uint32_t code) {
    // The text needs ten characters and the closing null, so 16 bytes hold any 32-bit code; 5
    // becomes 0x00000005.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

std::string Where(const std::string& operation, const std::string& path) {
    // With a path the prefix reads "nuvractl: format: card.img: "; an empty path drops out with
    // its colon, for failures that concern no single card or file.
    return "nuvractl: " + operation + ": " + (path.empty() ? "" : path + ": ");
}

}  // namespace

// Prints and returns the exit status but does not end the program; a command passes the value on
// with return Fail(...), after which its destructors still run.
int Fail(const std::string& operation, const std::string& path, std::uint32_t code) {
    std::cerr << Where(operation, path) << nuvra_result_text(code) << " (" << Hex(code) << ")\n";
    return kExitFailed;
}

// For failures that have no result code, such as a system error's text or a refusal worded by the
// command; the exit status is the same as Fail's.
int FailText(const std::string& operation, const std::string& path, const std::string& message) {
    std::cerr << Where(operation, path) << message << "\n";
    return kExitFailed;
}

int UsageError(const std::string& command, const std::string& message) {
    std::cerr << "nuvractl: " << command << ": " << message << "\n";
    // The usage line is added only when the name is in the table; otherwise the message stands
    // alone.
    const Command* known = FindCommand(command);
    if (known != nullptr) std::cerr << CommandUsage(*known);
    return kExitUsage;
}

// Unlike the functions above it returns no status, so a note by itself does not make a command
// fail. It goes to stderr, which keeps stdout for the command's own output.
void Note(const std::string& operation, const std::string& message) {
    std::cerr << "nuvractl: " << operation << ": " << message << "\n";
}

}  // namespace nuvractl

// Finds the command, lets Parse check its words, sets up signals, time zone and character set, and
// only then runs it; the command's result becomes the exit status. The setup comes before run
// because the commands depend on it from their first copy, time or name.
int main(int argc, char** argv) {
    using namespace nuvractl;
    if (argc < 2) {
        PrintOverview(stderr);
        return kExitUsage;
    }
    const std::string name = argv[1];
    // Handled before the search, as the table holds no entry spelled with dashes.
    if (name == "--help" || name == "-h") {
        PrintOverview(stdout);
        return kExitOk;
    }
    const Command* command = FindCommand(name);
    if (command == nullptr) {
        std::cerr << "nuvractl: unknown command \"" << name << "\"\n";
        PrintOverview(stderr);
        return kExitUsage;
    }
    Args args;
    args.command = name;
    bool help = false;
    // Parse has already printed its message when it fails, so the status is passed on without
    // another.
    if (const int status = Parse(*command, argc, argv, args, help); status != kExitOk) return status;
    // Must come before run: with help set, the arguments were never counted, and a command that
    // reads args.rest[0] could find the list empty.
    if (help) {
        PrintCommandHelp(*command);
        return kExitOk;
    }
    // A mount leaves its signals to FUSE, which takes them only from their defaults.
    if (name != "mount") WatchInterrupts();
    // Every card time is local time.  Without TZ the C library looks at
    // /etc/localtime again for each conversion, thousands in a listing;
    // naming that same file once keeps the zone and drops the look.
    if (std::getenv("TZ") == nullptr) (void)setenv("TZ", ":/etc/localtime", 0);
    // Names are compared and matched in the user's character set.
    (void)std::setlocale(LC_CTYPE, "");
    return command->run(args);
}
