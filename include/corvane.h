/*
 * Corvane: the block-device library under NUVRA.
 *
 * A device is named by the path of a card image file or of a block device (a
 * card reader).  In a test build, "sim:NAME" names a simulated card made
 * through the test interface (corvane/testing/corvane_test.h, a library of
 * its own that only tests link); the library built for use has no simulated
 * cards and answers CVN_E_NO_DEVICE to every such name.  A name that starts
 * with "sim:" never names a file (write "./sim:x" for one), and a name is
 * used for nothing but opening its device.  A device is opened by name and then addressed by a
 * small integer handle (1 to 64; 0 is never a handle).  Sectors are 512 bytes; the
 * capacity of an image file is its size in whole sectors.  Every function but
 * CVN_SetTimeout answers a result code in the 0x4E55xxxx space; CVN_OK is
 * success.  Null pointers where a pointer is required answer
 * CVN_E_INVALID_ARG.  All functions may be called from any thread.
 *
 * The medium of a device is "lost" once a device that found it in finds it
 * gone: a card reader reports no medium or that another one is in, the
 * image file was removed or another file was put at its path, its size
 * changed, or a simulated card was pulled (even if it is back by the next
 * request).  A lost device answers CVN_E_NOT_READY to every request until it is
 * closed, even once a card is back, so that a swapped card is never written
 * with the old card's tables; closing and opening again reaches the new card.
 * Before a device has first found its medium in, not ready is transient (a
 * card still settling) and a later test may find it ready.
 *
 * This header is C and C++.
 */
#ifndef CORVANE_H
#define CORVANE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && !defined(_WIN64)
#define CVN_API __stdcall
#else
#define CVN_API
#endif

/* A build may define CVN_EXPORT itself: the Windows DLL is linked with a
   module definition that fixes its export table, and defines it empty. */
#if defined(CVN_EXPORT)
#elif defined(CVN_STATIC)
#define CVN_EXPORT /* linked from the static library */
#elif defined(_WIN32)
#if defined(CVN_BUILDING)
#define CVN_EXPORT __declspec(dllexport)
#else
#define CVN_EXPORT __declspec(dllimport)
#endif
#else
#define CVN_EXPORT __attribute__((visibility("default")))
#endif

#define CVN_SECTOR_SIZE 512u

/* Codes shared with the file-system library. */
#define CVN_OK             0x4E550000u
#define CVN_E_NOT_READY    0x4E550007u /* no medium, or it is not ready */
#define CVN_E_FORMAT_ENDED 0x4E5500E5u /* a physical format has just ended */

/* The block library's own codes. */
#define CVN_E_NO_DEVICE       0x4E55C001u /* no device of that name */
#define CVN_E_WRITE_PROTECTED 0x4E55C002u /* the device can only be read */
#define CVN_E_IO              0x4E55C003u /* the operating system reported an input/output error */
#define CVN_E_OUT_OF_RANGE    0x4E55C004u /* a request reaches past the last sector */
#define CVN_E_BAD_HANDLE      0x4E55C005u /* the handle names no open device */
#define CVN_E_INVALID_ARG     0x4E55C006u /* a required pointer is null, or a name is empty */
#define CVN_E_TOO_MANY        0x4E55C007u /* no free handle, or the caller's list is full */
#define CVN_E_FORMAT_RUNNING  0x4E55C008u /* a physical format runs on the device */
#define CVN_E_NO_MEMORY       0x4E55C009u /* memory or a thread could not be had */
#define CVN_E_MEDIUM_CHANGED  0x4E55C00Au /* not used as a result; see CVN_TestMediaReady */
/* Windows card readers: the system refused the access asked for (a physical
   drive opened without administrator rights, or raw writes refused: the
   device then opens for reading, and its writes answer this code) */
#define CVN_E_ACCESS_DENIED   0x4E55C00Bu
/* Windows card readers: a volume of the card could not be locked for the
   first write, because another program has files open on it */
#define CVN_E_VOLUME_IN_USE   0x4E55C00Cu
/* the medium's sectors are not 512 bytes long (a reader of 4096-byte sectors) */
#define CVN_E_SECTOR_SIZE     0x4E55C00Du

/* One record of CVN_ListDevice. */
#pragma pack(push, 1)
typedef struct CvnDeviceEntry {
    char name[256];       /* the name to pass to CVN_OpenDev, NUL-terminated */
    uint32_t sectorCount; /* capacity in 512-byte sectors; 0 when no medium is in */
    uint32_t flags;       /* CVN_DEVICE_* bits */
} CvnDeviceEntry;
#pragma pack(pop)

#define CVN_DEVICE_SIMULATED 0x1u /* a simulated card of a test build */
#define CVN_DEVICE_READ_ONLY 0x2u /* the medium cannot be written */

/* Opens the device for reading and writing, or read-only when it cannot be
   written (writes then fail with CVN_E_WRITE_PROTECTED).  A missing path, a
   path that is neither a regular file nor a block device, or a "sim:" name
   that no simulated card has gives CVN_E_NO_DEVICE; a card reader without a card opens
   and tests not ready.  CVN_E_TOO_MANY when 64 devices are open.  *handle is
   valid until CVN_CloseDev, and 0 after a failure.  Every open is a device
   of its own; two handles on one name share only the medium. */
CVN_EXPORT uint32_t CVN_API CVN_OpenDev(const char *name, uint32_t *handle);

/* Keeps the address of the caller's list of 32 window values, which stays
   valid until CVN_CloseDev (a later call replaces the address).  The list is
   the caller's view of the reader's memory windows, kept for a card-reader
   driver; image files and simulated cards have none, so this library reads
   and writes none of the values.  A null list gives CVN_E_INVALID_ARG. */
