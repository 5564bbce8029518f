/*
 * Finds the USB stick disks in the kernel's device list and tells one stick from another by name
 * and the kernel's disk sequence number. stick_disks_read reads the list into a static buffer,
 * stick_disks_parse keeps each matching disk once, then each disk's diskseq is read from sysfs.
 * stick_disks_note and stick_disks_keep_present keep a noted set up to date against a fresh list,
 * both matching through stick_disk_same. stick_disk_wait_ready then waits on a disk's node until
 * it can be opened.
 */
#include "stick_disks.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../../common/base/open_file.h"
#include "../../common/base/scoped_handle.h"
#include "../../common/test_utility/work_with_files.h"

namespace {

enum {
    // The kernel's device list of a board: a line of about 100 bytes for
    // each disk and partition (the eMMC's, loop and RAM disks, sticks);
    // a board lists some 40. Lines past the buffer are not read.
    DEVICE_LIST_SIZE = 16384,
    LINE_SIZE = 512,
};

// Only leading decimal digits count, so the trailing newline ends the number; a failed open or
// read, an empty file or text not starting with a digit gives 0, which stick_disk_same treats as
// unknown.
uint64_t read_disk_sequence(const char* disk) {
    char path[64];
    snprintf(path, sizeof(path), "/sys/class/block/%s/diskseq", disk);
    scoped_fd fd(open_path(path, O_RDONLY | O_NONBLOCK));
    if (!fd) {
        return 0;
    }
    char text[32];
    const ssize_t n = read(fd.get(), text, sizeof(text) - 1);
    if (n <= 0) {
        return 0;
    }
    text[n] = '\0';
    uint64_t value = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    return value;
}

} // namespace

void stick_disks_parse(const char* text, int length, stick_disks* out) {
    out->count = 0;
    char line[LINE_SIZE];
    for (int at = 0; at < length;) {
        const char* end = static_cast<const char*>(memchr(text + at, '\n', length - at));
        const int stop = end != nullptr ? static_cast<int>(end - text) : length;
        // A line longer than 511 bytes is cut to fit, and at still moves past its newline.
        const int n = stop - at < LINE_SIZE ? stop - at : LINE_SIZE - 1;
        memcpy(line, text + at, static_cast<size_t>(n));
        line[n] = '\0';
        at = stop + 1;
        stick_disk disk;
        memset(&disk, 0, sizeof(disk));
        // Lines the rule does not take, and any disk past STICK_DISKS_MAX, are skipped; a name
        // already kept is not added a second time.
        if (!is_dev_find(line, disk.name, sizeof(disk.name)) || out->count >= STICK_DISKS_MAX) {
            continue;
        }
        int known = 0;
        for (int i = 0; i < out->count; ++i) {
            known = known || strcmp(out->disks[i].name, disk.name) == 0;
        }
        if (!known) {
            out->disks[out->count++] = disk;
        }
    }
}

int stick_disks_read(const char* path, stick_disks* out) {
    // Static, so the 16 KB stays off the stack; calls must not overlap.
    static char text[DEVICE_LIST_SIZE];
    out->count = 0;
    scoped_fd fd(open_path(path, O_RDONLY | O_NONBLOCK));
    if (!fd) {
        return 0;
    }
    int used = 0;
    for (;;) {
        const ssize_t n = read(fd.get(), text + used, sizeof(text) - static_cast<size_t>(used));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return 0;
        }
        // A full buffer ends the reading even when the list has more.
        if (n == 0 || used + n == static_cast<int>(sizeof(text))) {
            used += static_cast<int>(n);
            break;
        }
        used += static_cast<int>(n);
    }
    // A line cut by the buffer's end is left out.
    if (used == static_cast<int>(sizeof(text))) {
        // When the full buffer holds no newline at all, used drops to 0 and no disk is found.
        while (used > 0 && text[used - 1] != '\n') {
            --used;
        }
    }
    stick_disks_parse(text, used, out);
    for (int i = 0; i < out->count; ++i) {
        out->disks[i].sequence = read_disk_sequence(out->disks[i].name);
    }
    return 1;
}

int stick_disk_same(const stick_disk* a, const stick_disk* b) {
    return strcmp(a->name, b->name) == 0 &&
           (a->sequence == b->sequence || a->sequence == 0 || b->sequence == 0);
}

int stick_disks_find(const stick_disks* disks, const stick_disk* disk) {
    for (int i = 0; i < disks->count; ++i) {
        if (stick_disk_same(&disks->disks[i], disk)) {
            return i;
        }
    }
    return -1;
}

void stick_disks_note(stick_disks* noted, const stick_disk* disk) {
    if (stick_disks_find(noted, disk) < 0 && noted->count < STICK_DISKS_MAX) {
        noted->disks[noted->count++] = *disk;
    }
}

void stick_disks_keep_present(stick_disks* noted, const stick_disks* now) {
    int kept = 0;
    for (int i = 0; i < noted->count; ++i) {
        // Compacts in place and keeps the order: noted {sdb seq 0, sdc seq 5} against now {sdb seq
        // 12} leaves {sdb seq 12}.
        const int at = stick_disks_find(now, &noted->disks[i]);
        if (at >= 0) {
            noted->disks[kept] = noted->disks[i];
            if (noted->disks[kept].sequence == 0) {
                noted->disks[kept].sequence = now->disks[at].sequence;
            }
            ++kept;
        }
    }
    noted->count = kept;
}

int stick_disk_wait_ready(const char* node, int tries, useconds_t pause) {
    struct stat st;
    // A link or anything but a block node gives 0 before any open.
    if (lstat(node, &st) != 0 || !S_ISBLK(st.st_mode)) {
        return 0;
    }
    for (int attempt = 1;; ++attempt) {
        scoped_fd fd(open_path(node, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
        if (fd) {
            // What was opened is the block device looked at.
            return fstat(fd.get(), &st) == 0 && S_ISBLK(st.st_mode) ? 1 : 0;
        }
        // attempt starts at 1, so tries of 1 means one open and no pause; any error but ENXIO or
        // EINTR returns -1 at once.
        if ((errno != ENXIO && errno != EINTR) || attempt >= tries) {
            return -1;
        }
        usleep(pause);
    }
}
