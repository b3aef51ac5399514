/*
 * NUVRA: a FAT12/FAT16 file-system library for removable flash cards.
 *
 * An application opens a card (an image file, a card reader's block device,
 * or, in a test build only, "sim:NAME" for a simulated card of the block
 * library's test interface) with
 * NUVRA_OpenDev, which mounts it and gives a device handle whose current
 * directory is the root.  Through that handle it lists and changes
 * directories, creates, deletes and renames entries, reads and sets their
 * attributes, and opens, reads, writes, seeks and closes files.  Several
 * handles may share one card; each has its own current directory and up to
 * 16 open files.  At most 16 device handles are open at a time.
 *
 * Results.  Every export but NUVRA_GetError, NUVRA_SetOption,
 * NUVRA_isFormatDone, NUVRA_OpenDev and NUVRA_Open answers 1 for success and
 * 0 for failure, and leaves its result code (NUVRA_OK on success) as the
 * calling thread's last result, read back with NUVRA_GetError on that thread
 * (another thread's calls never change it).  NUVRA_OpenDev and NUVRA_Open
 * answer a handle, or null with the cause in the last result.  Each export
 * below lists the codes it can leave besides NUVRA_OK; the block library's
 * codes (CVN_E_*, listed at the result codes) and NUVRA_E_NOT_READY can come
 * from every call that reaches the card, and NUVRA_E_NO_MEMORY from every
 * call when memory runs out.  nuvra_result_text.h gives the English text of
 * every code.
 *
 * Locks are only ever tried, never waited for: a call that finds its handle
 * or card held by another thread answers NUVRA_E_BUSY at once, and nothing
 * was done, so the call can simply be repeated.
 *
 * Names.  Strings are NUL-terminated text in the system's code page (UTF-8 on
 * Linux).  Entries are named by their long name or their 8.3 name, compared
 * without regard to case; long names are UTF-16 on the card, and long-name
 * entries count only when their sequence numbers and checksum match the 8.3
 * entry behind them (otherwise the entry has no long name, as other systems
 * read it, and those slots are free for the next long name).  A new 8.3
 * name has a base of 1 to 8 characters and, after a dot, an extension of 1
 * to 3 bytes: letters, digits, ! # $ % & ' ( ) - @ ^ _ ` { } ~ and the
 * characters of the OEM code page (CAFÉ.TXT): code page 850 on Linux, the
 * system's (GetOEMCP) on Windows, where a character of a double-byte code
 * page takes two bytes.  It is stored in that code page, upper-cased there,
 * and found again by the same spelling.  A character the code page lacks,
 * text not valid in the system's code page, "A." (a dot without an
 * extension), ".TXT" (no base) and "." are refused.  A new long name has at
 * most 255 UTF-16 units.  Directories nest to any depth.
 * Device names are compared exactly and have at most 63 bytes.
 *
 * Cards.  A card mounts when sector 0 is a boot sector (a jump instruction
 * and a plausible parameter block, whatever its code holds at byte 446, where
 * mformat leaves 0x80; or "FAT1" at byte 54 without an active partition
 * entry), on a card of any size; or when sector 0 is a partition table whose
 * first entry is active, on a card of one of the eight sizes of the card
 * standard (2000, 4000, 8000, 16000, 32000, 64000, 128000 or 256000
 * sectors).  With NUVRA_OPT_ANY_CARD set, partitioned cards of any size mount
 * too.  The volume is FAT12 or FAT16 (by its count of clusters) with 512-byte
 * sectors and clusters of up to 128 KB.
 *
 * This header is C and C++.
 */
#ifndef NUVRA_H
#define NUVRA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && !defined(_WIN64)
#define NUVRA_API __stdcall
#else
#define NUVRA_API
#endif

/* A build may define NUVRA_EXPORT itself: the Windows DLL is linked with a
   module definition that fixes its export table, and defines it empty. */
#if defined(NUVRA_EXPORT)
#elif defined(NUVRA_STATIC)
#define NUVRA_EXPORT /* linked from the static library */
#elif defined(_WIN32)
#if defined(NUVRA_BUILDING)
#define NUVRA_EXPORT __declspec(dllexport)
#else
#define NUVRA_EXPORT __declspec(dllimport)
#endif
#else
#define NUVRA_EXPORT __attribute__((visibility("default")))
#endif

