/*
 * The card checker of NUVRA: reads a whole card, reports what is wrong with
 * its file system in the terms fsck.fat uses, and on request mends it.
 *
 * NUVRA_Check opens the card by name without mounting it, reads it
 * leniently (a damaged card is read, not refused: only a boot sector whose
 * parameter block leaves no usable volume cannot be checked), and walks it
 * the way fsck.fat does: the boot sector and the dirty bit, every FAT copy,
 * every chain, every directory from the root down, and last the clusters no
 * entry accounts for.  Each finding goes to the caller's report function as
 * it is found, with its kind, the path it concerns and its text.  The walk
 * mends what it finds in memory as it goes (a chain cut short changes what
 * later chains share), so the findings are those the repair would act on.
 *
 * With NUVRA_CHECK_REPAIR the mends are then written, in an order a power
 * cut cannot make worse: the directory entries that stop naming clusters
 * first, then every FAT copy (sectors that take clusters into use, then
 * those that change links, then those that only free), then new entries
 * (the folder of saved lost chains), and the boot sector's dirty bit last.
 * With NUVRA_CHECK_DRY_RUN as well, nothing is written and the findings and
 * the summary say what the repair would do.
 *
 * A card open in this process (NUVRA_OpenDev) or in another one is never
 * checked: the check takes the card's lock as an open does and answers
 * NUVRA_E_DEVICE_IN_USE.
 *
 * This header is C and C++.
 */
#ifndef NUVRA_CHECK_H
#define NUVRA_CHECK_H

#include <stdint.h>

#include "nuvra.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Flags of NUVRA_Check. */
/* Mend what the check finds, as fsck.fat -a does: every FAT copy becomes
   the intact one; chains are cut where they loop, run out of the volume,
   into a free or bad cluster or into another file's clusters (the later
   owner is cut); sizes are trimmed to their chains and chains to their
   sizes; lost chains are saved as FOUND.000/FILE0000.CHK, FILE0001.CHK, ...
   (or freed when the card has no room for them); orphaned long-name entries
   are freed; "." and ".." are set right; bad and duplicate 8.3 names are
   renamed FSCK0000.000, FSCK0001.000, ...; the dirty bit is cleared. */
#define NUVRA_CHECK_REPAIR  0x1u
/* Write nothing: with NUVRA_CHECK_REPAIR, report what the repair would do. */
#define NUVRA_CHECK_DRY_RUN 0x2u

/* The kinds of finding.  Each finding of a kind is counted in the summary. */
#define NUVRA_FINDING_BOOT_SECTOR \
    1u /* the boot record lacks what a mount needs beyond its
                                              parameter block (its 0x55 0xAA signature); reported,
                                              never mended */
#define NUVRA_FINDING_DIRTY \
    2u                              /* the dirty bit is set (the boot sector's flag, or on
                                              FAT16 the clean bit of FAT entry 1 is clear) */
#define NUVRA_FINDING_FAT_COPIES 3u /* the FAT copies differ (or none is intact) */
#define NUVRA_FINDING_PAST_VOLUME \
    4u                                    /* a FAT entry or a start cluster points out of the
                                              volume (or at a reserved value) */
#define NUVRA_FINDING_FREE_CLUSTER    5u  /* a chain runs into a free cluster */
#define NUVRA_FINDING_BAD_CLUSTER     6u  /* a chain runs into a cluster marked bad */
#define NUVRA_FINDING_LOOP            7u  /* a chain comes back to one of its own clusters */
#define NUVRA_FINDING_CROSS_LINK      8u  /* a chain reaches a cluster an earlier entry owns */
#define NUVRA_FINDING_SIZE_PAST_CHAIN 9u  /* a file's size reaches past its chain */
#define NUVRA_FINDING_CHAIN_PAST_SIZE 10u /* a file's chain is longer than its size needs */
#define NUVRA_FINDING_LOST \
    11u /* clusters in use that no entry names (one finding for
                                              all of them; the summary counts them) */
#define NUVRA_FINDING_DOT_ENTRY \
    12u                                    /* a subdirectory's "." or ".." is wrong or missing (not
                                              mended when another entry holds its slot and the
                                              directory has no free slot to move it to) */
