/*
 * NUVRA's file-system API: cards as today's programs see a file system.
 *
 * A program mounts a card (an image file, a card reader's block device, or
 * "sim:NAME" for a simulated card of the block library's tests) with
 * nuvra_mount and then works with absolute paths: it lists directories, reads
 * and sets entries' sizes, times and attributes, creates, removes and moves
 * files and directories, and opens, reads, writes, truncates and syncs files.
 *
 * This API stands beside the 25 calls of nuvra.h and shares their library:
 * one registry, one Device per card, one card lock.  A card mounted here and
 * opened with NUVRA_OpenDev in the same process is the same card through
 * both; another process that has the card gets NUVRA_E_DEVICE_IN_USE.
 *
 * Results.  Every function answers a result code of nuvra.h (NUVRA_OK on
 * success) and never sets the last result of NUVRA_GetError; what it gives
 * besides goes through out-parameters, which are left untouched (or, for a
 * handle, set to null) on failure.  A null pointer where one is required
 * answers NUVRA_E_INVALID_ARG.  Every call that reaches the card may also
 * answer the block library's codes (CVN_E_IO, NUVRA_E_NOT_READY for a card
 * pulled or swapped, ...), NUVRA_E_BAD_FORMAT for a broken chain, and
 * NUVRA_E_NO_MEMORY.
 *
 * Turns.  The calls on one card run one at a time.  A call that finds the
 * card busy with another call waits for its turn: as long as the card's
 * timeout (NUVRA_SetTimeout on a device handle of that card, in
 * milliseconds), or 30 seconds while none is set, and then answers
 * NUVRA_E_BUSY having done nothing.  nuvra_close, nuvra_closedir and
 * nuvra_unmount wait as long as it takes, so that their handles are always
 * gone.  A call of nuvra.h that meets a running call of this API still
 * answers NUVRA_E_BUSY at once, as it always did.
 *
 * Paths are UTF-8, absolute from the card's root, with "/" (or "\")
 * between names; "" and "/" are the root, empty components are skipped, "."
 * stays and ".." goes up (the root's parent is the root).  A name matches
 * an entry's full name or its 8.3 alias without regard to case.  A name is at
 * most 255 UTF-16 units (NUVRA_E_NAME_TOO_LONG); a directory may be nested as
 * deep as its path allows.  (On Windows a path is taken through the
 * process's ANSI code page: a character it lacks answers NUVRA_E_INVALID_ARG,
 * unless the process runs with the UTF-8 code page.)
 *
 * Names are shown as the card stores them: a long name whole, an 8.3 name in
 * the case its entry's lower-case flags give (readme.txt), every name in
 * UTF-8.  A new name that is an 8.3 name of ASCII characters in upper case
 * is stored as that 8.3 name alone; one in lower case (base and extension
 * each all lower or all upper) as the 8.3 name with the lower-case flags;
 * every other name with long-name entries and an alias made the way other
 * systems make them ("Long file name.txt" becomes LONGFI~1.TXT, the next
 * LONGFI~2.TXT; an alias is ASCII, '_' standing for what it cannot hold).  A
 * new name may not hold a control character or one of " * / : < > ? \ |,
 * nor end with a dot or a space (NUVRA_E_INVALID_ARG).  The volume label is
 * no entry: it is found by nuvra_statvfs and set by nuvra_set_label.
 *
 * Times are seconds since 1970-01-01 00:00 UTC; the card keeps local time,
 * converted with the process's time zone, as other FAT systems do.  The card
 * keeps modification times to 2 seconds, creation times to 10 milliseconds
 * and access dates only; 0 means the entry holds no such time.  A new entry
 * gets all three from the clock; a file's modification time is the time of
 * the write-back (nuvra_sync, nuvra_close) after its bytes or size changed,
 * unless nuvra_set_times set one since; reads change no time.
 *
 * The read-only bit of a directory stops no change inside it, as on other
 * systems; that of a file stops writing, truncating, removing and replacing
 * it.  A volume mounted read-only answers CVN_E_WRITE_PROTECTED to every
 * call that would change the card, and so does a card that cannot be written.
 *
 * What a call reports as written is on the card once the call returns, but
 * for the bytes a file's writes and growing truncates move: those are on the
 * card after nuvra_sync, nuvra_close or nuvra_unmount.  A call that fails
 * leaves the card as sound as a failing call of nuvra.h does: at worst with
 * clusters no entry names.
 *
 * This header is C and C++.
 */
#ifndef NUVRA_FS_H
#define NUVRA_FS_H

#include <stddef.h>
#include <stdint.h>

