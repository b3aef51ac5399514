/*
 * NUVRA: a FAT12/FAT16 file-system library for removable flash cards.
 *
 * Every export but NUVRA_GetError, NUVRA_SetOption, NUVRA_isFormatDone,
 * NUVRA_OpenDev and NUVRA_Open answers 1 for success and 0 for failure and
 * leaves its result code in the calling thread's last result, read back with
 * NUVRA_GetError on that thread (another thread's calls never change it).  Handles are opaque.  Strings are NUL-terminated text in the
 * system's code page (UTF-8 on Linux).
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
#elif defined(_WIN32)
#if defined(NUVRA_BUILDING)
#define NUVRA_EXPORT __declspec(dllexport)
#else
#define NUVRA_EXPORT __declspec(dllimport)
#endif
#else
#define NUVRA_EXPORT __attribute__((visibility("default")))
#endif

/* Result codes: the high 16 bits are always 0x4E55. */
#define NUVRA_OK                   0x4E550000u
#define NUVRA_E_DISK_FULL          0x4E550001u
#define NUVRA_E_DIR_CHAIN          0x4E550004u
#define NUVRA_E_BAD_FORMAT         0x4E550006u
#define NUVRA_E_NOT_READY          0x4E550007u
#define NUVRA_E_DIR_FULL           0x4E550010u
#define NUVRA_E_DIR_READONLY       0x4E550011u
#define NUVRA_E_DIR_NOT_EMPTY      0x4E550012u
#define NUVRA_E_NOT_DIR            0x4E550013u
#define NUVRA_E_DIR_IN_USE         0x4E550014u
#define NUVRA_E_NOT_FOUND          0x4E550020u
#define NUVRA_E_WRITE_LOCKED       0x4E550021u
#define NUVRA_E_FILE_READONLY      0x4E550022u
#define NUVRA_E_ACCESS             0x4E550023u
#define NUVRA_E_FILE_IN_USE        0x4E550024u
#define NUVRA_E_BAD_FILE_HANDLE    0x4E550025u
#define NUVRA_E_EXISTS             0x4E550026u
#define NUVRA_E_LONG_NAME_EXISTS   0x4E550027u
#define NUVRA_E_TOO_MANY           0x4E550030u
#define NUVRA_E_INVALID_ARG        0x4E550031u
#define NUVRA_E_BAD_HANDLE         0x4E550032u
#define NUVRA_E_DEVICE_IN_USE      0x4E550044u
#define NUVRA_E_INTERNAL           0x4E550060u
#define NUVRA_E_NO_MEMORY          0x4E550061u
#define NUVRA_E_BUSY               0x4E550062u
#define NUVRA_I_NO_PARTITION_TABLE 0x4E550080u
#define NUVRA_E_FORMAT_ENDED       0x4E5500E5u

/* Option bits of NUVRA_SetOption. */
#define NUVRA_OPT_NO_READY_CHECK 0x1u /* file reads and writes skip the media test */
#define NUVRA_OPT_LONG_NAMES     0x4u /* NUVRA_Create writes long-name entries */
/* Cards beyond the card standard: a partitioned card mounts whatever its
   sector count, and its first partition entry is used when it is marked
   active or its type is a FAT12/FAT16 type (0x01, 0x04, 0x06, 0x0E), as fdisk
   and PCs leave SD and CF cards.  The partition's boot sector then passes
   every check of a normal mount. */
#define NUVRA_OPT_ANY_CARD       0x100u

/* Open modes of NUVRA_Open. */
#define NUVRA_MODE_READ  0x1u
#define NUVRA_MODE_WRITE 0x2u

/* Seek origins of NUVRA_Seek. */
#define NUVRA_SEEK_SET 0u
#define NUVRA_SEEK_CUR 1u
#define NUVRA_SEEK_END 2u

typedef struct NuvraDeviceHandle *NUVRA_DEVICE;
typedef struct NuvraFileHandle *NUVRA_FILE;

#pragma pack(push, 1)
/* One listed entry of NUVRA_ListDir; records follow one another without gaps. */
typedef struct DirListing {
    uint16_t kind;         /* 1 directory, 2 anything else (the volume label too) */
    uint8_t rawName[11];   /* the 8.3 name as stored: space padded, no dot, no NUL */
    uint8_t longName[265]; /* UTF-16LE units ending in 0x0000; one 0x0000 unit when none */
} DirListing;

