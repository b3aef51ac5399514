#pragma once
// nuvractl mount and umount: a card as a FUSE 3 file system, on the calls of
// nuvra_fs.h alone.  Every program then reads and writes the card through
// the directory it is mounted on; the card's label is the file system's name.
//
// Errors answer the errno a program expects (ErrnoOf); chmod sets and clears
// the read-only attribute (no write bit for the owner = read-only); owners
// are the mounting user's.  Every close(2) of a file that wrote brings the
// card up to date with it, and the unmount writes everything back before
// the card is let go.
#include <cstdint>

#include "tool.h"

namespace nuvractl {

// The errno of a result code of nuvra.h or nuvra_fs.h (positive; 0 for NUVRA_OK).
int ErrnoOf(std::uint32_t code);

// nuvractl mount [-o ro] [-f] CARD DIR: mounts the card and, unless -f, goes
// to the background once the card answers.  Exit 0 once it is mounted (-f:
// once it is unmounted again), 1 when the card or DIR could not be mounted.
int CmdMount(const Args& args);
// nuvractl umount DIR: fusermount3 -u DIR, then waits until the mount has
// written the card back and let it go.
int CmdUmount(const Args& args);

}  // namespace nuvractl