/* Result codes: the high 16 bits are always 0x4E55, the low 16 the code. */
/* The codes and their notes keep their columns. */
/* clang-format off */
/* The codes and their notes keep their columns. */
/* clang-format off */
#define NUVRA_OK                   0x4E550000u /* success */
#define NUVRA_E_DISK_FULL          0x4E550001u /* no free cluster is left on the card (for a file's
                                                  data, a new directory, or a subdirectory that
                                                  must grow for a new entry) */
#define NUVRA_E_DIR_CHAIN          0x4E550004u /* a directory's cluster chain is broken */
#define NUVRA_E_BAD_FORMAT         0x4E550006u /* not a supported format (no usable partition
                                                  table or boot sector, a partitioned card of a
                                                  size the card standard does not know, a size no
                                                  template fits), or a cluster chain is broken or
                                                  leaves the volume */
#define NUVRA_E_NOT_READY          0x4E550007u /* no card in the reader, it is not ready, or it was
                                                  pulled or swapped since the open (the block
                                                  library's code, passed through) */
#define NUVRA_E_DIR_FULL           0x4E550010u /* no free run of entries long enough for a new
                                                  entry: a full root, a subdirectory at 65536
                                                  entries, or (with NUVRA_OPT_LONG_NAMES) a
                                                  directory whose scattered free entries were
                                                  just gathered: the same call again finds room */
#define NUVRA_E_DIR_READONLY       0x4E550011u /* the directory to change, or the one to delete,
                                                  is read-only */
#define NUVRA_E_DIR_NOT_EMPTY      0x4E550012u /* the directory to delete still holds entries */
#define NUVRA_E_NOT_DIR            0x4E550013u /* the name names no directory (missing, or a file) */
#define NUVRA_E_DIR_IN_USE         0x4E550014u /* a handle stands in the directory or below it,
                                                  or a file in it is open */
#define NUVRA_E_NOT_FOUND          0x4E550020u /* no file of that name (empty, missing, or a
                                                  directory or the label where a file is wanted) */
#define NUVRA_E_WRITE_LOCKED       0x4E550021u /* the file is already open for writing */
#define NUVRA_E_FILE_READONLY      0x4E550022u /* the file is read-only: no writing, no deleting */
#define NUVRA_E_ACCESS             0x4E550023u /* the file handle was not opened for this access */
#define NUVRA_E_FILE_IN_USE        0x4E550024u /* the file is open */
#define NUVRA_E_BAD_FILE_HANDLE    0x4E550025u /* the file handle is null or no open file of this
                                                  device handle */
#define NUVRA_E_EXISTS             0x4E550026u /* an entry of that name already exists */
#define NUVRA_E_LONG_NAME_EXISTS   0x4E550027u /* an entry with the given long name exists */
#define NUVRA_E_TOO_MANY           0x4E550030u /* a fixed table is full: 16 device handles, 6
                                                  cards, 16 open files of a handle, the caller's
                                                  records; or every one of the card's 16 file
                                                  nodes is held by an open file or holds data a
                                                  failed close left unwritten */
#define NUVRA_E_INVALID_ARG        0x4E550031u /* a required pointer is null, a name is no valid 8.3
                                                  name or long name, a device name is empty or of
                                                  64 bytes or more, the label was to be changed,
                                                  or a seek origin is not 0, 1 or 2 */
#define NUVRA_E_BAD_HANDLE         0x4E550032u /* the device handle is null or not open */
#define NUVRA_E_DEVICE_IN_USE      0x4E550044u /* the card is held by another opener: another
                                                  process, or this one under another spelling of
                                                  its path; for a format, also handles of this
                                                  process on that name */
#define NUVRA_E_INTERNAL           0x4E550060u /* an object the operation needs is missing */
#define NUVRA_E_NO_MEMORY          0x4E550061u /* memory or a semaphore could not be had */
#define NUVRA_E_BUSY               0x4E550062u /* a lock was held at the moment it was tried, or
                                                  the card of that name is still being closed;
                                                  nothing was done */
#define NUVRA_I_NO_PARTITION_TABLE 0x4E550080u /* sector 0 is a boot sector; used inside the
                                                  mount only, never answered */
#define NUVRA_E_FORMAT_ENDED       0x4E5500E5u /* a physical format has just ended (the block
                                                  library's code): NUVRA_isFormatDone answers it
                                                  once at the end, other calls fail with it */
