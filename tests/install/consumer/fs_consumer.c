/* A user's program on the file-system API: mounts the card image named by
   its argument, makes a directory and a file with long names, lists the
   directory, and prints the text of a failure's code. */
#include <stdio.h>
#include <string.h>

#include "nuvra_fs.h"
#include "nuvra_result_text.h"

static int Fail(const char *what, uint32_t code) {
    fprintf(stderr, "fs_consumer: %s: %s (0x%08X)\n", what, nuvra_result_text(code), (unsigned)code);
    return 1;
}

int main(int argc, char **argv) {
    static const char text[] = "written by the consumer\n";
    const char *path = "/Photos of 2026/Notes from the consumer.txt";
    nuvra_volume *volume = NULL;
    nuvra_file *file = NULL;
    nuvra_dir *dir = NULL;
    nuvra_entry entry;
    size_t done = 0;
    int found = 0;
    uint32_t r;

    if (argc != 2) {
        fprintf(stderr, "usage: fs_consumer IMAGE\n");
        return 2;
    }
    if ((r = nuvra_mount(argv[1], 0, &volume)) != NUVRA_OK) return Fail("mount", r);
    if ((r = nuvra_mkdir(volume, "/Photos of 2026")) != NUVRA_OK) return Fail("mkdir", r);
    r = nuvra_open(volume, path, NUVRA_O_WRITE | NUVRA_O_CREATE | NUVRA_O_EXCLUSIVE, &file);
    if (r != NUVRA_OK) return Fail("open", r);
    if ((r = nuvra_write(file, text, strlen(text), &done)) != NUVRA_OK || done != strlen(text)) return Fail("write", r);
    if ((r = nuvra_close(file)) != NUVRA_OK) return Fail("close", r);
    if ((r = nuvra_opendir(volume, "/Photos of 2026", &dir)) != NUVRA_OK) return Fail("opendir", r);
    while ((r = nuvra_readdir(dir, &entry, &found)) == NUVRA_OK && found)
        printf("%s %s %u\n", entry.name, entry.alias, (unsigned)entry.size);
    if (r != NUVRA_OK) return Fail("readdir", r);
    if ((r = nuvra_closedir(dir)) != NUVRA_OK) return Fail("closedir", r);
    printf("/missing.txt: %s\n", nuvra_result_text(nuvra_stat(volume, "/missing.txt", &entry)));
    if ((r = nuvra_unmount(volume)) != NUVRA_OK) return Fail("unmount", r);
    return 0;
}
