/*
 * NUVRA: a FAT12/FAT16 file-system library for removable flash cards.
 *
 * An application opens a card (an image file, a card reader's block device,
 * or "sim:NAME" for a simulated card of the block library's tests) with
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
 * (another thread's calls never change it).  NUVRA_OpenDev and NUVRA_Open answer a handle, or null with the cause
 * in the last result.  Each export below lists the codes it can leave besides
 * NUVRA_OK; the block library's codes (CVN_E_*, listed at the result codes)
 * and NUVRA_E_NOT_READY can come from every call that reaches the card.
 * nuvra_result_text.h gives the English text of every code.
 *
 * Locks are only ever tried, never waited for: a call that finds its handle
 * or card held by another thread answers NUVRA_E_BUSY at once, and nothing
 * was done, so the call can simply be repeated.
 *
 * Names.  Strings are NUL-terminated text in the system's code page (UTF-8 on
 * Linux).  Entries are named by their long name or their 8.3 name, compared
 * without regard to case; long names are UTF-16 on the card.  Device names
 * are compared exactly.
 *
 * Cards.  A card of the card standard has one of eight sizes (2000, 4000,
 * 8000, 16000, 32000, 64000, 128000 or 256000 sectors) and either a partition
 * table whose first entry is active or a boot sector at sector 0.  With
 * NUVRA_OPT_ANY_CARD set, partitioned cards of any size mount too.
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
#define NUVRA_OK                   0x4E550000u /* success */
#define NUVRA_E_DISK_FULL          0x4E550001u /* no free cluster is left on the card */
#define NUVRA_E_DIR_CHAIN          0x4E550004u /* a directory's cluster chain is broken */
#define NUVRA_E_BAD_FORMAT         0x4E550006u /* not a supported format (no usable partition
                                                  table or boot sector, a size the card standard
                                                  does not know), or a cluster chain is broken or
                                                  leaves the volume */
#define NUVRA_E_NOT_READY          0x4E550007u /* no card in the reader, it is not ready, or it was
                                                  pulled or swapped since the open (the block
                                                  library's code, passed through) */
#define NUVRA_E_DIR_FULL           0x4E550010u /* no free run of entries long enough for a new
                                                  entry (a full root directory) */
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
#define NUVRA_E_TOO_MANY           0x4E550030u /* a fixed table is full: 16 device handles, 16 open
                                                  files of a handle, the caller's records; or the
                                                  file cache has no idle object to give up */
#define NUVRA_E_INVALID_ARG        0x4E550031u /* a required pointer is null, a name is no valid 8.3
                                                  name or long name, the label was to be changed,
                                                  or a seek origin is not 0, 1 or 2 */
#define NUVRA_E_BAD_HANDLE         0x4E550032u /* the device handle is null or not open */
#define NUVRA_E_DEVICE_IN_USE      0x4E550044u /* the device is open: by handles of this process
                                                  (for a format), or by another process */
#define NUVRA_E_INTERNAL           0x4E550060u /* an object the operation needs is missing */
#define NUVRA_E_NO_MEMORY          0x4E550061u /* memory or a semaphore could not be had */
#define NUVRA_E_BUSY               0x4E550062u /* a lock was held at the moment it was tried;
                                                  nothing was done */
#define NUVRA_I_NO_PARTITION_TABLE 0x4E550080u /* sector 0 is a boot sector; used inside the
                                                  mount only, never answered */
#define NUVRA_E_FORMAT_ENDED       0x4E5500E5u /* a physical format has just ended (the block
                                                  library's code): NUVRA_isFormatDone answers it
                                                  once at the end, other calls fail with it */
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
                              bytes 0x80-0xFF in code page 850 */
    uint8_t longName[265]; /* UTF-16LE units ending in 0x0000; one 0x0000 unit when none */
} DirListing;