/* clang-format on */
/* clang-format on */
/* The block library's own codes (corvane.h) come out of NUVRA_GetError
   unchanged:
     0x4E55C001 CVN_E_NO_DEVICE        no device of that name (NUVRA_OpenDev,
                                       NUVRA_Format, NUVRA_MediaFormat)
     0x4E55C002 CVN_E_WRITE_PROTECTED  the card can only be read (every write)
     0x4E55C003 CVN_E_IO               the system reported an input/output error
     0x4E55C004 CVN_E_OUT_OF_RANGE     a request reached past the last sector
     0x4E55C005 CVN_E_BAD_HANDLE       not an open block device
     0x4E55C006 CVN_E_INVALID_ARG      a required argument of the block library
                                       is missing (an empty device name)
     0x4E55C007 CVN_E_TOO_MANY         64 block devices are open, or the
                                       NUVRA_ListDev list is full
     0x4E55C008 CVN_E_FORMAT_RUNNING   a physical format runs on the card;
                                       NUVRA_isFormatDone answers it until the end
     0x4E55C009 CVN_E_NO_MEMORY        the block library had no memory or thread
*/

/* Option bits of NUVRA_SetOption; the option word is 0 when the library is
   loaded, and other bits are kept but change nothing. */
/* NUVRA_Read and NUVRA_Write skip the test for the card that otherwise opens
   each of them (one request less per call); a pulled card then shows as a
   failed read or write instead of NUVRA_E_NOT_READY. */
#define NUVRA_OPT_NO_READY_CHECK 0x1u
/* NUVRA_Create writes long-name entries for the long name it is given;
   without it only the 8.3 entry is made. */
#define NUVRA_OPT_LONG_NAMES     0x4u
/* Cards beyond the card standard: a partitioned card mounts whatever its
   sector count, and its first partition entry is used when it is marked
   active or its type is a FAT12/FAT16 type (0x01, 0x04, 0x06, 0x0E), as fdisk
   and PCs leave SD and CF cards.  The partition's boot sector then passes
   every check of a normal mount. */
#define NUVRA_OPT_ANY_CARD       0x100u

/* Open modes of NUVRA_Open; both may be given. */
#define NUVRA_MODE_READ  0x1u
#define NUVRA_MODE_WRITE 0x2u

/* Seek origins of NUVRA_Seek. */
#define NUVRA_SEEK_SET 0u
#define NUVRA_SEEK_CUR 1u
#define NUVRA_SEEK_END 2u

/* The bits of an entry's attribute byte (EntryInfo.attributes). */
#define NUVRA_ATTR_READ_ONLY 0x01u
#define NUVRA_ATTR_HIDDEN    0x02u
#define NUVRA_ATTR_SYSTEM    0x04u
#define NUVRA_ATTR_VOLUME    0x08u /* the volume label */
#define NUVRA_ATTR_DIRECTORY 0x10u
#define NUVRA_ATTR_ARCHIVE   0x20u

/* Opaque handles: a device handle from NUVRA_OpenDev, valid until
   NUVRA_CloseDev; a file handle from NUVRA_Open, valid until NUVRA_Close or
   the close of its device handle, and only with the device handle that
   opened it. */
typedef struct NuvraDeviceHandle *NUVRA_DEVICE;
typedef struct NuvraFileHandle *NUVRA_FILE;

#pragma pack(push, 1)
/* One listed entry of NUVRA_ListDir; records follow one another without gaps
   (278 bytes each, packed). */
typedef struct DirListing {
    uint16_t kind;         /* 1 directory, 2 anything else (the volume label too) */
    uint8_t rawName[11];   /* the 8.3 name as stored: space padded, no dot, no NUL;
                              bytes 0x80-0xFF in the OEM code page (850 on
                              Linux; CP_OEMCP on Windows); a first 0x05 is 0xE5 */
    uint8_t longName[265]; /* UTF-16LE units ending in 0x0000; one 0x0000 unit when none */
} DirListing;

/* The record of NUVRA_GetAttribute and NUVRA_SetAttribute (12 bytes). */
typedef struct EntryInfo {
    uint32_t size;       /* bytes; 0 for a directory */
    uint16_t date;       /* DOS date: (year - 1980) << 9 | month << 5 | day */
    uint16_t time;       /* DOS time: hours << 11 | minutes << 5 | seconds / 2 */
    uint32_t attributes; /* the attribute byte, NUVRA_ATTR_* bits (0x01 read-only,
                            0x02 hidden, 0x04 system, 0x08 volume label, 0x10 directory,
                            0x20 archive); only the low byte is read */
} EntryInfo;

/* The record of NUVRA_GetMeidaAttribute; 17 bytes are written, nothing beyond.
   A value that would pass 0xFFFFFFFF is given as 0xFFFFFFFF. */