#include "nuvra.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Codes this API answers besides those of nuvra.h. */
#define NUVRA_E_IS_DIR        0x4E550015u /* the path names a directory where a file is wanted */
#define NUVRA_E_NAME_TOO_LONG 0x4E550033u /* a name of the path is longer than 255 UTF-16 units */

/* Opaque handles: a mounted volume from nuvra_mount, valid until
   nuvra_unmount; a file from nuvra_open and a directory walk from
   nuvra_opendir, each valid until its close or the volume's unmount.  A
   handle may be used from any thread. */
typedef struct nuvra_volume nuvra_volume;
typedef struct nuvra_file nuvra_file;
typedef struct nuvra_dir nuvra_dir;

/* Bytes a name takes in UTF-8 with its NUL: 255 UTF-16 units give at most 765. */
#define NUVRA_NAME_BYTES  768
/* Bytes an 8.3 alias takes in UTF-8 ("NAME.EXT", up to 3 bytes a character) with its NUL. */
#define NUVRA_ALIAS_BYTES 40
/* Bytes a volume label takes in UTF-8 (11 characters) with its NUL. */
#define NUVRA_LABEL_BYTES 36

/* Attribute bits (the entry's attribute byte). */
#define NUVRA_ATTR_READ_ONLY 0x01u
#define NUVRA_ATTR_HIDDEN    0x02u
#define NUVRA_ATTR_SYSTEM    0x04u
#define NUVRA_ATTR_VOLUME    0x08u
#define NUVRA_ATTR_DIRECTORY 0x10u
#define NUVRA_ATTR_ARCHIVE   0x20u

/* --- volumes ------------------------------------------------------------------ */
/* Mount flags. */
#define NUVRA_MOUNT_READ_ONLY 0x1u /* every call that would change the card answers CVN_E_WRITE_PROTECTED */

/* Mounts the card: any FAT12/FAT16 volume of 512-byte sectors, behind a
   partition table or at sector 0, whatever the card's size (the rule of
   NUVRA_OPT_ANY_CARD, for this volume alone).  A card already open in this
   process under the same name (by NUVRA_OpenDev or another mount) is shared,
   not mounted again.  At most 16 volumes are mounted at a time.  Answers
   NUVRA_E_BAD_FORMAT, NUVRA_E_NOT_READY, NUVRA_E_DEVICE_IN_USE (another
   process has the card), NUVRA_E_TOO_MANY (16 volumes, or 6 cards),
   NUVRA_E_BUSY (another open or a format of cards, or the close of this
   card, ran past the wait), NUVRA_E_NO_MEMORY, NUVRA_E_INVALID_ARG (null
   argument, a name of 64 bytes or more, a flag this header does not
   define), CVN_E_NO_DEVICE. */
NUVRA_EXPORT uint32_t NUVRA_API nuvra_mount(const char *card, uint32_t flags, nuvra_volume **volume);

/* Closes every file and walk still open on the volume (writing back what
   the files wrote), then the volume; the card is unmounted with its last
   user (the unmount writes what failed writes left behind, the FAT first,
   as NUVRA_CloseDev's does).  The handle is gone after any answer; the
   answer is the first failing write-back's code. */
NUVRA_EXPORT uint32_t NUVRA_API nuvra_unmount(nuvra_volume *volume);

typedef struct nuvra_volume_info {
    uint64_t card_bytes;  /* the card's capacity, every sector */
    uint64_t total_bytes; /* the data area: clusters times cluster size */
    uint64_t free_bytes;
    uint64_t bad_bytes;
    uint32_t cluster_bytes;
    uint32_t total_clusters;
    uint32_t free_clusters;
    uint32_t bad_clusters;
    uint32_t fat_type;             /* 12 or 16 */
    uint32_t serial;               /* the boot sector's volume serial number; 0 when it has none */
    uint32_t read_only;            /* 1 when mounted read-only */
    char label[NUVRA_LABEL_BYTES]; /* UTF-8, trailing spaces cut; "" when the card has none */
} nuvra_volume_info;

/* Fills *info.  The label is the root's label entry, or, without one, the
   boot sector's field unless that says "NO NAME". */
NUVRA_EXPORT uint32_t NUVRA_API nuvra_statvfs(nuvra_volume *volume, nuvra_volume_info *info);

/* Sets the volume label (at most 11 characters of an 8.3 name or spaces,
   not starting with a space, stored in upper case in the OEM code page
   (850 on Linux, the system's on Windows); ""
   removes it) in the root's label entry, and then in the boot sector's
   field ("NO NAME" when removed), which a boot sector without the extended
   signature does not have.  Answers NUVRA_E_INVALID_ARG, NUVRA_E_DIR_FULL
   (no room in the root for a label entry), CVN_E_WRITE_PROTECTED. */