#define NUVRA_FINDING_BAD_NAME         13u /* an 8.3 name holds bytes no name may hold */
#define NUVRA_FINDING_ORPHAN_LONG_NAME 14u /* long-name entries that stand before no entry */
#define NUVRA_FINDING_DUPLICATE_NAME   15u /* two entries of one directory share an 8.3 name */
#define NUVRA_FINDING_BAD_DIRECTORY \
    16u /* a directory entry with a size, or that names its own
                                              directory or the root */
#define NUVRA_FINDING_LONG_NAME \
    17u                         /* a long name whose entries do not fit together (wrong
                                              checksum, sequence numbers); reported, never mended,
                                              as fsck.fat leaves them */
#define NUVRA_FINDING_KINDS 18u /* one more than the last kind */

/* One finding, as the report function gets it; valid during the call only. */
typedef struct NuvraCheckFinding {
    uint32_t kind;    /* NUVRA_FINDING_BOOT_SECTOR ... NUVRA_FINDING_LONG_NAME */
    const char *path; /* the entry or directory it concerns, from the root ("/DIR/Long
                         name.txt", long names where there are any, "/" for the root);
                         "" for the volume as a whole */
    const char *text; /* what is wrong and what the repair does about it, in fsck.fat's
                         words: one or more lines separated by '\n', none at the end */
    uint32_t mended;  /* 1 when this run mends it (NUVRA_CHECK_REPAIR without
                         NUVRA_CHECK_DRY_RUN); the mends reach the card at the end of the
                         run, and NUVRA_Check's answer says whether they did */
} NuvraCheckFinding;

/* Called once per finding, in the order the walk finds them. */
typedef void(NUVRA_API *NuvraCheckReport)(const NuvraCheckFinding *finding, void *context);

/* What a check found and (with NUVRA_CHECK_REPAIR) changed.  The counts of
   files and clusters describe the card as the run leaves it (with
   NUVRA_CHECK_DRY_RUN or without NUVRA_CHECK_REPAIR: as the repair would
   leave it), the way fsck.fat's last line does. */
typedef struct NuvraCheckSummary {
    uint32_t findings[NUVRA_FINDING_KINDS]; /* findings by kind; [0] all of them */
    uint32_t mended;                        /* findings mended by this run */
    uint32_t files;                         /* files and directories, "." and ".." not counted */
    uint32_t clustersUsed;                  /* clusters not free (those marked bad too, as fsck.fat counts) */
    uint32_t clustersTotal;                 /* data clusters of the volume */
    uint32_t lostClusters;                  /* clusters in use that no entry named */
    uint32_t lostChains;                    /* the chains they formed */
    uint32_t sectorsWritten;                /* sectors this run wrote */
    uint32_t fatBits;                       /* 12 or 16; 0 when the volume could not be read */
} NuvraCheckSummary;

/* Checks (and with NUVRA_CHECK_REPAIR mends) the card of name: an image
   path, a block device, or "sim:NAME".  report may be null; context is
   passed to it unchanged; summary, when given, is filled whatever the
   answer (zeros where the check did not get to).  Answers a result code,
   and leaves it as the last result too: NUVRA_OK when the card was read
   whole (the findings say whether it is sound) and, with
   NUVRA_CHECK_REPAIR, every mend was written; otherwise
   NUVRA_E_DEVICE_IN_USE (the card is open here or in another process),
   NUVRA_E_BAD_FORMAT (no FAT12/FAT16 volume: no usable boot sector),
   NUVRA_E_INVALID_ARG (null name, unknown flags), NUVRA_E_BUSY,
   NUVRA_E_NO_MEMORY, NUVRA_E_NOT_READY, or the block library's code of a
   read or write that failed (CVN_E_WRITE_PROTECTED for a repair of a card
   that can only be read).  A write that fails ends the repair there: what
   was written before it leaves the card no worse than it was. */
NUVRA_EXPORT uint32_t NUVRA_API NUVRA_Check(const char *name, uint32_t flags, NuvraCheckReport report, void *context,
                                            NuvraCheckSummary *summary);

#ifdef __cplusplus
}
#endif

#endif /* NUVRA_CHECK_H */