typedef struct MediaAttributes {
    uint32_t totalBytes; /* the card's capacity, all sectors */
    uint32_t usedBytes;  /* clusters in use, in bytes */
    uint32_t freeBytes;  /* free clusters, in bytes */
    uint32_t badBytes;   /* clusters marked bad, in bytes */
    uint8_t reserved;    /* 0 */
} MediaAttributes;
#pragma pack(pop)

#if defined(__cplusplus)
#define NUVRA_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define NUVRA_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
NUVRA_STATIC_ASSERT(sizeof(DirListing) == 278, "DirListing is 278 bytes");
NUVRA_STATIC_ASSERT(offsetof(DirListing, rawName) == 2, "DirListing.rawName at 2");
NUVRA_STATIC_ASSERT(offsetof(DirListing, longName) == 13, "DirListing.longName at 13");
NUVRA_STATIC_ASSERT(sizeof(EntryInfo) == 12, "EntryInfo is 12 bytes");
NUVRA_STATIC_ASSERT(offsetof(EntryInfo, date) == 4, "EntryInfo.date at 4");
NUVRA_STATIC_ASSERT(offsetof(EntryInfo, time) == 6, "EntryInfo.time at 6");
NUVRA_STATIC_ASSERT(offsetof(EntryInfo, attributes) == 8, "EntryInfo.attributes at 8");
NUVRA_STATIC_ASSERT(sizeof(MediaAttributes) == 17, "MediaAttributes is 17 bytes");
NUVRA_STATIC_ASSERT(offsetof(MediaAttributes, freeBytes) == 8, "MediaAttributes.freeBytes at 8");
NUVRA_STATIC_ASSERT(offsetof(MediaAttributes, reserved) == 16, "MediaAttributes.reserved at 16");
#undef NUVRA_STATIC_ASSERT

/* --- devices ------------------------------------------------------------------ */
/* Opens and mounts the card of name (an image path, a block device, or
   "sim:NAME", which only a test build has; at most 63 bytes) and answers a
   new device handle whose current directory is the root, or null.  A name
   already open in this process, spelled exactly the same, shares its card
   with the new handle.
   An image opened by a relative path stays the file opened when the process
   changes its directory.  The card is locked against every other opener,
   in this process and in others; on POSIX the lock is taken on the card
   itself by those who may write it (a card nobody can write is locked
   read-only), and a caller who may only read the card takes a lock of its
   own, which keeps no writer out, and is refused while a writer holds the
   card.  Leaves NUVRA_E_INVALID_ARG (null or empty name, or one of 64 bytes
   or more), NUVRA_E_TOO_MANY (16 handles open, or 6 cards),
   NUVRA_E_DEVICE_IN_USE (another opener holds the card), NUVRA_E_BUSY
   (another open or a format runs, or the card of that name is still being
   closed), NUVRA_E_BAD_FORMAT, NUVRA_E_NOT_READY, NUVRA_E_NO_MEMORY,
   CVN_E_NO_DEVICE. */
NUVRA_EXPORT NUVRA_DEVICE NUVRA_API NUVRA_OpenDev(const char *name);

/* Closes the handle's open files (each writer's close as NUVRA_Close makes
   it) and the handle; the card is unmounted with its last handle, and the
   unmount writes what failed writes left behind (the FAT first, then the
   directories), nothing else.  A close of a file that fails still closes
   the handle: the answer is the first failing close's code.  Leaves
   NUVRA_E_BAD_HANDLE, NUVRA_E_BUSY (a call of another thread is inside the
   handle or works on its card: nothing was closed), and the codes of
   NUVRA_Close. */
NUVRA_EXPORT int NUVRA_API NUVRA_CloseDev(NUVRA_DEVICE device);

/* Lists the devices the block library knows, both arguments passed to
   CVN_ListDevice unchanged: list is an array of CvnDeviceEntry (corvane.h),
   *count its capacity in records on entry and the records written on
   return; a null list counts the devices.  Answers 1 when the block library
   answers NUVRA_OK; leaves its code (CVN_E_TOO_MANY when the list is
   short) or NUVRA_E_INVALID_ARG for a null count. */
NUVRA_EXPORT int NUVRA_API NUVRA_ListDev(void *list, uint32_t *count);

