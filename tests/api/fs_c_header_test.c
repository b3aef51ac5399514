/* A C program: nuvra_fs.h compiles as C, its records have the layouts C
   sees, and its calls link and answer from C. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "corvane_test.h"
#include "nuvra_fs.h"
#include "nuvra_result_text.h"

/* Exercises the C API from a C program without a test framework. Check counts every result and
   carries on after a failure, so one run reports them all. main first compares record layouts,
   then makes calls that must be refused, and last takes one simulated card from mount through
   create, write and stat to unmount. The exit status is 0 only when no check failed. */
static int failures = 0;
static int checks = 0;

static void Check(int ok, const char *what) {
    ++checks;
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    nuvra_entry entry;
    nuvra_volume_info info;
    /* Starts non-null, so the volume == NULL checks below prove that a failed mount stored NULL. */
    nuvra_volume *volume = (nuvra_volume *)1;
    nuvra_file *file = (nuvra_file *)1;
    size_t done = 7;

    Check(sizeof entry.name == NUVRA_NAME_BYTES && sizeof entry.alias == NUVRA_ALIAS_BYTES, "entry names");
    Check(offsetof(nuvra_entry, size) % 8 == 0 && offsetof(nuvra_entry, modified) % 8 == 0, "entry alignment");
    Check(sizeof info.label == NUVRA_LABEL_BYTES, "volume label");
    Check(strcmp(nuvra_result_text(NUVRA_E_IS_DIR), "is a directory") == 0, "IS_DIR text");
    Check(nuvra_result_text(NUVRA_E_NAME_TOO_LONG)[0] != 'u', "NAME_TOO_LONG text");
    Check(nuvra_mount(NULL, 0, &volume) == NUVRA_E_INVALID_ARG && volume == NULL, "mount of no card");
    Check(nuvra_mount("sim:no such card", 0, &volume) == CVN_E_NO_DEVICE && volume == NULL, "mount of a missing card");
    Check(nuvra_mount("sim:x", 0x80, &volume) == NUVRA_E_INVALID_ARG, "mount with a flag of no meaning");
    Check(nuvra_open(NULL, "/A.TXT", NUVRA_O_READ, &file) == NUVRA_E_INVALID_ARG && file == NULL,
          "open without a volume");
    Check(nuvra_read(NULL, NULL, 0, &done) == NUVRA_E_INVALID_ARG, "read without a file");
    Check(nuvra_unmount(NULL) == NUVRA_E_INVALID_ARG, "unmount of nothing");
    /* The refusals above came back as return values only, so the last result is still 0. */
    Check(NUVRA_GetError() == 0, "no last result is set");

    /* A card formatted by the library, through the API from C. */
    if (CVNT_CreateSimCard("fs_c_header", 32000) == CVN_OK && NUVRA_Format("sim:fs_c_header", 0)) {
        Check(nuvra_mount("sim:fs_c_header", 0, &volume) == NUVRA_OK, "mount");
        Check(nuvra_open(volume, "/Made from C.txt", NUVRA_O_WRITE | NUVRA_O_CREATE, &file) == NUVRA_OK, "create");
        Check(nuvra_write(file, "C", 1, &done) == NUVRA_OK && done == 1, "write");
        Check(nuvra_close(file) == NUVRA_OK, "close");
        /* The lookup ignores case, while the name keeps the case it was created with. The alias
           drops spaces, takes six letters in upper case (MADEFR) and adds ~1. */
        Check(nuvra_stat(volume, "/made FROM c.TXT", &entry) == NUVRA_OK && entry.size == 1 &&
                  strcmp(entry.name, "Made from C.txt") == 0 && strcmp(entry.alias, "MADEFR~1.TXT") == 0,
              "stat");
        Check(nuvra_statvfs(volume, &info) == NUVRA_OK && info.fat_type == 12, "statvfs");
        Check(nuvra_unmount(volume) == NUVRA_OK, "unmount");
    } else {
        /* Counts as a failure, so the run cannot pass with the card's part skipped. */
        Check(0, "a formatted simulated card");
    }
    printf("%d passed, %d failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}
