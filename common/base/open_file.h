// Opening files that others name, and the held folder's handle.
//
// A file that another user or a stick can put at a name is looked at before
// it is opened: only a regular file is ever opened. Opening is itself the
// harm of a device node (a watchdog starts, a serial port loses its input,
// a terminal becomes the daemon's controlling terminal), so a device node, a
// FIFO, a socket or a folder at the name is never opened, and no open of
// this module makes a terminal its process's controlling terminal.
//
// The held folder is a folder that the process made in a folder that others
// can write, and holds open (test_utility.h makes it and lets it go). While
// it is held, a path of its name followed by a bare file name is reached
// through the handle (openat, never following a link), whatever the name
// stands for by then.
#pragma once

#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

// What stands at a name, in words for a log line: "regular file", "folder",
// "symbolic link", "character device", "block device", "FIFO", "socket".
const char* file_type_name(mode_t mode);

// Opens the regular file at path: its type is looked at first (lstat, or
// stat when follow is 1), and only a regular file is opened, without
// blocking, never as a controlling terminal, never through a symbolic link
// at the last component when follow is 0, and then checked to be the very
// file looked at. A path of the held folder is looked at and opened through
// its handle, never through a link. With O_CREAT in flags a missing file is
// made (exclusively, with mode). A descriptor, or -1: *found (when not null)
// then holds the mode of what stands at the name, 0 when nothing does.
int open_if_regular(const char* path, int flags, int follow, mode_t* found = nullptr,
                    int mode = 0666);

// open(2) (O_NOCTTY and O_CLOEXEC added) of a path; one inside the held
// folder is opened through the handle and never through a link.
int open_path(const char* path, int flags, int mode = 0);

// fopen for the modes "r", "rb", "rb+", "ab", "ab+", "wb", the same way.
FILE* fopen_path(const char* path, const char* mode);

// The same, without a buffer of the stream's own (see open_unbuffered).
FILE* fopen_path_unbuffered(const char* path, const char* mode);

// Takes fd (closed on exec) as the held folder's handle and name (its path,
// ending in "/"), letting an earlier one go.
void held_folder_set(int fd, const char* name);

// Closes the held folder's handle (nothing when none is held).
void held_folder_clear();

// The handle of the held folder, or -1.
int held_folder_fd();

// The held folder's name ("/home/velmarok/ut_temp/"), or "".
const char* held_folder_name();

// The bare name inside the held folder for a path of its name followed by a
// bare file name; nullptr for any other path, or when nothing is held.
const char* name_in_held_folder(const char* path);

// A path by which another process of this user reaches name inside the held
// folder through this process's handle, whatever the folder's name stands for:
// "/proc/<pid>/fd/<fd>/<name>". The length of the whole path (as snprintf), or
// -1 when nothing is held.
int held_folder_path(const char* name, char* out, int size);

// statvfs of a folder; the held folder's (its name) through its handle.
int statvfs_folder(const char* folder, struct statvfs* out);