/* Fills *attributes with the card's capacity (all its sectors, of any size)
   and the volume's used, free and bad bytes; takes no lock of the card.
   Leaves NUVRA_E_BAD_HANDLE, NUVRA_E_INVALID_ARG (null record), the block
   library's code when it cannot report the capacity (NUVRA_E_NOT_READY,
   say), NUVRA_E_BAD_FORMAT (a capacity of 0 bytes), NUVRA_E_BUSY (the
   handle is being closed). */
NUVRA_EXPORT int NUVRA_API NUVRA_GetMeidaAttribute(NUVRA_DEVICE device, MediaAttributes *attributes);

/* Adds value to the device's list of 32 window values, kept for a
   card-reader driver.  Answers 1 when stored and 0 when the list is full,
   leaving the last result as it was; only a bad handle sets it
   (NUVRA_E_BAD_HANDLE). */
NUVRA_EXPORT int NUVRA_API NUVRA_SetWindow(NUVRA_DEVICE device, uint32_t value);

/* Gives the block library *timeout (milliseconds, 0 for none) as the
   device's request timeout and writes back the value it had.  Answers 1 and
   NUVRA_OK for a valid handle; leaves NUVRA_E_BAD_HANDLE,
   NUVRA_E_INVALID_ARG (null pointer). */
NUVRA_EXPORT int NUVRA_API NUVRA_SetTimeout(NUVRA_DEVICE device, uint32_t *timeout);

/* --- directories -------------------------------------------------------------- */
/* Lists the current directory in the order of its entries, "." and ".."
   left out, the label included: *count is the array's capacity on entry and
   the entries listed on return.  A long name of more than 130 units is
   listed cut to its first 129.  An array that fills up (capacity entries
   listed, also when no more follow) answers 0 with NUVRA_E_TOO_MANY and
   *count left at the capacity; an empty directory answers 1 and 0 whatever
   the capacity, also a null array with capacity 0.  A null array with a
   capacity counts the entries without writing any.  Leaves
   NUVRA_E_BAD_HANDLE, NUVRA_E_INVALID_ARG (null count), NUVRA_E_BUSY,
   NUVRA_E_INTERNAL. */
NUVRA_EXPORT int NUVRA_API NUVRA_ListDir(NUVRA_DEVICE device, DirListing *records, uint32_t *count);

/* Makes name the handle's current directory: a subdirectory of the current
   one by long or 8.3 name, ".." the directory the handle came from (the
   root stays the root), "." the current one, "\\" the root.  The card is
   tested first.  There is no limit of depth: the directories a handle
   stands in and below stay cached, beyond the cache's 16 slots when they
   must.  Leaves NUVRA_E_NOT_DIR (missing, a file, or a directory
   the handle already stands in or below, as only a damaged card names
   one), NUVRA_E_DIR_CHAIN, NUVRA_E_BAD_FORMAT, NUVRA_E_NOT_READY,
   NUVRA_E_BAD_HANDLE, NUVRA_E_INVALID_ARG (null name), NUVRA_E_BUSY,
   NUVRA_E_NO_MEMORY, NUVRA_E_INTERNAL. */
NUVRA_EXPORT int NUVRA_API NUVRA_ChangeDir(NUVRA_DEVICE device, const char *name);

/* Creates the directory name (an 8.3 name only) in the current directory,
   with its "." and ".." entries and one cluster: the new cluster, then the
   FAT, then the entry are written.  Leaves NUVRA_E_EXISTS (an entry answers
   to name by its long or 8.3 name), NUVRA_E_INVALID_ARG (null or no valid
   8.3 name), NUVRA_E_DIR_FULL, NUVRA_E_DIR_READONLY, NUVRA_E_DISK_FULL (no
   cluster for the directory, or for the current one to grow by),
   NUVRA_E_BAD_HANDLE, NUVRA_E_BUSY, NUVRA_E_INTERNAL; a write that fails
   before the entry is on the card leaves the directory as it was. */
NUVRA_EXPORT int NUVRA_API NUVRA_CreateDir(NUVRA_DEVICE device, const char *name);

/* Deletes the empty subdirectory name (long or 8.3 name) of the current
   directory: its entry is written first, then the FAT frees its clusters.
   Leaves NUVRA_E_NOT_DIR (missing, or a file), NUVRA_E_DIR_NOT_EMPTY (it
   holds entries besides "." and ".."), NUVRA_E_DIR_IN_USE (a handle stands
   in it or below it, or a file in it is open), NUVRA_E_DIR_READONLY (the
   current directory or the one to delete is read-only), NUVRA_E_DIR_CHAIN,
   NUVRA_E_INVALID_ARG (null, ".", ".." or "\\"), NUVRA_E_NOT_READY,
   NUVRA_E_BAD_HANDLE, NUVRA_E_BUSY, NUVRA_E_NO_MEMORY. */
