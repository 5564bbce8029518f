/*
 * Tracks up to four temporary files or folders so they are removed if the process is ended by a
 * signal, and moves finished temporaries over their targets. Callers create a temporary with
 * temp_file_beside or temp_folder, which arms a slot in g_temporaries, then either move it into
 * place, which disarms the slot and keeps the file, or remove it. The handler installed by
 * catch_ending_signals reads only those global slots and uses system calls only. signals_held
 * blocks the ending signals while a temporary exists on disk but is not yet armed.
 */
#include "temporaries.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/base/durable_file.h"
#include "common/base/scoped_handle.h"
#include "common/test_utility/work_with_files.h"
#include "files.h"
#include "messages.h"

// The signal handler only unlinks and removes folders through system calls,
// which may run in a signal handler.

namespace {

enum { TEMPORARIES = 4 };

// One slot. The handler treats it as live only while armed is nonzero.
struct temporary {
    volatile sig_atomic_t armed;
    int kind;
    char path[PATH_MAX];
};

// Fixed static storage, so the handler needs no allocation and finds every slot.
temporary g_temporaries[TEMPORARIES];

const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// Removes the entries of a folder (path without a trailing "/" or with it)
// with system calls only.
void remove_folder_entries(const char* folder) {
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return;
    }
    alignas(8) char buffer[4096];
    // Each pass reads the folder from its start; a pass that finds nothing
    // to remove (or removes nothing) ends the work.
    for (int removed = 1; removed > 0;) {
        removed = 0;
        // The C library's thin wrapper of the system call (glibc and the
        // WebAssembly build's C library alike).
        long got =
            getdents64(fd, static_cast<struct dirent*>(static_cast<void*>(buffer)), sizeof(buffer));
        if (got <= 0) {
            break;
        }
        for (long at = 0; at < got;) {
            // struct linux_dirent64: inode (8), offset (8), record length (2),
            // type (1), name.
            unsigned short length;
            // memcpy reads the two-byte record length without needing the buffer offset to be
            // aligned.
            memcpy(&length, buffer + at + 16, sizeof(length));
            const char* name = buffer + at + 19;
            if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
                // A plain unlink fails on a folder, so a failed first call is retried as rmdir. A
                // folder that still has entries is not removed here.
                if (unlinkat(fd, name, 0) == 0 || unlinkat(fd, name, AT_REMOVEDIR) == 0) {
                    ++removed;
                }
            }
            at += length;
        }
        // Rewinding lets the next pass see entries that were beyond this buffer, or that could not
        // be removed before their contents were gone.
        lseek(fd, 0, SEEK_SET);
    }
    close(fd);
}

void remove_temporary_now(const temporary* t) {
    if (t->kind == TEMP_FILE) {
        unlink(t->path);
        return;
    }
    remove_folder_entries(t->path);
    // Any kind other than TEMP_FILE and TEMP_FOLDER has its contents emptied but the folder itself
    // kept.
    if (t->kind == TEMP_FOLDER) {
        rmdir(t->path);
    }
}

void on_ending_signal(int signal_number) {
    for (temporary& t : g_temporaries) {
        if (t.armed) {
            remove_temporary_now(&t);
            t.armed = 0;
        }
    }
    ::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

} // namespace

signals_held::signals_held() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kEndingSignals) {
        sigaddset(&set, s);
    }
    // The previous mask is saved in old so the destructor restores exactly what was there.
    sigprocmask(SIG_BLOCK, &set, &old);
}