/* The record of NUVRA_GetAttribute and NUVRA_SetAttribute (12 bytes). */
typedef struct EntryInfo {
    uint32_t size;       /* bytes; 0 for a directory */
    uint16_t date;       /* DOS date: (year - 1980) << 9 | month << 5 | day */
    uint16_t time;       /* DOS time: hours << 11 | minutes << 5 | seconds / 2 */
    uint32_t attributes; /* the attribute byte (0x01 read-only, 0x02 hidden, 0x04 system,
                            0x08 volume label, 0x10 directory, 0x20 archive); only the
                            low byte is read */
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
   "sim:NAME") and answers a new device handle whose current directory is
   the root, or null.  A name already open in this process shares its card
   with the new handle.  Leaves NUVRA_E_TOO_MANY (16 handles open),
   NUVRA_E_DEVICE_IN_USE (another process has the device), NUVRA_E_BAD_FORMAT,
   NUVRA_E_NOT_READY, NUVRA_E_BUSY, NUVRA_E_NO_MEMORY, NUVRA_E_INVALID_ARG
   (null name), CVN_E_NO_DEVICE. */
NUVRA_EXPORT NUVRA_DEVICE NUVRA_API NUVRA_OpenDev(const char *name);

/* Closes the handle's open files (writing back what they wrote) and the
   handle; the card is unmounted with its last handle.  Nothing of the card
   is written beyond the files' own write-back.  Leaves NUVRA_E_BAD_HANDLE,
   NUVRA_E_BUSY (a call of another thread is inside the handle). */
NUVRA_EXPORT int NUVRA_API NUVRA_CloseDev(NUVRA_DEVICE device);

/* Lists the devices the block library knows, both arguments passed to
   CVN_ListDevice unchanged: list is an array of CvnDeviceEntry (corvane.h),
   *count its capacity in records on entry and the records written on
   return; a null list counts the devices.  Answers 1 when the block library
   answers NUVRA_OK; leaves its code (CVN_E_TOO_MANY when the list is
   short) or NUVRA_E_INVALID_ARG for a null count. */
NUVRA_EXPORT int NUVRA_API NUVRA_ListDev(void *list, uint32_t *count);

/* Fills *attributes with the card's capacity and its used, free and bad
   bytes.  Leaves NUVRA_E_BAD_HANDLE, NUVRA_E_INVALID_ARG (null record),
   NUVRA_E_BAD_FORMAT (a size the card standard does not know, when the FAT
   is not loaded), NUVRA_E_NOT_READY, NUVRA_E_BUSY. */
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
/* Lists the current directory, "." and ".." left out, into records:
   *count is the array's capacity on entry and the entries listed on return.
   A full array lists what fits and leaves NUVRA_E_TOO_MANY (a null array
   with capacity 0 is always full).  Leaves NUVRA_E_BAD_HANDLE,
   NUVRA_E_INVALID_ARG (null count), NUVRA_E_BUSY, NUVRA_E_INTERNAL. */
NUVRA_EXPORT int NUVRA_API NUVRA_ListDir(NUVRA_DEVICE device, DirListing *records, uint32_t *count);

/* Makes name the handle's current directory: a subdirectory of the current
   one by long or 8.3 name, ".." its parent, "\\" the root.  Leaves
   NUVRA_E_NOT_DIR (missing, or a file), NUVRA_E_DIR_CHAIN, NUVRA_E_BAD_FORMAT,
   NUVRA_E_BAD_HANDLE, NUVRA_E_INVALID_ARG, NUVRA_E_BUSY, NUVRA_E_NO_MEMORY. */
NUVRA_EXPORT int NUVRA_API NUVRA_ChangeDir(NUVRA_DEVICE device, const char *name);

/* Creates the directory name (an 8.3 name) in the current directory, with
   its "." and ".." entries and one cluster.  Leaves NUVRA_E_EXISTS,
   NUVRA_E_INVALID_ARG (null or no valid 8.3 name), NUVRA_E_DIR_FULL,
   NUVRA_E_DIR_READONLY, NUVRA_E_DISK_FULL, NUVRA_E_BAD_HANDLE, NUVRA_E_BUSY,
   NUVRA_E_INTERNAL; a failed write leaves the directory as it was. */
NUVRA_EXPORT int NUVRA_API NUVRA_CreateDir(NUVRA_DEVICE device, const char *name);

/* Deletes the empty subdirectory name of the current directory.  Leaves
   NUVRA_E_NOT_DIR, NUVRA_E_DIR_NOT_EMPTY, NUVRA_E_DIR_IN_USE,
   NUVRA_E_DIR_READONLY, NUVRA_E_DIR_CHAIN, NUVRA_E_INVALID_ARG,
   NUVRA_E_BAD_HANDLE, NUVRA_E_BUSY. */
NUVRA_EXPORT int NUVRA_API NUVRA_DeleteDir(NUVRA_DEVICE device, const char *name);