CVN_EXPORT uint32_t CVN_API CVN_SetWindowList(uint32_t handle, uint32_t *windowList);

/* Closes the device; a physical format still running on it is stopped first
   (between two erase steps) and waited for. */
CVN_EXPORT uint32_t CVN_API CVN_CloseDev(uint32_t handle);

/* The medium has *lastSector + 1 sectors of *sectorSize bytes.  Not ready as
   CVN_TestMediaReady; allowed while a physical format runs. */
CVN_EXPORT uint32_t CVN_API CVN_ReadCapacity(uint32_t handle, uint32_t *lastSector, uint32_t *sectorSize);

/* CVN_OK while the medium is there and readable; CVN_E_NOT_READY when it has
   gone or holds no medium.  Once a device that was ready has lost its medium
   it answers CVN_E_NOT_READY to every request until it is closed, even after a
   medium is back, so that a swapped card is never written with the old card's
   tables.  While a physical format runs: CVN_E_FORMAT_RUNNING; at its end, once
   CVN_E_FORMAT_ENDED; CVN_OK after that.  A format that failed answers its
   failure's code once in place of CVN_E_FORMAT_ENDED (CVN_E_NOT_READY, for
   good, when the medium went during it). */
CVN_EXPORT uint32_t CVN_API CVN_TestMediaReady(uint32_t handle);

/* Tells a medium lost for good from one that is only not ready now: *lost is
   1 once the device has lost its medium (it then answers CVN_E_NOT_READY
   until it is closed, see CVN_TestMediaReady), 0 otherwise, also while a
   medium that was never in, or a passing not-ready answer, keeps it not
   ready.  Allowed while a physical format runs.  A null lost gives
   CVN_E_INVALID_ARG. */
CVN_EXPORT uint32_t CVN_API CVN_GetMediumLost(uint32_t handle, uint32_t *lost);

/* Reads count sectors from firstSector in one request; *done (may be null)
   gets the sectors read.  A request that reaches past the last sector gives
   CVN_E_OUT_OF_RANGE and reads nothing; count 0 reads nothing and succeeds.
   A medium that has gone gives CVN_E_NOT_READY, an error of the system's
   CVN_E_IO. */
CVN_EXPORT uint32_t CVN_API CVN_Read(uint32_t handle, void *buffer, uint32_t firstSector, uint16_t count,
                                     uint16_t *done);

/* Writes count sectors from firstSector in one request; *done (may be null)
   gets the sectors written.  As CVN_Read, and CVN_E_WRITE_PROTECTED on a
   medium that can only be read.  A card reader's write returns once the card
   has the data. */
CVN_EXPORT uint32_t CVN_API CVN_Write(uint32_t handle, const void *buffer, uint32_t firstSector, uint16_t count,
                                      uint16_t *done);

/* Bracket a run of writes that the caller makes as one change (a file's
   data, its FAT sectors and its entry, say).  Every request in the run is
   checked first as always, so a medium that is removed, replaced or resized
   is never written.  What the run spares is the image file's bookkeeping of
   the device's own writes: it is done once, at the end of the run, not after
   each write.  A move of the image away from its path that comes in the
   middle of a run, within a clock tick of one of its writes, may then be
   seen only some requests later (at the latest once the path is looked up
   again, every 64 checks).  Runs nest; a run ends with its outermost
   CVN_EndWriteRun, or with CVN_CloseDev.  An end without a begin does
   nothing. */
CVN_EXPORT uint32_t CVN_API CVN_BeginWriteRun(uint32_t handle);
CVN_EXPORT uint32_t CVN_API CVN_EndWriteRun(uint32_t handle);

/* Starts a physical format: a thread of its own erases every sector to 0xFF,
   as a flash card's low-level format does.  Poll CVN_TestMediaReady for its
   end.  Reads and writes fail with CVN_E_FORMAT_RUNNING meanwhile, and so does
   a second CVN_Format.  CVN_E_WRITE_PROTECTED on a read-only medium;
   CVN_E_NO_MEMORY when no thread can be had. */
CVN_EXPORT uint32_t CVN_API CVN_Format(uint32_t handle);

/* Keeps a per-device timeout for medium requests, in milliseconds (0, the
   default, means none), and returns the previous value, or 0 for a handle
   that names no open device.  The value is the longest a card-reader driver
   may wait for one request; requests to image files, to block devices (which
   the operating system times) and to simulated cards never wait on it, so
   the value is only kept. */
CVN_EXPORT uint32_t CVN_API CVN_SetTimeout(uint32_t handle, uint32_t value);

/* Lists the removable block devices the system reports and, in a test
   build, the simulated cards.  list points to an array of CvnDeviceEntry
   (264 bytes each, packed: name, sectorCount, flags).  The block devices
   come first, in name order, as "/dev/NAME" for each /sys/block/NAME whose
   "removable" is 1, with their size and read-only state as the system
   reports them; then the simulated cards, in name order, as "sim:NAME" with
   CVN_DEVICE_SIMULATED (and a sectorCount of 0 while a card is pulled).  *count is the list's capacity
   in records on entry and the number of records written on return.  With a
   null list, *count gets the number of devices there are.  When there are
   more devices than room, the records that fit are written and the answer is
   CVN_E_TOO_MANY.  A null count gives CVN_E_INVALID_ARG. */
CVN_EXPORT uint32_t CVN_API CVN_ListDevice(void *list, uint32_t *count);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_H */