NUVRA_EXPORT uint32_t NUVRA_API nuvra_set_label(nuvra_volume *volume, const char *label);

/* Format flags. */
#define NUVRA_FORMAT_SET_B 0x1u /* a card of one of the eight card sizes gets template set B, not A */

/* Lays a fresh, empty file system on the card, which must not be mounted or
   open anywhere (NUVRA_E_DEVICE_IN_USE).  A card of one of the eight card
   sizes gets the layout of its template, as NUVRA_Format gives it; a card of
   any other size from 128 sectors to 4194304 (2 GB) gets a layout fitted to
   it at sector 0, without a partition table, as mkfs.fat lays one out: 512
   root entries, two FAT copies, the data area on a cluster boundary, FAT12
   with 2 KB clusters while they stay under 4085, else FAT16 with the
   smallest cluster of 1 KB to 32 KB that keeps the count within 65524.
   Sector 0 is cleared first and written last, so that a card cut off on the
   way reads as unformatted, never as a mix of two layouts.  Answers
   NUVRA_E_BAD_FORMAT (a size outside those), NUVRA_E_NOT_READY,
   NUVRA_E_BUSY, NUVRA_E_INVALID_ARG (a flag this header does not define),
   CVN_E_NO_DEVICE, CVN_E_WRITE_PROTECTED. */
NUVRA_EXPORT uint32_t NUVRA_API nuvra_format(const char *card, uint32_t flags);

/* --- entries ------------------------------------------------------------------ */
/* An entry as nuvra_stat, nuvra_readdir and nuvra_fstat fill it: every field
   is set, each name up to its NUL; the bytes after a name's NUL are left as
   the caller had them. */
typedef struct nuvra_entry {
    char name[NUVRA_NAME_BYTES];   /* the full name as stored (long name, or the 8.3 name in its case) */
    char alias[NUVRA_ALIAS_BYTES]; /* the 8.3 name, dotted, upper case as stored */
    uint64_t size;                 /* bytes; 0 for a directory.  A file open for writing
                                      shows the size it has now */
    uint32_t attributes;           /* NUVRA_ATTR_* */
    uint32_t is_directory;         /* 1 for a directory */
    int64_t modified;              /* seconds; see "Times" above */
    int64_t created;
    uint32_t created_ms;    /* milliseconds within the created second */
    int64_t accessed;       /* the access date's midnight */
    uint32_t first_cluster; /* 0 when none (an empty file, the root) */
} nuvra_entry;

/* The entry of path.  The root answers a directory named "/" without
   times.  Answers NUVRA_E_NOT_FOUND (no entry of that path),
   NUVRA_E_NOT_DIR (a component before the last is a file),
   NUVRA_E_NAME_TOO_LONG, NUVRA_E_INVALID_ARG, NUVRA_E_DIR_CHAIN. */
NUVRA_EXPORT uint32_t NUVRA_API nuvra_stat(nuvra_volume *volume, const char *path, nuvra_entry *entry);

/* A walk of the directory path.  Each nuvra_readdir gives the next entry
   ("." and ".." and the volume label left out) with *found 1, or *found 0
   at the end, in the order the directory holds them.  An entry that stays
   in the directory for the whole walk is given exactly once, whatever else
   changes meanwhile; one made or removed meanwhile may be given or not.
   While the walk is open the directory cannot be removed.  Answers of
   nuvra_opendir: NUVRA_E_NOT_DIR, NUVRA_E_NOT_FOUND, NUVRA_E_DIR_CHAIN,
   NUVRA_E_NAME_TOO_LONG, NUVRA_E_NO_MEMORY, NUVRA_E_INVALID_ARG.
   nuvra_closedir ends the walk; its handle is gone after any answer. */
NUVRA_EXPORT uint32_t NUVRA_API nuvra_opendir(nuvra_volume *volume, const char *path, nuvra_dir **dir);
NUVRA_EXPORT uint32_t NUVRA_API nuvra_readdir(nuvra_dir *dir, nuvra_entry *entry, int *found);
NUVRA_EXPORT uint32_t NUVRA_API nuvra_closedir(nuvra_dir *dir);

/* Sets the times of the entry (a file or a directory, not the root) that
   are not null; a time the card cannot hold (before 1980 or after 2107)
   answers NUVRA_E_INVALID_ARG and changes nothing.  An open file keeps the
   modification time set until it is next changed.  Answers besides those
   of nuvra_stat: NUVRA_E_INVALID_ARG (the root), CVN_E_WRITE_PROTECTED. */