/* --- entries ------------------------------------------------------------------ */
/* Creates the empty file shortName (an 8.3 name) in the current directory.
   With NUVRA_OPT_LONG_NAMES set and a longName given, long-name entries
   carry longName too; longName may be null.  The file gets the archive
   attribute and the current date and time.  Leaves NUVRA_E_EXISTS,
   NUVRA_E_LONG_NAME_EXISTS, NUVRA_E_INVALID_ARG (null shortName, no valid
   8.3 name, a long name that cannot be stored), NUVRA_E_DIR_FULL,
   NUVRA_E_DIR_READONLY, NUVRA_E_DISK_FULL, NUVRA_E_BAD_HANDLE, NUVRA_E_BUSY,
   NUVRA_E_INTERNAL. */
NUVRA_EXPORT int NUVRA_API NUVRA_Create(NUVRA_DEVICE device, const char *shortName, const char *longName);

/* Deletes the file name of the current directory and frees its clusters.
   Leaves NUVRA_E_NOT_FOUND (also for a directory or the label),
   NUVRA_E_FILE_READONLY, NUVRA_E_FILE_IN_USE, NUVRA_E_DIR_READONLY,
   NUVRA_E_INVALID_ARG, NUVRA_E_BAD_HANDLE, NUVRA_E_BUSY. */
NUVRA_EXPORT int NUVRA_API NUVRA_Delete(NUVRA_DEVICE device, const char *name);

/* Gives the entry oldName (a file or a directory, by long or 8.3 name) of
   the current directory the 8.3 name newName; its long name, if it had one,
   goes.  Leaves NUVRA_E_NOT_FOUND, NUVRA_E_EXISTS, NUVRA_E_INVALID_ARG (null,
   "." or "..", no valid 8.3 name), NUVRA_E_FILE_IN_USE, NUVRA_E_DIR_IN_USE,
   NUVRA_E_NOT_DIR, NUVRA_E_BAD_HANDLE, NUVRA_E_BUSY. */
NUVRA_EXPORT int NUVRA_API NUVRA_Rename(NUVRA_DEVICE device, const char *oldName, const char *newName);

/* Fills *info with the size, date, time and attributes of the entry name
   (file, directory or label) of the current directory.  Leaves
   NUVRA_E_NOT_FOUND, NUVRA_E_INVALID_ARG (null), NUVRA_E_BAD_HANDLE,
   NUVRA_E_BUSY. */
NUVRA_EXPORT int NUVRA_API NUVRA_GetAttribute(NUVRA_DEVICE device, const char *name, EntryInfo *info);

/* Sets the entry name of the current directory from *info.  A file takes
   read-only, hidden, system and archive from info's attributes, and a new
   size grows its chain (zero-filled) or shrinks it; a directory takes
   read-only, hidden and system and keeps its size.  A date of 0 leaves date
   and time as they are.  Leaves NUVRA_E_NOT_FOUND, NUVRA_E_INVALID_ARG (null,
   or the label), NUVRA_E_FILE_IN_USE, NUVRA_E_DISK_FULL, NUVRA_E_BAD_FORMAT,
   NUVRA_E_BAD_HANDLE, NUVRA_E_BUSY, NUVRA_E_INTERNAL. */
NUVRA_EXPORT int NUVRA_API NUVRA_SetAttribute(NUVRA_DEVICE device, const char *name, const EntryInfo *info);

/* --- files -------------------------------------------------------------------- */
/* Opens the file name of the current directory with mode NUVRA_MODE_READ
   and/or NUVRA_MODE_WRITE and answers a file handle at position 0, or null.
   A file has any number of readers and one writer at a time.  Leaves
   NUVRA_E_NOT_FOUND, NUVRA_E_WRITE_LOCKED, NUVRA_E_FILE_READONLY (writing a
   read-only file), NUVRA_E_TOO_MANY (16 files open on this handle),
   NUVRA_E_BAD_FORMAT, NUVRA_E_INVALID_ARG, NUVRA_E_BAD_HANDLE, NUVRA_E_BUSY,
   NUVRA_E_NO_MEMORY. */
NUVRA_EXPORT NUVRA_FILE NUVRA_API NUVRA_Open(NUVRA_DEVICE device, const char *name, uint32_t mode);

