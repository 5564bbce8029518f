// The USB stick disks that the kernel's device list names, for the
// hot-plug service (hot_plug.h).
#pragma once

#include <stdint.h>
#include <unistd.h>

// The stick disks of a device list: each disk that the start-up search's
// rule takes (" sd" and a drive letter a to g), once, with the kernel's
// sequence number of the disk (0 where the kernel has none or it cannot be
// read), which tells a stick plugged in again under the same name.
enum { STICK_DISKS_MAX = 7, STICK_NAME_SIZE = 8 };
struct stick_disk {
    char name[STICK_NAME_SIZE]; // "sdb"
    uint64_t sequence;
};
struct stick_disks {
    int count;
    stick_disk disks[STICK_DISKS_MAX];
};

// The stick disks named in the text of a device list (sequence 0).
void stick_disks_parse(const char* text, int length, stick_disks* out);

// Reads the device list at path in one go, and each disk's sequence number
// from "/sys/class/block/<disk>/diskseq" (0 when it cannot be read). The
// kernel lists a disk it is adding once its class entry and attributes
// are there, and "/sys/block/<disk>" only after that. 0 when the list
// cannot be read.
int stick_disks_read(const char* path, stick_disks* out);

// 1 when a and b are one stick: the same name, and the same sequence or a
// sequence unknown (0) on either side. An unread sequence never makes a
// stick new: only two known sequences that differ do.
int stick_disk_same(const stick_disk* a, const stick_disk* b);

// The index in disks of the stick that disk is (stick_disk_same), or -1.
int stick_disks_find(const stick_disks* disks, const stick_disk* disk);

// Adds disk to noted unless it is there, or noted is full.
void stick_disks_note(stick_disks* noted, const stick_disk* disk);

// Keeps in noted only the sticks still in now, each with now's sequence
// where noted's was unknown.
void stick_disks_keep_present(stick_disks* noted, const stick_disks* now);

// Waits until the kernel has read the partitions of the disk whose node is
// node ("/dev/sdc"): the kernel lists a disk before it reads them, and an
// open of the disk waits for that reading (or makes it). While the kernel
// has not yet made the disk openable (ENXIO), tried again up to tries
// times, pause apart. 1 when it was opened (and closed again); 0 when node
// is no block device (or not there: nothing to wait for); -1 when it could
// not be opened, errno saying why.
int stick_disk_wait_ready(const char* node, int tries, useconds_t pause);