NUVRA_EXPORT uint32_t NUVRA_API nuvra_set_times(nuvra_volume *volume, const char *path, const int64_t *modified,
                                                const int64_t *accessed, const int64_t *created);

/* Sets the read-only, hidden, system and archive bits of the entry to those
   of attributes; the directory and volume bits, and the two bits FAT leaves
   undefined, are kept as they are.  An open file may take them.  Answers as
   nuvra_set_times. */
NUVRA_EXPORT uint32_t NUVRA_API nuvra_set_attributes(nuvra_volume *volume, const char *path, uint32_t attributes);

/* --- tree changes ------------------------------------------------------------- */
/* Creates the directory path (its parent must exist), long name and all,
   with its "." and ".." entries: the new cluster, then the FAT, then the
   entry are written.  Answers NUVRA_E_EXISTS (also for the root),
   NUVRA_E_NOT_FOUND (no parent), NUVRA_E_NOT_DIR, NUVRA_E_NAME_TOO_LONG,
   NUVRA_E_INVALID_ARG (a name no FAT name can be), NUVRA_E_DIR_FULL (a full
   root, a subdirectory of 65536 entries, no free alias),
   NUVRA_E_DISK_FULL, CVN_E_WRITE_PROTECTED. */
NUVRA_EXPORT uint32_t NUVRA_API nuvra_mkdir(nuvra_volume *volume, const char *path);

/* Removes the empty directory path: its entry first, then the FAT frees its
   cluster.  Answers NUVRA_E_DIR_NOT_EMPTY, NUVRA_E_DIR_IN_USE (a walk, an
   open file or a handle of nuvra.h stands in it), NUVRA_E_DIR_READONLY (its
   read-only bit), NUVRA_E_NOT_DIR, NUVRA_E_NOT_FOUND, NUVRA_E_NAME_TOO_LONG,
   NUVRA_E_INVALID_ARG (the root), CVN_E_WRITE_PROTECTED. */
NUVRA_EXPORT uint32_t NUVRA_API nuvra_rmdir(nuvra_volume *volume, const char *path);

/* Removes the file path and frees its clusters: its entry first, then the
   FAT.  Answers NUVRA_E_IS_DIR (also the root), NUVRA_E_NOT_FOUND,
   NUVRA_E_NOT_DIR, NUVRA_E_NAME_TOO_LONG, NUVRA_E_FILE_READONLY,
   NUVRA_E_FILE_IN_USE (open here or through nuvra.h),
   CVN_E_WRITE_PROTECTED. */
NUVRA_EXPORT uint32_t NUVRA_API nuvra_unlink(nuvra_volume *volume, const char *path);

/* Rename flags. */
#define NUVRA_RENAME_REPLACE 0x1u /* an existing file at to is replaced (never a directory) */

/* Moves the file or directory from to to: within a directory or across
   directories (a moved directory's ".." follows it), a change of case
   alone included.  The entry keeps its clusters, size, times and
   attributes; open files and walks go with it.  A new name that fits the
   slots the entry holds is written there (the long-name entries, then the
   8.3 entry); otherwise the entry at its new place is written first and the
   old one removed after, so that a cut between the two writes leaves the
   file under both names, never under none.  A file to replace is removed
   first, as nuvra_unlink removes it (its entry, then the FAT freeing its
   clusters), and the move follows: a cut in between leaves the moved file
   under its old name.  Answers
   NUVRA_E_EXISTS (to exists and no replace flag, or to is a directory, or a
   directory would replace a file), NUVRA_E_INVALID_ARG (to lies inside
   from, either is the root, a flag this header does not define, a name no
   FAT name can be), NUVRA_E_NOT_FOUND, NUVRA_E_NOT_DIR,
   NUVRA_E_NAME_TOO_LONG, NUVRA_E_FILE_IN_USE (replacing an open file),
   NUVRA_E_FILE_READONLY (replacing a read-only file), NUVRA_E_DIR_IN_USE (a
   handle of nuvra.h stands in the directory to move or below it),
   NUVRA_E_DIR_FULL, NUVRA_E_DISK_FULL, CVN_E_WRITE_PROTECTED. */
NUVRA_EXPORT uint32_t NUVRA_API nuvra_rename(nuvra_volume *volume, const char *from, const char *to, uint32_t flags);

/* --- files -------------------------------------------------------------------- */
/* Open flags; at least one of NUVRA_O_READ and NUVRA_O_WRITE, and both may
   be given. */
