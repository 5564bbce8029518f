/*
 * Writes files so that no reader ever finds one half-written. write_all loops over write or pwrite
 * until every byte is taken. replace_durably empties the temporary's name, creates it exclusively,
 * has the caller's fill write it and syncs it, then rename_and_sync puts it over the target and
 * syncs both the file and its folder. replace_durably_with wraps text in memory as a fill, and
 * rename_durably runs only the closing steps. Each failure returns its DURABLE_* step, with errno
 * kept across the cleanup calls.
 */
#include "durable_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "path_parts.h"
#include "scoped_handle.h"

namespace {

struct text_in_memory {
    const char* text;
    size_t length;
};

// The fill for replace_durably_with: it writes the whole text at the file's current position, and
// its 1 or 0 decides whether DURABLE_WRITE is returned.
int write_text(int fd, void* context) {
    const text_in_memory* t = static_cast<const text_in_memory*>(context);
    return write_all(fd, t->text, t->length);
}

// The folder that holds path: up to its last "/", or "." when there is none
// (or it does not fit).
void folder_of(const char* path, char* out, size_t size) {
    // n is the index just after the last "/", so "a/b/c" gives n = 4 and out "a/b/". A bare "c"
    // gives n = 0 and "."; n >= size would leave no room for the terminator.
    const size_t n = path_split(path).last;
    if (n == 0 || n >= size) {
        snprintf(out, size, ".");
        return;
    }
    memcpy(out, path, n);
    out[n] = '\0';
}

// Renames the synced temporary open as fd over path, then syncs the file
// under its new name and the folder.
int rename_and_sync(int fd, const char* temp, const char* path, const char* folder) {
    // errno is saved across the unlink, so the caller sees why the rename failed and not what the
    // cleanup did.
    if (rename(temp, path) != 0) {
        const int saved = errno;
        unlink(temp);
        errno = saved;
        return DURABLE_RENAME;
    }
    // The folder is opened only after the rename, because the new entry made by the rename is what
    // must reach the medium. fd still refers to the same file under its new name.
    scoped_fd dir(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened is also reported as DURABLE_SYNC_AFTER, with errno from the
    // open.
    if (fsync(fd) != 0 || !dir || fsync(dir.get()) != 0) {
        return DURABLE_SYNC_AFTER;
    }
    return DURABLE_DONE;
}

} // namespace

// A short write advances written and the loop asks for the rest. For example, with length 10 and a
// first write of 4, the next call writes 6 bytes from at + 4. pwrite leaves the file position
// alone, while write moves it.
int write_all(int fd, const void* data, size_t length, off_t at, size_t* done) {
    const char* bytes = static_cast<const char*>(data);
    size_t written = 0;
    int whole = 1;
    while (written < length) {
        const size_t left = length - written;
        const ssize_t n = at >= 0
                              ? pwrite(fd, bytes + written, left, at + static_cast<off_t>(written))
                              : write(fd, bytes + written, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that takes nothing would make the loop spin forever, so it ends the loop as
            // a failure.
            if (n == 0) {
                errno = ENOSPC;
            }
            whole = 0;
            break;
        }
        written += static_cast<size_t>(n);
    }
    // done gets the bytes written so far on failure as well, so a caller can tell how much of the
    // file holds new data.
    if (done != nullptr) {
        *done = written;
    }
    return whole;
}

int replace_durably(const char* path, const char* temp, const char* folder, mode_t mode,
                    durable_fill fill, void* context) {
    // ENOENT only means that no stale temporary was there, which is the usual case.
    if (unlink(temp) != 0 && errno != ENOENT) {
        return DURABLE_REMOVE;
    }
    // If something appears at temp between the unlink and this open, O_EXCL and O_NOFOLLOW make
    // the create fail instead of writing through it.
    scoped_fd fd(open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        return DURABLE_CREATE;
    }
    int step = DURABLE_DONE;
    if (!fill(fd.get(), context)) {
        step = DURABLE_WRITE;
    } else if (fsync(fd.get()) != 0) {
        step = DURABLE_SYNC;
    }
    // errno is saved before the close and the unlink, so the error of fill or fsync is the one
    // reported.
    if (step != DURABLE_DONE) {
        const int saved = errno;
        fd.close();
        unlink(temp);
        errno = saved;
        return step;
    }
    // The descriptor stays open through the rename, so the file's second sync goes through it and
    // not through a name lookup.
    step = rename_and_sync(fd.get(), temp, path, folder);
    const int saved = errno;
    // A failed close after every step succeeded still counts against the final step. Otherwise the
    // errno of the earlier step is put back.
    if (fd.close() != 0 && step == DURABLE_DONE) {
        return DURABLE_SYNC_AFTER;
    }
    errno = saved;
    return step;
}

int replace_durably_with(const char* path, const char* temp, const char* folder, mode_t mode,
                         const char* text, size_t length) {
    // t lives on this stack frame, which is enough because fill runs only inside the call.
    text_in_memory t = {text, length};
    return replace_durably(path, temp, folder, mode, write_text, &t);
}

int rename_durably(const char* temp, const char* path) {
    // fsync on a read-only descriptor still flushes the file's data. Failing to open the temporary
    // is reported as a sync failure, since nothing else has been tried yet.
    scoped_fd fd(open(temp, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return DURABLE_SYNC;
    }
    if (fsync(fd.get()) != 0) {
        return DURABLE_SYNC;
    }
    char folder[PATH_MAX];
    folder_of(path, folder, sizeof(folder));
    return rename_and_sync(fd.get(), temp, path, folder);
}
