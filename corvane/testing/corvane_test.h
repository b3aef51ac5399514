/*
 * Corvane's test interface: simulated cards, fault injection and request
 * counters.  Not for applications: it is a library of its own (corvane_test),
 * linked into the tests, the benchmark and the fuzz harnesses, and never into
 * the shipped or installed block library, which has none of it.  In a
 * program that calls it, every device is opened through it from before main:
 * its faults answer in a device's place, its counters and log see every
 * request.
 *
 * Simulated cards live in memory and are opened through CVN_OpenDev by the
 * name "sim:NAME", which no image path can take.  Faults and counters are
 * keyed by the device name as passed to CVN_OpenDev (an image path or
 * "sim:NAME") and apply to every handle opened on that name; they can be
 * armed before or after the device is opened and count from the moment they
 * are armed.  Functions that take a card name answer CVN_E_NO_DEVICE for a
 * card that does not exist and CVN_E_INVALID_ARG for a null name.
 */
#ifndef CORVANE_TEST_H
#define CORVANE_TEST_H

#include "corvane.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Makes (or remakes, zero-filled) the simulated card "sim:NAME" with the given
   sector count (at least 1).  name is the part after "sim:": not empty, not
   itself starting with "sim:", at most 251 characters.  A card remade under
   the name is another card: devices open on the old one answer not ready.
   Memory is taken only for the parts of a card that are written. */
CVN_EXPORT uint32_t CVNT_CreateSimCard(const char *name, uint32_t sectorCount);
/* Removes a simulated card; a device still open on it then answers not ready. */
CVN_EXPORT uint32_t CVNT_DestroySimCard(const char *name);
/* Removes every simulated card and every armed fault and counter. */
CVN_EXPORT void CVNT_Reset(void);

/* Copies bytes in and out of a simulated card, and a whole card to or from an
   image file (so that fsck.fat and mtools can look at it).  A range that
   leaves the card gives CVN_E_OUT_OF_RANGE.  These work whatever the card's
   state (pulled, write-protected) and are not counted as requests.  Loading
   fills the card in place when it exists with the image's size in whole
   sectors, and else makes (or remakes) it with that size; an image that
   cannot be opened gives CVN_E_NO_DEVICE. */
CVN_EXPORT uint32_t CVNT_ReadSimCard(const char *name, uint64_t offset, void *buffer, uint64_t length);
CVN_EXPORT uint32_t CVNT_WriteSimCard(const char *name, uint64_t offset, const void *buffer, uint64_t length);
CVN_EXPORT uint32_t CVNT_SaveSimCard(const char *name, const char *imagePath);
CVN_EXPORT uint32_t CVNT_LoadSimCard(const char *name, const char *imagePath);

/* Pulls the card out of a simulated reader (a device that had found it in then
   answers not ready for good, as a reader whose card was removed) or puts it
   back (seen by devices opened afterwards, and by those that never found it
   in). */
CVN_EXPORT uint32_t CVNT_PullCard(const char *name);
CVN_EXPORT uint32_t CVNT_InsertCard(const char *name);

/* Makes a simulated card write-protected (1) or writable (0), at once for
   devices already open on it too. */
CVN_EXPORT uint32_t CVNT_SetReadOnly(const char *name, int readOnly);

/* Holds a simulated card's physical format at its start (1) until released (0),
   so that tests can see it running.  A pulled card or a closed device lets
   it go as well. */
CVN_EXPORT uint32_t CVNT_HoldFormat(const char *name, int hold);

/* Cuts the power of a simulated card: the next `writes` CVN_Write requests
   on it land whole, the one after them lands only its first tornSectors
   sectors (0: none of it), and from then on nothing reaches the medium,
   writes and erases alike, while every request still answers CVN_OK (a card
   without power tells nobody).  Reads go on reading what landed.  Clearing
   the cut powers the card up again with what landed on it. */
CVN_EXPORT uint32_t CVNT_ArmCut(const char *name, uint32_t writes, uint32_t tornSectors);
CVN_EXPORT uint32_t CVNT_ClearCut(const char *name);
/* 1 when an armed cut has happened, 0 when not (or no such card). */
CVN_EXPORT int CVNT_CutReached(const char *name);

/* Fault kinds. */
#define CVNT_FAULT_READ  1u /* CVN_Read */
#define CVNT_FAULT_WRITE 2u /* CVN_Write */
#define CVNT_FAULT_READY 3u /* CVN_TestMediaReady */

/* Arms a fault on the device name: the nth request of that kind from now on
   (n >= 1) fails with code, and with sticky set every one after it too.  For
   CVNT_FAULT_READY, the next n tests answer code (sticky ignored); that is
   not a lost medium, so a test after them can find the card ready.  A new
   fault of one kind replaces the one armed before.  A read or write failed
   by a fault never reaches the device and moves nothing (so code CVN_OK
   makes a write that is silently dropped); it is still counted and logged
   with the code.  CVN_E_INVALID_ARG for an unknown kind or n 0. */
CVN_EXPORT uint32_t CVNT_ArmFault(const char *name, uint32_t kind, uint32_t nth, uint32_t code, int sticky);
/* Disarms every fault of the device name. */
CVN_EXPORT uint32_t CVNT_ClearFaults(const char *name);
/* How many requests the armed faults of the name have failed so far. */
CVN_EXPORT uint32_t CVNT_FaultsHit(const char *name);

/* Counters of requests on a device name, counted since the last reset.  Every
   CVN_Read, CVN_Write and CVN_TestMediaReady on a valid handle counts, also
   one that failed; the sector counts are the sectors actually moved. */
typedef struct CvntCounters {
    uint32_t reads;      /* CVN_Read requests */
    uint32_t writes;     /* CVN_Write requests */
    uint32_t readyTests; /* CVN_TestMediaReady calls */
    uint64_t sectorsRead;
    uint64_t sectorsWritten;
} CvntCounters;

/* One request in the log. */
typedef struct CvntRequest {
    uint32_t kind; /* CVNT_FAULT_READ or CVNT_FAULT_WRITE */
    uint32_t firstSector;
    uint32_t count;  /* sectors asked for */
    uint32_t result; /* the code answered */
} CvntRequest;

CVN_EXPORT uint32_t CVNT_GetCounters(const char *name, CvntCounters *counters);
/* Copies up to capacity logged requests (oldest first) and gives the number
   logged since the last reset in *total (may be null).  The log keeps the
   last 65536. */
CVN_EXPORT uint32_t CVNT_GetRequests(const char *name, CvntRequest *requests, uint32_t capacity, uint32_t *total);
CVN_EXPORT uint32_t CVNT_ResetCounters(const char *name);

/* The window list address last kept by CVN_SetWindowList (null before). */
CVN_EXPORT uint32_t CVNT_GetWindowList(uint32_t handle, uint32_t **windowList);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_TEST_H */