#define NUVRA_O_READ      0x01u
#define NUVRA_O_WRITE     0x02u
#define NUVRA_O_CREATE    0x04u /* make the file when it does not exist */
#define NUVRA_O_EXCLUSIVE 0x08u /* with NUVRA_O_CREATE: NUVRA_E_EXISTS when it exists */
#define NUVRA_O_TRUNCATE  0x10u /* with NUVRA_O_WRITE: the file starts empty */
#define NUVRA_O_APPEND    0x20u /* with NUVRA_O_WRITE: every nuvra_write goes to the end */

/* Opens the file path at position 0.  A file has any number of readers and
   one writer at a time, through this API and nuvra.h together.  A file
   made by NUVRA_O_CREATE is empty and owns no cluster until its first
   write; its entry is on the card before the call returns.  Answers
   NUVRA_E_NOT_FOUND, NUVRA_E_NOT_DIR, NUVRA_E_IS_DIR, NUVRA_E_EXISTS,
   NUVRA_E_WRITE_LOCKED, NUVRA_E_FILE_READONLY, NUVRA_E_TOO_MANY (16 files
   open on the card), NUVRA_E_NAME_TOO_LONG, NUVRA_E_INVALID_ARG (flags as
   above broken, a name no FAT name can be), NUVRA_E_DIR_FULL,
   NUVRA_E_DISK_FULL, CVN_E_WRITE_PROTECTED (writing or creating). */
NUVRA_EXPORT uint32_t NUVRA_API nuvra_open(nuvra_volume *volume, const char *path, uint32_t flags, nuvra_file **file);

/* Read and write at the file's position, which moves past the bytes moved;
   pread and pwrite at offset, the position unchanged.  *done gets the bytes
   moved (also on failure: what a failed call moved stays moved).  A read
   at or past the end moves 0 bytes and succeeds.  A write past the end
   fills the gap with zeros; a write that cannot complete grows the file by
   the bytes it wrote alone.  A file holds at most 4 GiB - 1 bytes: a write
   that would pass it moves what fits and answers NUVRA_E_DISK_FULL.
   NUVRA_E_ACCESS when the file was not opened for it; NUVRA_E_INVALID_ARG
   for a null done, or a null buffer with a count. */
NUVRA_EXPORT uint32_t NUVRA_API nuvra_read(nuvra_file *file, void *buffer, size_t count, size_t *done);
NUVRA_EXPORT uint32_t NUVRA_API nuvra_write(nuvra_file *file, const void *buffer, size_t count, size_t *done);
NUVRA_EXPORT uint32_t NUVRA_API nuvra_pread(nuvra_file *file, void *buffer, size_t count, uint64_t offset,
                                            size_t *done);
NUVRA_EXPORT uint32_t NUVRA_API nuvra_pwrite(nuvra_file *file, const void *buffer, size_t count, uint64_t offset,
                                             size_t *done);

/* Seek origins. */
#define NUVRA_SEEK_FROM_START   0
#define NUVRA_SEEK_FROM_CURRENT 1
#define NUVRA_SEEK_FROM_END     2

/* Moves the position (0 to 0xFFFFFFFF; NUVRA_E_INVALID_ARG outside, or for
   another origin, the position unchanged) and gives it in *position when
   not null. */
NUVRA_EXPORT uint32_t NUVRA_API nuvra_seek(nuvra_file *file, int64_t offset, int origin, uint64_t *position);
NUVRA_EXPORT uint32_t NUVRA_API nuvra_tell(nuvra_file *file, uint64_t *position);

/* Sets the file's size: shorter frees the clusters past it (the entry with
   the new size is written first, then the FAT), longer reads as zeros (on
   the card too, with the file's next write-back).  The position stays.
   Needs NUVRA_O_WRITE (NUVRA_E_ACCESS); a size past 4 GiB - 1 bytes answers
   NUVRA_E_DISK_FULL. */
NUVRA_EXPORT uint32_t NUVRA_API nuvra_truncate(nuvra_file *file, uint64_t size);

/* The entry of an open file, its size as it is now. */
NUVRA_EXPORT uint32_t NUVRA_API nuvra_fstat(nuvra_file *file, nuvra_entry *entry);

/* Brings the card up to date with what the file wrote: its data, the FAT
   and its entry (size, time, first cluster), in that order; the file stays
   open.  A file opened only for reading has nothing to write. */
NUVRA_EXPORT uint32_t NUVRA_API nuvra_sync(nuvra_file *file);

/* Syncs a file that wrote and closes it; the handle is gone after any
   answer.  A file of size 0 closed by its last handle keeps no cluster. */
NUVRA_EXPORT uint32_t NUVRA_API nuvra_close(nuvra_file *file);

#ifdef __cplusplus
}
#endif

#endif /* NUVRA_FS_H */
