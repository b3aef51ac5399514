/*
 * nuvra_result_text(code): the English text of a result code of NUVRA or of
 * its block library, corvane (every code NUVRA_GetError and the calls of
 * nuvra_fs.h can answer).  Header
 * only, so that it adds nothing to either library's exports.
 *
 *     if (!NUVRA_Delete(card, "OLD.TXT"))
 *         fprintf(stderr, "delete: %s\n", nuvra_result_text(NUVRA_GetError()));
 *
 * The texts are short sentences without a final full stop.  A code neither
 * library knows gives "unknown result code".  This header is C and C++.
 */
#ifndef NUVRA_RESULT_TEXT_H
#define NUVRA_RESULT_TEXT_H

#include <stdint.h>

#include "corvane.h"
#include "nuvra.h"
#include "nuvra_fs.h"

#ifdef __cplusplus
extern "C" {
#endif

static inline const char *nuvra_result_text(uint32_t code) {
    switch (code) {
    /* NUVRA's codes; corvane answers NUVRA_OK, NUVRA_E_NOT_READY and
       NUVRA_E_FORMAT_ENDED under the same values. */
    case NUVRA_OK: return "success";
    case NUVRA_E_DISK_FULL: return "no free cluster is left on the card";
    case NUVRA_E_DIR_CHAIN: return "a directory's cluster chain is broken";
    case NUVRA_E_BAD_FORMAT: return "the card is not in a supported format, or a cluster chain on it is broken";
    case NUVRA_E_NOT_READY: return "no card is in the reader, or it is not ready";
    case NUVRA_E_DIR_FULL: return "the directory has no room for another entry";
    case NUVRA_E_DIR_READONLY: return "the directory is read-only";
    case NUVRA_E_DIR_NOT_EMPTY: return "the directory is not empty";
    case NUVRA_E_NOT_DIR: return "not a directory";
    case NUVRA_E_DIR_IN_USE: return "the directory is in use";
    case NUVRA_E_IS_DIR: return "is a directory";
    case NUVRA_E_NOT_FOUND: return "no file of that name";
    case NUVRA_E_WRITE_LOCKED: return "the file is already open for writing";
    case NUVRA_E_FILE_READONLY: return "the file is read-only";
    case NUVRA_E_ACCESS: return "the file was not opened for this kind of access";
    case NUVRA_E_FILE_IN_USE: return "the file is open";
    case NUVRA_E_BAD_FILE_HANDLE: return "not an open file of this device handle";
    case NUVRA_E_EXISTS: return "an entry of that name already exists";
    case NUVRA_E_LONG_NAME_EXISTS: return "an entry with that long name already exists";
    case NUVRA_E_TOO_MANY: return "a table is full (handles, open files, or the caller's records)";
    case NUVRA_E_INVALID_ARG: return "an argument is missing or not valid";
    case NUVRA_E_NAME_TOO_LONG: return "a name is longer than 255 UTF-16 units";
    case NUVRA_E_BAD_HANDLE: return "not an open device handle";
    case NUVRA_E_DEVICE_IN_USE: return "the device is in use";
    case NUVRA_E_INTERNAL: return "internal error: an object the operation needs is missing";
    case NUVRA_E_NO_MEMORY: return "out of memory";
    case NUVRA_E_BUSY: return "busy: another call holds the device; nothing was done";
    case NUVRA_I_NO_PARTITION_TABLE: return "sector 0 is a boot sector, without a partition table";
    case NUVRA_E_FORMAT_ENDED: return "a physical format has just ended";
    /* corvane's own codes, passed through by NUVRA unchanged. */
    case CVN_E_NO_DEVICE: return "no device of that name";
    case CVN_E_WRITE_PROTECTED: return "the card is write-protected";
    case CVN_E_IO: return "input/output error";
    case CVN_E_OUT_OF_RANGE: return "a request reaches past the card's last sector";
    case CVN_E_BAD_HANDLE: return "not an open block device";
    case CVN_E_INVALID_ARG: return "a required argument of the block library is missing";
    case CVN_E_TOO_MANY: return "too many open block devices, or the device list is full";
    case CVN_E_FORMAT_RUNNING: return "a physical format is running on the card";
    case CVN_E_NO_MEMORY: return "the block library is out of memory or threads";
    case CVN_E_MEDIUM_CHANGED: return "the card was changed";
    default: return "unknown result code";
    }
}

#ifdef __cplusplus
}
#endif

#endif /* NUVRA_RESULT_TEXT_H */
