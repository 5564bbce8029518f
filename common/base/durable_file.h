// Writing files that must never be left half-written: one loop that writes
// everything, and one durable replacement of a file through a temporary
// beside it. The receipt on the stick, the ledger, ut_pack's outputs and
// every other writer use these; each caller words its own failure.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// Writes all of data to fd, going on after an interruption (EINTR) and after
// a short write; with at >= 0 at that offset of the file (its position stays
// where it was). *done (may be null) gets the number of bytes written. 1, or
// 0 with errno set (ENOSPC for a write that takes nothing).
int write_all(int fd, const void* data, size_t length, off_t at = -1, size_t* done = nullptr);

// The steps of a durable replacement; the one that failed is returned.
enum {
    DURABLE_DONE = 0,
    DURABLE_REMOVE,     // a stale temporary could not be removed
    DURABLE_CREATE,     // the temporary could not be created
    DURABLE_WRITE,      // writing it failed
    DURABLE_SYNC,       // it could not be flushed to its medium
    DURABLE_RENAME,     // it could not be renamed over the file
    DURABLE_SYNC_AFTER, // the renamed file or its folder could not be synced
};

// Writes into an open file; 1 when everything was written, else 0 with errno
// set.
typedef int (*durable_fill)(int fd, void* context);

// Replaces the file at path with one written whole: whatever stands under
// temp (a temporary left by a power cut or a pulled stick, a link planted
// there) is removed, never opened; temp is created exclusively, without
// following a link, with mode; fill writes it; it is synced, renamed over
// path (a link under that name is replaced, not followed), synced again
// under its new name and its folder synced: on vfat a file's size and first
// cluster live in its folder entry, and the rename makes a new entry. temp
// and path must be in folder. DURABLE_DONE, or the step that failed with
// errno set; after a failure before the rename, temp is gone.
int replace_durably(const char* path, const char* temp, const char* folder, mode_t mode,
                    durable_fill fill, void* context);

// The same for text in memory.
int replace_durably_with(const char* path, const char* temp, const char* folder, mode_t mode,
                         const char* text, size_t length);

// The last steps alone, for a temporary written already: syncs temp, renames
// it over path and syncs it again and its folder. DURABLE_DONE, or the step
// that failed with errno set.
int rename_durably(const char* temp, const char* path);