signals_held::~signals_held() {
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void catch_ending_signals() {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = on_ending_signal;
    // Every ending signal is blocked while the handler runs, so a second signal cannot run the
    // cleanup again halfway through.
    sigemptyset(&action.sa_mask);
    for (int s : kEndingSignals) {
        sigaddset(&action.sa_mask, s);
    }
    for (int s : kEndingSignals) {
        sigaction(s, &action, nullptr);
    }
}

int hold_temporary(int kind, const char* path) {
    for (int i = 0; i < TEMPORARIES; ++i) {
        temporary& t = g_temporaries[i];
        if (!t.armed) {
            // kind and path are filled in before armed is set, so the handler never sees an armed
            // slot holding a partly written path.
            t.kind = kind;
            snprintf(t.path, sizeof(t.path), "%s", path);
            t.armed = 1;
            return i;
        }
    }
    // All four slots are in use.
    return -1;
}

void let_go(int slot) {
    if (slot >= 0) {
        g_temporaries[slot].armed = 0;
    }
}

void remove_temporary(int slot) {
    if (slot >= 0 && g_temporaries[slot].armed) {
        remove_temporary_now(&g_temporaries[slot]);
        g_temporaries[slot].armed = 0;
    }
}

int temp_file_beside(const char* target, char* out, int size) {
    char folder[PATH_MAX];
    char base[PATH_MAX];
    parent_folder(target, folder, sizeof(folder));
    base_name(target, base, sizeof(base));
    // snprintf returns the untruncated length. For example, target "/a/b.txt" gives
    // "/a/.b.txt.ut_pack-XXXXXX", and a length of size or more means the name was cut. The file
    // sits in the target's folder so a later rename stays on one file system.
    if (snprintf(out, static_cast<size_t>(size), "%s/.%s.ut_pack-XXXXXX", folder, base) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Signals stay blocked from mkstemp until the slot is armed. fd is destroyed before held, so
    // the descriptor is closed before signals are let through.
    signals_held held;
    scoped_fd fd(mkstemp(out));
    if (!fd) {
        return -1;
    }
    return hold_temporary(TEMP_FILE, out);
}

int temp_folder(char* out, int size) {
    // size - 1 leaves room for the "/" added by strcat below.
    if (snprintf(out, static_cast<size_t>(size), "%s/.ut_pack-XXXXXX", temp_root()) >= size - 1) {
        errno = ENAMETOOLONG;
        return -1;
    }
    signals_held held;
    if (mkdtemp(out) == nullptr) {
        return -1;
    }
    const int slot = hold_temporary(TEMP_FOLDER, out);
    // The slot keeps the path without the slash. Only the caller's copy ends in "/".
    strcat(out, "/");
    return slot;
}

int put_in_place(int slot, const char* temp, const char* target, const struct stat* old) {
    // A temporary file is private (0600); the result gets the target's bits,
    // or those of any new file.
    chmod(temp, old != nullptr ? old->st_mode & 07777 : 0666 & ~current_umask());
    return move_into_place(slot, temp, target);
}

int move_into_place(int slot, const char* temp, const char* target) {
    // Once renamed the file is in place; a folder that cannot be synced
    // after it fails nothing.
    const int step = rename_durably(temp, target);
    if (step != DURABLE_DONE && step != DURABLE_SYNC_AFTER) {
        error("cannot write %s: %s", esc(target).c_str(), strerror(errno));
        remove_temporary(slot);
        return 0;
    }
    // The file now lives under the target name, so its slot is disarmed and the handler will not
    // delete it.
    let_go(slot);
    return 1;
}

int write_beside(const char* target, const char* data, size_t length, mode_t mode, char* temp,
                 int size) {
    // On success the slot stays armed. The caller must later call move_into_place or
    // remove_temporary.
    const int slot = temp_file_beside(target, temp, size);
    if (slot < 0) {
        error("cannot write beside %s: %s", esc(target).c_str(), strerror(errno));
        return -1;
    }
    scoped_fd fd(open(temp, O_WRONLY | O_CLOEXEC));
    if (!fd || !write_all(fd.get(), data, length) || fchmod(fd.get(), mode) != 0 ||
        fd.close() != 0) {
        error("cannot write %s: %s", esc(target).c_str(), strerror(errno));
        remove_temporary(slot);
        return -1;
    }
    return slot;
}

int transform_through_copy(const char* path, int (*transform)(const char*)) {
    if (!is_regular_file(path)) {
        return 0;
    }
    struct stat st;
    // The original mode is kept so put_in_place can give it back to the transformed copy.
    stat(path, &st);
    char temp[PATH_MAX];
    const int slot = temp_file_beside(path, temp, sizeof(temp));
    if (slot < 0) {
        error("cannot make a temporary file beside %s: %s", esc(path).c_str(), strerror(errno));
        return 0;
    }
    // errno is cleared so that a failure which sets no errno is reported with library_reason
    // rather than with an old host error.
    errno = 0;
    if (!copy_one_file(path, temp) || !transform(temp)) {
        const int saved = errno;
        if (is_host_error(saved)) {
            error("%s: not changed: cannot write beside it: %s", esc(path).c_str(),
                  strerror(saved));
        } else {
            error("%s: not changed: %s", esc(path).c_str(), library_reason().c_str());
        }
        remove_temporary(slot);
        return 0;
    }
    return put_in_place(slot, temp, path, &st);
}

int copy_for_move(const char* from, const char* to) {
    scoped_fd in(open(from, O_RDONLY | O_CLOEXEC));
    if (!in) {
        return 0;
    }
    // O_EXCL makes the copy fail if the destination already exists, instead of overwriting it.
    scoped_fd out(open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!out) {
        return 0;
    }
    char buffer[8192];
    for (;;) {
        ssize_t got = read(in.get(), buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return 0;
        }
        if (got == 0) {
            break;
        }
        if (!write_all(out.get(), buffer, static_cast<size_t>(got))) {
            return 0;
        }
    }
    // The data is flushed to disk before the copy is reported as done.
    if (fsync(out.get()) != 0) {
        return 0;
    }
    return out.close() == 0 ? 1 : 0;
}