NUVRA_EXPORT int NUVRA_API NUVRA_DeleteDir(NUVRA_DEVICE device, const char *name);

/* --- entries ------------------------------------------------------------------ */
/* Creates the empty file shortName (an 8.3 name) in the current directory;
   it owns no cluster until its first write.  With NUVRA_OPT_LONG_NAMES set
   and a longName given, long-name entries carry longName too; longName may
   be null, and is checked (it must be storable and no entry's name) with
   the option off too.  The file gets the archive attribute and the current
   date and time, and its entry is written before the call returns.  A
   subdirectory without a free run of entries grows by the clusters the run
   needs (NUVRA_E_DISK_FULL when the card has none); with long names on, a
   directory whose free entries are scattered gathers them (entries move,
   open files stay with their own) and answers NUVRA_E_DIR_FULL, so that
   the same call again finds room.  Leaves NUVRA_E_EXISTS (an entry answers
   to shortName by its long or 8.3 name), NUVRA_E_LONG_NAME_EXISTS (an entry
   answers to longName), NUVRA_E_INVALID_ARG (null shortName, no valid 8.3
   name, a long name of more than 255 units or not valid text),
   NUVRA_E_DIR_FULL, NUVRA_E_DISK_FULL, NUVRA_E_DIR_READONLY,
   NUVRA_E_BAD_HANDLE, NUVRA_E_BUSY, NUVRA_E_INTERNAL. */
NUVRA_EXPORT int NUVRA_API NUVRA_Create(NUVRA_DEVICE device, const char *shortName, const char *longName);

/* Deletes the file name (long or 8.3 name) of the current directory: its
   entry is written first, then the FAT frees its clusters.  Leaves
   NUVRA_E_NOT_FOUND (also for a directory or the label),
   NUVRA_E_FILE_READONLY, NUVRA_E_FILE_IN_USE (a handle has it open),
   NUVRA_E_DIR_READONLY,
   NUVRA_E_BAD_FORMAT, NUVRA_E_INVALID_ARG (null), NUVRA_E_BAD_HANDLE,
   NUVRA_E_BUSY, NUVRA_E_NO_MEMORY. */
NUVRA_EXPORT int NUVRA_API NUVRA_Delete(NUVRA_DEVICE device, const char *name);

/* Gives the entry oldName (a file or a directory, by long or 8.3 name) of
   the current directory the 8.3 name newName, in place; its long name, if
   it had one, goes, and its date, time and attributes stay.  Leaves
   NUVRA_E_NOT_FOUND (also the label), NUVRA_E_EXISTS (another entry answers
   to newName), NUVRA_E_INVALID_ARG (null, ".", ".." or "\\" for either
   name, newName no valid 8.3 name), NUVRA_E_FILE_IN_USE, NUVRA_E_DIR_IN_USE
   (a handle stands in the directory or below it), NUVRA_E_NOT_DIR (a
   directory entry without a cluster), NUVRA_E_BAD_HANDLE, NUVRA_E_BUSY. */
NUVRA_EXPORT int NUVRA_API NUVRA_Rename(NUVRA_DEVICE device, const char *oldName, const char *newName);

/* Fills *info with the size, date, time and attributes of the entry name
   (file, directory or label, by long or 8.3 name) of the current directory,
   as its entry on the card holds them.  Leaves NUVRA_E_NOT_FOUND,
   NUVRA_E_INVALID_ARG (null), NUVRA_E_BAD_HANDLE, NUVRA_E_BUSY. */
NUVRA_EXPORT int NUVRA_API NUVRA_GetAttribute(NUVRA_DEVICE device, const char *name, EntryInfo *info);

/* Sets the entry name of the current directory from *info.  A file takes
   every attribute bit but directory and label (0x10, 0x08), and a new size
   grows its chain or shrinks it.  The bytes a file gains read as zeros,
   on the card too: their sectors are written with zeros first, then the
   FAT, then the entry; a chain that shrinks is freed after the entry.  A file of size 0 keeps no cluster.  A
   directory takes every bit but archive and label (0x20, 0x08), stays a
   directory and keeps its size.  A date or a time of 0 leaves both as they
   are.  Leaves NUVRA_E_NOT_FOUND, NUVRA_E_INVALID_ARG
   (null, or the label), NUVRA_E_FILE_IN_USE (a handle has the file open, or
   a new size is asked of a file whose failed close left data or clusters
   unwritten),
   NUVRA_E_DISK_FULL, NUVRA_E_BAD_FORMAT (a broken chain), NUVRA_E_BAD_HANDLE,
   NUVRA_E_BUSY, NUVRA_E_INTERNAL. */