/* The record of NUVRA_GetAttribute and NUVRA_SetAttribute. */
typedef struct EntryInfo {
    uint32_t size;
    uint16_t date;       /* DOS date */
    uint16_t time;       /* DOS time */
    uint32_t attributes; /* the attribute byte; only the low byte is read */
} EntryInfo;

/* The record of NUVRA_GetMeidaAttribute; 17 bytes are written, nothing beyond. */
typedef struct MediaAttributes {
    uint32_t totalBytes;
    uint32_t usedBytes;
    uint32_t freeBytes;
    uint32_t badBytes;
    uint8_t reserved;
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

NUVRA_EXPORT uint32_t NUVRA_API NUVRA_GetError(void);
NUVRA_EXPORT int NUVRA_API NUVRA_Create(NUVRA_DEVICE device, const char *shortName, const char *longName);
NUVRA_EXPORT NUVRA_FILE NUVRA_API NUVRA_Open(NUVRA_DEVICE device, const char *name, uint32_t mode);
NUVRA_EXPORT int NUVRA_API NUVRA_Read(NUVRA_DEVICE device, NUVRA_FILE file, void *buffer, uint32_t count,
                                      uint32_t *done);
NUVRA_EXPORT int NUVRA_API NUVRA_Write(NUVRA_DEVICE device, NUVRA_FILE file, const void *buffer,
                                       uint32_t count, uint32_t *done);
NUVRA_EXPORT int NUVRA_API NUVRA_Delete(NUVRA_DEVICE device, const char *name);
NUVRA_EXPORT int NUVRA_API NUVRA_Seek(NUVRA_DEVICE device, NUVRA_FILE file, int32_t offset, uint32_t origin,
                                      uint32_t *newPosition);
NUVRA_EXPORT int NUVRA_API NUVRA_Close(NUVRA_DEVICE device, NUVRA_FILE file);
NUVRA_EXPORT int NUVRA_API NUVRA_GetAttribute(NUVRA_DEVICE device, const char *name, EntryInfo *info);
NUVRA_EXPORT int NUVRA_API NUVRA_SetAttribute(NUVRA_DEVICE device, const char *name, const EntryInfo *info);
NUVRA_EXPORT int NUVRA_API NUVRA_Rename(NUVRA_DEVICE device, const char *oldName, const char *newName);
NUVRA_EXPORT int NUVRA_API NUVRA_CreateDir(NUVRA_DEVICE device, const char *name);
NUVRA_EXPORT int NUVRA_API NUVRA_DeleteDir(NUVRA_DEVICE device, const char *name);
NUVRA_EXPORT int NUVRA_API NUVRA_ChangeDir(NUVRA_DEVICE device, const char *name);
NUVRA_EXPORT int NUVRA_API NUVRA_ListDir(NUVRA_DEVICE device, DirListing *records, uint32_t *count);
NUVRA_EXPORT int NUVRA_API NUVRA_ListDev(void *list, uint32_t *count);
NUVRA_EXPORT int NUVRA_API NUVRA_SetWindow(NUVRA_DEVICE device, uint32_t value);
NUVRA_EXPORT NUVRA_DEVICE NUVRA_API NUVRA_OpenDev(const char *name);
NUVRA_EXPORT int NUVRA_API NUVRA_CloseDev(NUVRA_DEVICE device);
NUVRA_EXPORT int NUVRA_API NUVRA_GetMeidaAttribute(NUVRA_DEVICE device, MediaAttributes *attributes);
NUVRA_EXPORT int NUVRA_API NUVRA_Format(const char *name, uint32_t templateSet);
NUVRA_EXPORT int NUVRA_API NUVRA_MediaFormat(const char *name);
NUVRA_EXPORT uint32_t NUVRA_API NUVRA_isFormatDone(void);
NUVRA_EXPORT uint32_t NUVRA_API NUVRA_SetOption(uint32_t set, uint32_t clear);
NUVRA_EXPORT int NUVRA_API NUVRA_SetTimeout(NUVRA_DEVICE device, uint32_t *timeout);

#ifdef __cplusplus
}
#endif

#endif /* NUVRA_H */
