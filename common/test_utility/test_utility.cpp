#include "test_utility.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../base/open_file.h"
#include "../base/path_parts.h"
#include "../base/scoped_handle.h"
#include "../log/log_c.h"

namespace {

enum { PATH_SIZE = 256 };

// The held folder's parent and last name; its own handle and name are
// kept where files are opened (open_file.h).
struct held_parent {
    int parent_fd;
    char last[PATH_SIZE]; // "ut_temp"
    int parent_warned;    // the parent's write access was reported
};

held_parent g_held = {-1, "", 0};

// The folder path without its final "/": with it, lstat and open would
// follow a symbolic link of that name. 0 when it does not fit.
int folder_without_slash(const char* folder, char* out, int size) {
    const path_parts parts = path_split(folder);
    return snprintf(out, static_cast<size_t>(size), "%.*s", static_cast<int>(parts.length),
                    folder) < size
               ? 1
               : 0;
}

// Removes one entry of the opened folder by its name, never through a link:
// a symbolic link goes as a link, a hidden sub-folder only when it is empty.
int remove_entry(int dir_fd, const char* name) {
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 1 : 0;
    }
    int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    return unlinkat(dir_fd, name, flags) == 0 || errno == ENOENT ? 1 : 0;
}

// A listing of an opened folder from its first entry, on a copy of the
// handle (which shares its position with the handle itself).
scoped_dir open_listing(int fd) {
    int list_fd = dup(fd);
    if (list_fd < 0) {
        return scoped_dir();
    }
    scoped_dir d(fdopendir(list_fd));
    if (!d) {
        close(list_fd);
        return d;
    }
    rewinddir(d.get());
    return d;
}

// A flat folder's removal stops at an entry that the listing calls a folder
// by the directory bit of its type code (block devices and sockets carry it
// too, and are refused like folders), unless its name begins with ".": such
// an entry is removed like a file, which removes an empty folder.
int stops_flat_removal(const struct dirent* entry) {
    return (entry->d_type & DT_DIR) != 0 && entry->d_name[0] != '.' ? 1 : 0;
}

// Empties the opened folder `fd` (its path, ending in "/", is `name`) as any
// flat folder is emptied: an entry whose joined path would not fit is not
// reached (0), as by name.
int empty_folder_at(int fd, const char* name) {
    scoped_dir d = open_listing(fd);
    if (!d) {
        return 0;
    }
    char path[PATH_SIZE];
    while (struct dirent* entry = readdir(d.get())) {
        if (stops_flat_removal(entry)) {
            return 0;
        }
        if (strcmp(entry->d_name, "..") == 0 || strcmp(entry->d_name, ".") == 0) {
            continue;
        }
        if (get_full_file_name(name, entry->d_name, path, sizeof(path)) >=
            static_cast<int>(sizeof(path))) {
            return 0;
        }
        if (!remove_entry(fd, entry->d_name)) {
            return 0;
        }
    }
    return 1;
}

// Empties the held folder through its handle.
int empty_held_folder() {
    return empty_folder_at(held_folder_fd(), held_folder_name());
}

// 1 when another file system is mounted at the held folder's name (on the
// folder, or on whatever stands there now): its files are not the
// daemon's to remove, as by name.
int held_name_is_mount_point() {
    struct stat named;
    struct stat parent;
    if (fstatat(g_held.parent_fd, g_held.last, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        fstat(g_held.parent_fd, &parent) != 0) {
        return 0;
    }
    return S_ISDIR(named.st_mode) && named.st_dev != parent.st_dev ? 1 : 0;
}

} // namespace

int get_full_file_name(const char* folder, const char* name, char* out, int size) {
    return snprintf(out, static_cast<size_t>(size), "%s%s", folder, name);
}

int is_file_existed(const char* path) {
    if (name_in_held_folder(path) != nullptr) {
        scoped_fd fd(open_path(path, O_RDONLY | O_NONBLOCK));
        return fd ? 1 : 0;
    }
    return is_f_existed(path);
}

