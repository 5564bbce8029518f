// The USB stick disks that the kernel's device list names, for the
// hot-plug service (hot_plug.h).
#pragma once

#include <stdint.h>

// The stick disks of a device list: each disk that the start-up search's
// rule takes (" sd" and a drive letter a to g), once, with the kernel's
// sequence number of the disk (0 where the kernel has none), which tells a
// stick plugged in again under the same name.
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
// from "/sys/block/<disk>/diskseq". 0 when the list cannot be read.
int stick_disks_read(const char* path, stick_disks* out);
