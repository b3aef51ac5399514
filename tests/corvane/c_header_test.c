/* A C program: the block library's headers compile as C, and a simulated
   card answers from C with the device list's record as C lays it out. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "corvane.h"
#include "corvane_test.h"

/* Takes one simulated card of 16 sectors through creation, opening, a write, a read, the counters
   and the device list. Check counts a failure and goes on, so one does not hide the next, and the
   exit code is 1 if any check failed. */
static int checks = 0;
static int failures = 0;

static void Check(int ok, const char *what) {
    ++checks;
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    CvnDeviceEntry list[64];
    unsigned char sector[CVN_SECTOR_SIZE];
    uint32_t handle = 0;
    uint32_t count = 64;
    uint32_t i = 0;
    int listed = 0;
    uint16_t done = 0;
    CvntCounters counters;

    /* sectorCount starts at 256, flags at 260 and the record ends at 264, so list steps by 264
       bytes per device. */
    Check(sizeof(CvnDeviceEntry) == 264 && offsetof(CvnDeviceEntry, sectorCount) == 256 &&
              offsetof(CvnDeviceEntry, flags) == 260,
          "CvnDeviceEntry layout");
    Check(CVNT_CreateSimCard("c", 16) == CVN_OK, "card made");
    Check(CVN_OpenDev("sim:c", &handle) == CVN_OK && handle != 0, "card opened");
    memset(sector, 0xAB, sizeof sector);
    Check(CVN_Write(handle, sector, 15, 1, &done) == CVN_OK && done == 1, "sector written");
    /* Zeroed between the write and the read, so the 0xAB checked below must come from the card. */
    memset(sector, 0, sizeof sector);
    Check(CVN_Read(handle, sector, 15, 1, NULL) == CVN_OK && sector[511] == 0xAB, "sector read");
    Check(CVNT_GetCounters("sim:c", &counters) == CVN_OK && counters.reads == 1 && counters.sectorsWritten == 1,
          "counters");
    Check(CVN_ListDevice(list, &count) == CVN_OK, "device list");
    /* count went in as the room in list, 64, and is now the number of entries to search. */
    for (i = 0; i < count; ++i) {
        if (strcmp(list[i].name, "sim:c") == 0 && list[i].sectorCount == 16 && list[i].flags == CVN_DEVICE_SIMULATED) {
            listed = 1;
        }
    }
    Check(listed, "card listed");
    Check(CVN_CloseDev(handle) == CVN_OK, "card closed");
    CVNT_Reset();
    printf("%d passed, %d failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}
