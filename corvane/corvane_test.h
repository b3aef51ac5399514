/*
 * Corvane's test interface: simulated cards, fault injection and request
 * counters.  Not for applications.
 *
 * Simulated cards live in memory and are opened through CVN_OpenDev by the
 * name "sim:NAME", which no image path can take.  Faults and counters are
 * keyed by the device name as passed to CVN_OpenDev (an image path or
 * "sim:NAME"); they can be armed before or after the device is opened and
 * count from the moment they are armed.
 */
#ifndef CORVANE_TEST_H
#define CORVANE_TEST_H

#include "corvane.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Makes (or remakes, zero-filled) the simulated card "sim:NAME" with the given
   sector count.  name is the part after "sim:". */
CVN_EXPORT uint32_t CVNT_CreateSimCard(const char *name, uint32_t sectorCount);
/* Removes a simulated card; a device still open on it then answers not ready. */
CVN_EXPORT uint32_t CVNT_DestroySimCard(const char *name);
/* Removes every simulated card and every armed fault and counter. */
CVN_EXPORT void CVNT_Reset(void);

/* Copies bytes in and out of a simulated card, and a whole card to or from an
   image file (so that fsck.fat and mtools can look at it). */
CVN_EXPORT uint32_t CVNT_ReadSimCard(const char *name, uint64_t offset, void *buffer, uint64_t length);
CVN_EXPORT uint32_t CVNT_WriteSimCard(const char *name, uint64_t offset, const void *buffer, uint64_t length);
CVN_EXPORT uint32_t CVNT_SaveSimCard(const char *name, const char *imagePath);
CVN_EXPORT uint32_t CVNT_LoadSimCard(const char *name, const char *imagePath);

/* Pulls the card out of a simulated reader (the device then answers not ready
   for good, as a reader whose card was removed) or puts one back (only a device
   opened afterwards sees it). */
CVN_EXPORT uint32_t CVNT_PullCard(const char *name);
CVN_EXPORT uint32_t CVNT_InsertCard(const char *name);

/* Makes a simulated card write-protected (1) or writable (0). */
CVN_EXPORT uint32_t CVNT_SetReadOnly(const char *name, int readOnly);

/* Holds a simulated card's physical format at its start (1) until released (0),
   so that tests can see it running. */
CVN_EXPORT uint32_t CVNT_HoldFormat(const char *name, int hold);

/* Fault kinds. */
#define CVNT_FAULT_READ  1u /* CVN_Read */
#define CVNT_FAULT_WRITE 2u /* CVN_Write */
#define CVNT_FAULT_READY 3u /* CVN_TestMediaReady */

/* Arms a fault on the device name: the nth request of that kind from now on
   (n >= 1) fails with code, and with sticky set every one after it too.  For
   CVNT_FAULT_READY, the next n tests answer code (sticky ignored).  A new
   fault of one kind replaces the one armed before. */
CVN_EXPORT uint32_t CVNT_ArmFault(const char *name, uint32_t kind, uint32_t nth, uint32_t code, int sticky);
/* Disarms every fault of the device name. */
CVN_EXPORT uint32_t CVNT_ClearFaults(const char *name);
/* How many requests the armed faults of the name have failed so far. */
CVN_EXPORT uint32_t CVNT_FaultsHit(const char *name);

/* Counters of requests on a device name, counted since the last reset. */
typedef struct CvntCounters {
    uint32_t reads;          /* CVN_Read requests */
    uint32_t writes;         /* CVN_Write requests */
    uint32_t readyTests;     /* CVN_TestMediaReady calls */
    uint64_t sectorsRead;
    uint64_t sectorsWritten;
} CvntCounters;

/* One request in the log. */
typedef struct CvntRequest {
    uint32_t kind;        /* CVNT_FAULT_READ or CVNT_FAULT_WRITE */
    uint32_t firstSector;
    uint32_t count;       /* sectors asked for */
    uint32_t result;      /* the code answered */
} CvntRequest;

CVN_EXPORT uint32_t CVNT_GetCounters(const char *name, CvntCounters *counters);
/* Copies up to capacity logged requests (oldest first) and gives the number
   logged since the last reset in *total.  The log keeps the last 65536. */
CVN_EXPORT uint32_t CVNT_GetRequests(const char *name, CvntRequest *requests, uint32_t capacity,
                                     uint32_t *total);
CVN_EXPORT uint32_t CVNT_ResetCounters(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_TEST_H */