NUVRA_EXPORT int NUVRA_API NUVRA_SetAttribute(NUVRA_DEVICE device, const char *name, const EntryInfo *info);

/* --- files -------------------------------------------------------------------- */
/* Opens the file name (long or 8.3 name) of the current directory with mode
   NUVRA_MODE_READ and/or NUVRA_MODE_WRITE and answers a file handle at
   position 0, or null; a mode of neither holds the file open without
   access.  A file has any number of readers and one writer at a time; the
   handles of one file share its node and its 128 KB window.  Leaves
   NUVRA_E_NOT_FOUND (missing, a directory or the label),
   NUVRA_E_WRITE_LOCKED, NUVRA_E_FILE_READONLY (writing a read-only file),
   NUVRA_E_TOO_MANY (16 files open on this handle, or every one of the
   card's 16 file nodes is open or holds data a failed close left unwritten;
   any other idle node makes way, the oldest first),
   NUVRA_E_BAD_FORMAT (a size without a cluster, or a first cluster another
   open file's entry names), NUVRA_E_INVALID_ARG (null name),
   NUVRA_E_BAD_HANDLE, NUVRA_E_BUSY, NUVRA_E_NO_MEMORY, NUVRA_E_INTERNAL. */
NUVRA_EXPORT NUVRA_FILE NUVRA_API NUVRA_Open(NUVRA_DEVICE device, const char *name, uint32_t mode);

/* Reads up to count bytes from the file's position into buffer; *done gets
   the bytes read and the position moves past them.  At or past the end of
   the file it reads 0 bytes and succeeds, and a position past the end
   moves back to the end.  A file whose size passes the end of its chain
   ends there.  The card is tested first unless NUVRA_OPT_NO_READY_CHECK is
   set.  Leaves NUVRA_E_BAD_FILE_HANDLE, NUVRA_E_ACCESS (not opened for
   reading), NUVRA_E_INVALID_ARG (null done, or null buffer with a count),
   NUVRA_E_BAD_FORMAT, NUVRA_E_NOT_READY, NUVRA_E_BAD_HANDLE, NUVRA_E_BUSY. */
NUVRA_EXPORT int NUVRA_API NUVRA_Read(NUVRA_DEVICE device, NUVRA_FILE file, void *buffer, uint32_t count,
                                      uint32_t *done);

/* Writes count bytes from buffer at the file's position; *done gets the
   bytes written and the position moves past them.  A position past the end
   fills the gap with zeros first (on the card too).  The data reaches the
   card when the 128 KB window moves on and at NUVRA_Close.  The card is
   tested first unless NUVRA_OPT_NO_READY_CHECK is set.  A write that
   cannot complete grows the file only by the bytes it wrote: one that
   wrote nothing leaves the size (and the clusters) as they were, gap and
   all.  Leaves NUVRA_E_DISK_FULL (no free cluster, or the file would pass
   4 GiB - 1 bytes: the bytes written before it stay counted in *done), NUVRA_E_BAD_FILE_HANDLE, NUVRA_E_ACCESS
   (not opened for writing), NUVRA_E_INVALID_ARG (null done, or null buffer
   with a count), NUVRA_E_BAD_FORMAT, NUVRA_E_NOT_READY, NUVRA_E_BAD_HANDLE,
   NUVRA_E_BUSY, NUVRA_E_NO_MEMORY. */
NUVRA_EXPORT int NUVRA_API NUVRA_Write(NUVRA_DEVICE device, NUVRA_FILE file, const void *buffer, uint32_t count,
                                       uint32_t *done);

/* Moves the file's position to offset from the start (NUVRA_SEEK_SET), the
   position (NUVRA_SEEK_CUR) or the end (NUVRA_SEEK_END) and writes it to
   *newPosition; the sum wraps at 32 bits and is not bounded.  Leaves
   NUVRA_E_INVALID_ARG (another origin: the position stays and is still
   written), NUVRA_E_BAD_FILE_HANDLE, NUVRA_E_BAD_HANDLE, NUVRA_E_BUSY. */
NUVRA_EXPORT int NUVRA_API NUVRA_Seek(NUVRA_DEVICE device, NUVRA_FILE file, int32_t offset, uint32_t origin,
                                      uint32_t *newPosition);