int is_regular_file_there(const char* path, int follow) {
    const char* held = name_in_held_folder(path);
    struct stat st;
    if (fstatat(held != nullptr ? held_folder_fd() : AT_FDCWD, held != nullptr ? held : path, &st,
                follow && held == nullptr ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        LOG_MSG(LVL_WARNING, "not a regular file, not opened: %s is a %s", path,
                file_type_name(st.st_mode));
        return 0;
    }
    return 1;
}

int delete_file_below(const char* top, const char* below) {
    char path[PATH_SIZE];
    if (get_full_file_name(top, below, path, sizeof(path)) >= static_cast<int>(sizeof(path))) {
        return 0;
    }
    scoped_fd dir(open(top, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return errno == ENOENT ? 1 : 0;
    }
    // Each folder on the way is entered through the handle of the one above,
    // as a folder and never through a link.
    const char* name = below;
    for (const char* slash; (slash = strchr(name, '/')) != nullptr; name = slash + 1) {
        char folder[PATH_SIZE];
        snprintf(folder, sizeof(folder), "%.*s", static_cast<int>(slash - name), name);
        scoped_fd next(openat(dir.get(), folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            const int saved = errno;
            struct stat st;
            if (saved == ENOENT || fstatat(dir.get(), folder, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                return saved == ENOENT ? 1 : 0;
            }
            if (S_ISDIR(st.st_mode)) {
                return 0; // a folder that cannot be entered
            }
            LOG_MSG(LVL_WARNING, "not a folder, not entered: %.*s is a %s",
                    static_cast<int>(strlen(top) + static_cast<size_t>(slash - below)), path,
                    file_type_name(st.st_mode));
            return 1;
        }
        dir = static_cast<scoped_fd&&>(next);
    }
    struct stat st;
    if (fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 1 : 0;
    }
    // A link goes as a link; anything else but a regular file stays, as a
    // file that cannot be read is not there to remove.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        LOG_MSG(LVL_WARNING, "not a regular file, not removed: %s is a %s", path,
                file_type_name(st.st_mode));
        return 1;
    }
    return unlinkat(dir.get(), name, 0) == 0 || errno == ENOENT ? 1 : 0;
}

int is_name_taken(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 ? 1 : 0;
}

int delete_test_file(const char* path) {
    if (!is_file_existed(path)) {
        return 1;
    }
    const char* name = name_in_held_folder(path);
    if (name != nullptr) {
        return remove_entry(held_folder_fd(), name);
    }
    return remove(path) == 0 ? 1 : 0;
}

int delete_test_folder(const char* folder) {
    // The held folder is emptied through its handle, wherever it is by now,
    // removed through its parent's handle while its name still stands for it,
    // and let go. Whatever else stands at the name was put there by whoever
    // can write the parent, and is left as it is: the name is not trusted.
    if (held_folder_fd() >= 0 && strcmp(folder, held_folder_name()) == 0) {
        // One rule with the removal by name: a mount point is not touched,
        // nor is an entry whose joined path would be cut.
        if (held_name_is_mount_point()) {
            release_held_folder();
            return 0;
        }
        int done = empty_held_folder();
        if (done && is_held_folder_at_its_name()) {
            done = unlinkat(g_held.parent_fd, g_held.last, AT_REMOVEDIR) == 0 ? 1 : 0;
        }
        release_held_folder();
        return done;
    }
    char own[PATH_SIZE];
    if (!folder_without_slash(folder, own, sizeof(own))) {
        return 0;
    }
    struct stat st;
    if (lstat(own, &st) != 0) {
        return 1; // absent
    }
    if (S_ISLNK(st.st_mode)) {
        return unlink(own) == 0 || errno == ENOENT ? 1 : 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        return 1; // not a folder: nothing to remove
    }
    // The folder is opened once and emptied through that handle, so that a
    // link put in its place meanwhile leads nowhere.
    scoped_fd fd(open(own, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return errno == ENOENT ? 1 : 0;
    }
    struct stat opened;
    struct stat parent;
    if (fstat(fd.get(), &opened) != 0 || fstatat(fd.get(), "..", &parent, 0) != 0) {
        return 0;
    }
    // Another file system mounted here: its files are not ours to remove.
    if (opened.st_dev != parent.st_dev) {
        return 0;
    }
    // A cut path would name another file: the entry stays, and so does the
    // folder.
    if (!empty_folder_at(fd.get(), folder)) {
        return 0;
    }
    fd.close();
    return rmdir(own) == 0 ? 1 : 0;
}

int create_test_folder(const char* path) {
    scoped_dir d(opendir(path));
    if (d) {
        return 1;
    }
    return mkdir(path, 0700) == 0 ? 1 : 0;
}

int create_fresh_folder(const char* folder) {
    char own[PATH_SIZE];
    if (!folder_without_slash(folder, own, sizeof(own))) {
        return 0;
    }
    if (mkdir(own, 0700) != 0) {
        return 0;
    }
    // The mode against the file-creation mask, on the folder just made
    // (not on whatever may have taken its name since).
    scoped_fd fd(open(own, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || st.st_uid != geteuid() || fchmod(fd.get(), 0700) != 0) {
        return 0;
    }
    return 1;
}

namespace {

// 1 when the opened folder has nothing in it but "." and "..".
int is_empty_folder(int fd) {
    scoped_dir d = open_listing(fd);
    if (!d) {
        return 0;
    }
    while (struct dirent* entry = readdir(d.get())) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            return 0;
        }
    }
    return 1;
}

// Said once: a file that a script reads by its absolute path in the held
// folder is the package's only while nobody but root can write the parent.
void report_open_parent(int parent_fd, const char* parent) {
    struct stat st;
    if (g_held.parent_warned || fstat(parent_fd, &st) != 0) {
        return;
    }
    if (st.st_uid != 0 || (st.st_mode & 022) != 0) {
        g_held.parent_warned = 1;
        LOG_MSG(LVL_WARNING,
                "folder above the temp folder can be written by other users than root: %s "
                "(owner %u, mode %04o)",
                parent, static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_mode & 07777));
    }
}

} // namespace

namespace {

// Attempts at making the held folder while another user keeps putting
// something at its name.
enum { HOLD_ATTEMPTS = 8 };
// Names tried for moving another user's folder aside.
enum { ASIDE_NAMES = 8 };

// Opens the parent of a folder path (ending in "/"), as a folder, and
// writes its path (ending in "/") and the folder's last name, each of
// PATH_SIZE bytes. A descriptor, or -1: parent is then "" when the path
// has no parent or does not fit.
int open_parent(const char* folder, char* parent, char* last) {
    const path_parts parts = path_split(folder);
    parent[0] = '\0';
    if (parts.last == 0 || parts.last >= parts.length || parts.last >= PATH_SIZE ||
        parts.length - parts.last >= PATH_SIZE) {
        return -1;
    }
    snprintf(parent, PATH_SIZE, "%.*s", static_cast<int>(parts.last), folder);
    snprintf(last, PATH_SIZE, "%.*s", static_cast<int>(parts.length - parts.last),
             folder + parts.last);
    return open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Renames parent/last to parent/last.aside-N without replacing anything
// that stands there: 0 with errno EEXIST when the name is taken. Where the
// system has no such rename (the page's WebAssembly build), nothing is
// renamed: 0 with errno ENOSYS.
int rename_aside(int parent_fd, const char* last, const char* aside) {
#if defined(SYS_renameat2) && defined(RENAME_NOREPLACE)
    return syscall(SYS_renameat2, parent_fd, last, parent_fd, aside, RENAME_NOREPLACE) == 0 ? 1 : 0;
#else
    (void)parent_fd;
    (void)last;
    (void)aside;
    errno = ENOSYS;
    return 0;
#endif
}

// The mark a held folder gets when it is made: a file of this process's
// user in it that names the folder's device and inode. Nobody else can
// write into the folder (0700), and a copy of it elsewhere names another
// inode: a folder that carries its own mark is one this program made.
const char MADE_MARK_NAME[] = ".usb_tools_made";
enum { MADE_MARK_SIZE = 64 };

int made_mark_text(const struct stat* folder, char* out, int size) {
    return snprintf(out, static_cast<size_t>(size), "usb_tools made %llu %llu\n",
                    static_cast<unsigned long long>(folder->st_dev),
                    static_cast<unsigned long long>(folder->st_ino));
}

// Writes the mark into the opened folder just made (its failure only means
// that the folder is moved aside, not removed, at the next intake).
void mark_made_folder(int fd) {
    struct stat st;
    char text[MADE_MARK_SIZE];
    if (fstat(fd, &st) != 0) {
        return;
    }
    const int length = made_mark_text(&st, text, sizeof(text));
    scoped_fd mark(
        openat(fd, MADE_MARK_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (mark) {
        const ssize_t written = write(mark.get(), text, static_cast<size_t>(length));
        (void)written;
    }
}

// 1 when the opened folder (looked at as st) is one this program made and
// marked: this user's, closed to others, with its own mark in it.
int carries_own_mark(int fd, const struct stat* st) {
    if (!S_ISDIR(st->st_mode) || st->st_uid != geteuid() || (st->st_mode & 077) != 0) {
        return 0;
    }
    scoped_fd mark(openat(fd, MADE_MARK_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat ms;
    if (!mark || fstat(mark.get(), &ms) != 0 || !S_ISREG(ms.st_mode) || ms.st_uid != geteuid()) {
        return 0;
    }
    char expected[MADE_MARK_SIZE];
    char found[MADE_MARK_SIZE + 1];
    const int length = made_mark_text(st, expected, sizeof(expected));
    const ssize_t got = read(mark.get(), found, sizeof(found));
    return got == length && memcmp(found, expected, static_cast<size_t>(length)) == 0 ? 1 : 0;
}

// The folder an earlier intake made and left at the name (its work list
// did not remove it, or the intake failed): recognised by its own mark, and
// emptied and removed through a handle as the held folder would have been.
// 1 when it is gone; 0 when it is no such folder, or not all of it could be
// removed (it is then moved aside with what is left).
int remove_earlier_own_folder(int parent_fd, const char* parent, const char* last) {
    scoped_fd fd(openat(parent_fd, last, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    struct stat parent_st;
    if (!fd || fstat(fd.get(), &st) != 0 || fstat(parent_fd, &parent_st) != 0 ||
        st.st_dev != parent_st.st_dev || !carries_own_mark(fd.get(), &st)) {
        return 0;
    }
    char name[PATH_SIZE];
    if (snprintf(name, sizeof(name), "%s%s/", parent, last) >= static_cast<int>(sizeof(name)) ||
        !empty_folder_at(fd.get(), name)) {
        return 0;
    }
    struct stat named;
    if (fstatat(parent_fd, last, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino || unlinkat(parent_fd, last, AT_REMOVEDIR) != 0) {
        return 0;
    }
    LOG_MSG(LVL_INFO, "temp folder of an earlier intake removed: %s%s", parent, last);
    return 1;
}

// set_aside_entry on a handle of the parent. 1 when nothing stands at the
// name afterwards.
int set_aside_at(int parent_fd, const char* parent, const char* last) {
    struct stat st;
    if (fstatat(parent_fd, last, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 1 : 0;
    }
    if (S_ISDIR(st.st_mode) && remove_earlier_own_folder(parent_fd, parent, last)) {
        return 1;
    }
    if (fstatat(parent_fd, last, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 1 : 0;
    }
    const unsigned owner = static_cast<unsigned>(st.st_uid);
    const unsigned mode = static_cast<unsigned>(st.st_mode & 07777);
    const char* type = file_type_name(st.st_mode);
    int saved = 0;
    for (int n = 1; n <= ASIDE_NAMES; ++n) {
        char aside[PATH_SIZE];
        if (snprintf(aside, sizeof(aside), "%s.aside-%d", last, n) >=
            static_cast<int>(sizeof(aside))) {
            saved = ENAMETOOLONG;
            break;
        }
        if (rename_aside(parent_fd, last, aside)) {
            LOG_MSG(LVL_WARNING,
                    "found at the temp folder's name and moved aside: %s%s, a %s (owner %u, "
                    "mode %04o), now %s%s",
                    parent, last, type, owner, mode, parent, aside);
            return 1;
        }
        saved = errno;
        if (saved == ENOENT) {
            return 1; // gone meanwhile
        }
        if (saved != EEXIST) {
            break;
        }
    }
    LOG_MSG(LVL_ERROR,
            "found at the temp folder's name and left as it is, nothing in it touched: %s%s, a "
            "%s (owner %u, mode %04o); it could not be moved aside to %s%s.aside-1 to -%d: %s",
            parent, last, type, owner, mode, parent, last, static_cast<int>(ASIDE_NAMES),
            saved == EEXIST ? "every one of these names is taken" : strerror(saved));
    return 0;
}

} // namespace

int set_aside_entry(const char* folder) {
    char parent[PATH_SIZE];
    char last[PATH_SIZE];
    scoped_fd parent_fd(open_parent(folder, parent, last));
    if (!parent_fd) {
        return parent[0] != '\0' && errno == ENOENT ? 1 : 0;
    }
    return set_aside_at(parent_fd.get(), parent, last);
}

int hold_fresh_folder(const char* folder) {
    release_held_folder();
    char parent[PATH_SIZE];
    char last[PATH_SIZE];
    scoped_fd parent_fd(open_parent(folder, parent, last));
    if (!parent_fd) {
        return 0;
    }
    report_open_parent(parent_fd.get(), parent);
    scoped_fd fd;
    for (int attempt = 0; attempt < HOLD_ATTEMPTS && !fd; ++attempt) {
        // Whatever stands at the name was not made by this process now, and
        // is moved aside whole; the folder is then made anew, and anything
        // there after that was put there since.
        if (!set_aside_at(parent_fd.get(), parent, last)) {
            return 0;
        }
        if (mkdirat(parent_fd.get(), last, 0700) != 0) {
            if (errno == EEXIST) {
                continue; // put at the name again since: moved aside again
            }
            return 0;
        }
        fd = scoped_fd(
            openat(parent_fd.get(), last, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        // Renamed away and replaced between the two calls: another's folder,
        // one open to others, or one with something in it is not the folder
        // made (and is moved aside at the next attempt).
        if (fd && (fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
                   fchmod(fd.get(), 0700) != 0 || !is_empty_folder(fd.get()))) {
            fd.close();
        }
    }
    if (!fd) {
        return 0;
    }
    mark_made_folder(fd.get());
    char own[PATH_SIZE];
    folder_without_slash(folder, own, sizeof(own));
    char name[PATH_SIZE + 1];
    snprintf(name, sizeof(name), "%s/", own);
    snprintf(g_held.last, sizeof(g_held.last), "%s", last);
    // The handles are passed on, each closed on exec: no script inherits them.
    g_held.parent_fd = parent_fd.release();
    held_folder_set(fd.release(), name);
    return 1;
}

void release_held_folder() {
    held_folder_clear();
    if (g_held.parent_fd >= 0) {
        close(g_held.parent_fd);
    }
    g_held.parent_fd = -1;
    g_held.last[0] = '\0';
}

int is_held_folder_at_its_name() {
    struct stat named;
    struct stat held;
    if (held_folder_fd() < 0 || fstat(held_folder_fd(), &held) != 0 ||
        fstatat(g_held.parent_fd, g_held.last, &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return 0;
    }
    return named.st_dev == held.st_dev && named.st_ino == held.st_ino ? 1 : 0;
}

int change_file_mode(const char* path, int mode) {
    // The regular file itself, in the held folder through its handle.
    scoped_fd fd(open_if_regular(path, O_RDONLY, 0));
    return fd && fchmod(fd.get(), static_cast<mode_t>(mode)) == 0 ? 1 : 0;
}