/* Reads up to count bytes from the file's position into buffer; *done gets
   the bytes read and the position moves past them.  At or past the end of
   the file it reads 0 bytes and succeeds.  Leaves NUVRA_E_BAD_FILE_HANDLE,
   NUVRA_E_ACCESS (not opened for reading), NUVRA_E_INVALID_ARG,
   NUVRA_E_BAD_FORMAT, NUVRA_E_NOT_READY, NUVRA_E_BAD_HANDLE, NUVRA_E_BUSY. */
NUVRA_EXPORT int NUVRA_API NUVRA_Read(NUVRA_DEVICE device, NUVRA_FILE file, void *buffer, uint32_t count,
                                      uint32_t *done);

/* Writes count bytes from buffer at the file's position; *done gets the
   bytes written and the position moves past them.  A position past the end
   fills the gap with zeros.  The data reaches the card when the 128 KB
   window moves on and at NUVRA_Close.  Leaves NUVRA_E_DISK_FULL (the bytes
   written before it stay counted), NUVRA_E_BAD_FILE_HANDLE, NUVRA_E_ACCESS,
   NUVRA_E_INVALID_ARG, NUVRA_E_NOT_READY, NUVRA_E_BAD_HANDLE, NUVRA_E_BUSY. */
NUVRA_EXPORT int NUVRA_API NUVRA_Write(NUVRA_DEVICE device, NUVRA_FILE file, const void *buffer,
                                       uint32_t count, uint32_t *done);

/* Moves the file's position to offset from the start (NUVRA_SEEK_SET), the
   position (NUVRA_SEEK_CUR) or the end (NUVRA_SEEK_END) and writes it to
   *newPosition; the sum wraps at 32 bits and is not bounded.  Leaves
   NUVRA_E_INVALID_ARG (another origin: the position stays and is still
   written), NUVRA_E_BAD_FILE_HANDLE, NUVRA_E_BAD_HANDLE, NUVRA_E_BUSY. */
NUVRA_EXPORT int NUVRA_API NUVRA_Seek(NUVRA_DEVICE device, NUVRA_FILE file, int32_t offset, uint32_t origin,
                                      uint32_t *newPosition);

/* Closes the file handle.  A handle that wrote writes back, in order, its
   data window, its entry (size, date and time), the directory and the FAT.
   The handle is gone after any answer but NUVRA_E_BUSY.  Leaves
   NUVRA_E_BAD_FILE_HANDLE, NUVRA_E_NOT_READY, NUVRA_E_BAD_HANDLE,
   NUVRA_E_BUSY. */
NUVRA_EXPORT int NUVRA_API NUVRA_Close(NUVRA_DEVICE device, NUVRA_FILE file);

/* --- formats ------------------------------------------------------------------ */
/* Lays a fresh file system on the card of name (not open in this process)
   from template set A (templateSet 0) or B (any other value): partition
   table, boot sector, both FATs and an empty root.  Only the eight card
   sizes have templates.  Leaves NUVRA_E_BAD_FORMAT (another size),
   NUVRA_E_DEVICE_IN_USE, NUVRA_E_TOO_MANY, NUVRA_E_BUSY, NUVRA_E_NO_MEMORY,
   NUVRA_E_NOT_READY, CVN_E_NO_DEVICE, CVN_E_WRITE_PROTECTED. */
NUVRA_EXPORT int NUVRA_API NUVRA_Format(const char *name, uint32_t templateSet);

/* Starts the physical format of the card of name (not open in this
   process): every sector is erased, by a thread of the block library.
   Until NUVRA_isFormatDone sees its end, opens and formats answer
   NUVRA_E_BUSY.  Leaves NUVRA_E_DEVICE_IN_USE, NUVRA_E_TOO_MANY,
   NUVRA_E_BUSY, NUVRA_E_NO_MEMORY, CVN_E_NO_DEVICE, CVN_E_WRITE_PROTECTED. */
NUVRA_EXPORT int NUVRA_API NUVRA_MediaFormat(const char *name);

/* Polls the running physical format and answers a result code, not 1/0,
   without setting the last result: CVN_E_FORMAT_RUNNING while it runs;
   NUVRA_E_FORMAT_ENDED or NUVRA_OK at its end (and NUVRA_OK when none
   runs); any other code is the format's failure.  Any answer but
   CVN_E_FORMAT_RUNNING ends the format. */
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