/* Closes the file handle.  A handle opened for writing writes back, in
   order, the data its window holds unwritten, each FAT copy (its changed
   sectors), then the entry (size, first cluster, and the current date and
   time, also when it wrote nothing) with the directory's other changed
   sectors; so no entry on the card names a cluster its FAT calls
   free.  A file of size 0 closed by its last handle lets its clusters go:
   the entry is written first, then the FAT.  A close whose data write
   fails keeps the data for a later close; the clusters no entry on the
   card names then go back at the unmount (or when the file is deleted).
   A handle opened only for reading writes nothing.  The handle is gone after any answer but
   NUVRA_E_BUSY.  Leaves NUVRA_E_BAD_FILE_HANDLE, NUVRA_E_NOT_READY,
   NUVRA_E_BAD_HANDLE, NUVRA_E_BUSY, NUVRA_E_INTERNAL. */
NUVRA_EXPORT int NUVRA_API NUVRA_Close(NUVRA_DEVICE device, NUVRA_FILE file);

/* --- formats ------------------------------------------------------------------ */
/* Lays a fresh file system on the card of name (not open in this process)
   from template set A (templateSet 0) or B (any other value).  A card of
   one of the eight sizes of the card standard gets the set's template of
   its size: a partition table, the boot sector at the partition's start,
   two FAT copies and an empty root.  A card of any other size below 262144
   sectors is formatted with set B only: the set B boot sector of the first
   size whose nominal count (2048, 4096, ... 262144 sectors) exceeds the
   card, at sector 0 without a partition table, its total the card's
   sectors rounded down to whole clusters and lowered to what its FAT
   holds.  The data area is not written.  Sector 0 is cleared first and
   written last, after the FAT copies, the root and the boot sector, so that
   a card cut off in the middle mounts as its old file system or not at all;
   the first failing write ends the format.  Leaves NUVRA_E_BAD_FORMAT (set
   A and a size without a template, 262144 sectors or more, or a card too
   small for one cluster), NUVRA_E_DEVICE_IN_USE, NUVRA_E_TOO_MANY (16
   handles open), NUVRA_E_BUSY, NUVRA_E_INVALID_ARG (a device name as
   NUVRA_OpenDev takes it), NUVRA_E_NO_MEMORY, NUVRA_E_NOT_READY,
   CVN_E_NO_DEVICE, CVN_E_WRITE_PROTECTED. */
NUVRA_EXPORT int NUVRA_API NUVRA_Format(const char *name, uint32_t templateSet);

/* Starts the physical format of the card of name (not open in this
   process): every sector is erased, by a thread of the block library.
   Until NUVRA_isFormatDone sees its end, opens and formats answer
   NUVRA_E_BUSY.  Leaves NUVRA_E_DEVICE_IN_USE, NUVRA_E_TOO_MANY,
   NUVRA_E_BUSY, NUVRA_E_INVALID_ARG, NUVRA_E_NO_MEMORY, NUVRA_E_NOT_READY,
   CVN_E_NO_DEVICE, CVN_E_WRITE_PROTECTED. */
NUVRA_EXPORT int NUVRA_API NUVRA_MediaFormat(const char *name);

/* Polls the running physical format and answers a result code, not 1/0,
   without setting the last result: CVN_E_FORMAT_RUNNING while it runs (a
   card that is only not ready for a moment included); NUVRA_E_FORMAT_ENDED
   or NUVRA_OK at its end; any other code is the format's failure (a pulled
   card, an erase error).  Any answer but CVN_E_FORMAT_RUNNING ends the
   format and frees opens and formats.  With none running it answers
   NUVRA_OK, or, after a physical format that failed, that failure's code,
   until another physical format starts or the library is unloaded. */
NUVRA_EXPORT uint32_t NUVRA_API NUVRA_isFormatDone(void);

/* --- state -------------------------------------------------------------------- */
/* The last result: the code the calling thread's last call that sets it
   left (0 before any such call on this thread).  Each thread reads its own. */
NUVRA_EXPORT uint32_t NUVRA_API NUVRA_GetError(void);

/* Sets the option word to (word | set) & ~clear and answers it; a bit in
   both ends cleared.  Takes no lock and leaves the last result alone. */
NUVRA_EXPORT uint32_t NUVRA_API NUVRA_SetOption(uint32_t set, uint32_t clear);

#ifdef __cplusplus
}
#endif

#endif /* NUVRA_H */
