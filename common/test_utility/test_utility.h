// File and folder helpers. Folder paths end in "/" and names are joined to
// them by plain concatenation. Results are 1 for success or a true answer.
//
// The folders these helpers remove and make may lie in a folder that others
// can write (the application suite's home): no removal follows a symbolic
// link, none reaches through a mount point, and no path that a join would cut
// is used at all.
#pragma once

#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "../base/open_file.h"

// Writes folder followed by name into out (cut to size - 1 characters) and
// returns the length of the whole join.
int get_full_file_name(const char* folder, const char* name, char* out, int size);

// 1 when the path can be opened for reading.
int is_file_existed(const char* path);

// Files that others name are opened by open_file.h's helpers.

// 1 when a regular file stands at path (looked at as open_if_regular looks,
// nothing opened). Otherwise 0; when something else stands there, a level-2
// line names what it is.
int is_regular_file_there(const char* path, int follow);

// Removes the file top + below, where below is a relative path ("var/main_ut"):
// the folders of below are entered from top through handles, never through
// a symbolic link, and the last name is removed on the handle of its folder
// (a symbolic link as a link, never followed). 1 when it was removed or is
// not there, also when a folder on the way is a link or no folder (a level-2
// line names it) or something other than a regular file or a link stands at
// the name (a level-2 line names it; it stays). 0 when the removal failed.
int delete_file_below(const char* top, const char* below);

// 1 when anything has that name. A symbolic link counts as itself: its
// target is never looked at, nor is any file opened.
int is_name_taken(const char* path);

// 1 when the path is absent or was removed.
int delete_test_file(const char* path);

// Removes the files directly in a folder and then the folder itself. Stops
// with 0 at the first sub-folder whose name does not begin with ".".
// An absent folder counts as removed. A symbolic link by the folder's name is
// removed as a link, and its target is untouched. A folder that is a mount
// point is not touched (0), and neither is an entry whose joined path would
// not fit 255 characters (0). The held folder (see below), given by its name,
// keeps the same rules (a mount point at its name, a joined path that would
// be cut: 0), is emptied through its handle, removed only while its name
// still stands for it (whatever else stands there is left), and let go.
int delete_test_folder(const char* folder);

// 1 when the folder exists or was created (mode 0700, last component only).
int create_test_folder(const char* path);

// Makes the folder anew: 1 only when this call created it, as a folder of
// this process's user with mode 0700 whatever the file-creation mask. Anything
// by that name already there makes it 0.
int create_fresh_folder(const char* folder);

// ---------------------------------------------------------------------------
// The held folder
//
// A folder that the process made inside a folder that others can write (the
// application suite's home), and then holds open. Whoever can write the
// parent can rename the folder away and put another in its place at any
// moment; the name is never trusted again after the folder was made. While it
// is held, every helper of this module and of the package, copy and work-list
// modules that is given a path of the held folder's name followed by a bare
// file name reaches that file through the handle (openat, never following a
// link), whatever the name stands for by then. Log lines still show the name.

// Sets aside whatever stands at the name of a folder (its path ends in "/")
// that this process is to make in a folder that others can write. A folder
// that hold_fresh_folder made there earlier (this user's, 0700, with its own
// mark in it: a file ".usb_tools_made" naming its device and inode) is
// emptied and removed through a handle, with a level-3 line; what cannot be
// removed of it is set aside as anything else. Anything else: a file, a
// link, a FIFO, a socket, a device node, a folder of anyone's, root's too
// (another user may have renamed any folder of the parent to that name, or a
// copy of a marked folder, which names another inode). It is renamed whole,
// through a handle of the parent, never followed, opened or emptied, to the
// first free name of the name followed by ".aside-1" to ".aside-8" beside it
// (nothing there is replaced), and a level-2 line says what was found and
// where it is now. When no such name is free or the rename fails, a level-1
// line says what stands there and that nothing of it was touched, and the
// result is 0. 1 when nothing stands at the name afterwards. Nothing is ever
// removed by its name here.
int set_aside_entry(const char* folder);

// Makes the folder (its path ends in "/") with mkdirat on a handle of its
// parent, opens it without following a link and checks through the handle
// that it is the folder just made: this process's user's, a folder, mode 0700
// whatever the file-creation mask, empty; then marks it as made here (see
// set_aside_entry). 1 when it is held from now on (an
// earlier one is let go first). Whatever stands at the name first, or is put
// there before the folder is made or in its place before it is opened, is set
// aside (set_aside_entry) and the folder made again, a few times at most; 0
// when something cannot be set aside.
int hold_fresh_folder(const char* folder);

// Lets the held folder go (nothing when none is held).
void release_held_folder();

// 1 when the name still stands for the held folder.
int is_held_folder_at_its_name();

// Sets the permission bits of a regular file, without a shell and without
// following a symbolic link: the change reaches exactly that file or nothing.
int change_file_mode(const char* path, int mode);
