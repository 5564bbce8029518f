/*
 * Keeps one held folder as a global descriptor together with its name ending in "/".
 * name_in_held_folder decides whether a path is a bare entry of that folder, and the open and
 * statvfs functions then go through the descriptor (openat, fstatvfs) instead of the name.
 * open_if_regular looks at a name with fstatat, opens only a regular file, then compares device
 * and inode so that a file swapped in between is refused. open_path and fopen_path add O_NOCTTY
 * and O_CLOEXEC, and fopen_path turns stdio mode letters into open flags. The routing applies only
 * between held_folder_set and held_folder_clear.
 */
#include "open_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace {

enum { PATH_SIZE = 256 };

// The held folder: its handle (-1: none) and its name with the "/".
int g_held_fd = -1;
// Empty whenever g_held_fd is -1, because set and clear change the two together.
char g_held_name[PATH_SIZE + 1]; // "/home/velmarok/ut_temp/"

} // namespace

void held_folder_set(int fd, const char* name) {
    // Any earlier handle is closed here before the new fd is taken over; from then on
    // held_folder_clear owns and closes it.
    held_folder_clear();
    g_held_fd = fd;
    snprintf(g_held_name, sizeof(g_held_name), "%s", name);
}

void held_folder_clear() {
    if (g_held_fd >= 0) {
        close(g_held_fd);
    }
    g_held_fd = -1;
    g_held_name[0] = '\0';
}

const char* held_folder_name() {
    return g_held_name;
}

const char* file_type_name(mode_t mode) {
    static const struct {
        mode_t type;
        const char* name;
    } TYPES[] = {
        {S_IFREG, "regular file"},     {S_IFDIR, "folder"},       {S_IFLNK, "symbolic link"},
        {S_IFCHR, "character device"}, {S_IFBLK, "block device"}, {S_IFIFO, "FIFO"},
        {S_IFSOCK, "socket"},
    };
    // Only the S_IFMT bits are compared, so permission bits never change the word returned.
    for (const auto& t : TYPES) {
        if ((mode & S_IFMT) == t.type) {
            return t.name;
        }
    }
    return "file of unknown type";
}

int open_if_regular(const char* path, int flags, int follow, mode_t* found, int mode) {
    mode_t unused = 0;
    // found points at a local when the caller gives none, so the later writes need no null checks.
    // It starts at 0, so an early failure reports that nothing stands at the name.
    if (found == nullptr) {
        found = &unused;
    }
    *found = 0;
    // The folder's handle and the bare name, or the path itself.
    const char* held = name_in_held_folder(path);
    const int dir_fd = held != nullptr ? g_held_fd : AT_FDCWD;
    const char* name = held != nullptr ? held : path;
    // An entry of the held folder is never followed, whatever the caller passed as follow.
    if (held != nullptr) {
        follow = 0;
    }
    // With O_NONBLOCK, a FIFO put at the name after the look cannot make the open wait for a
    // writer.
    const int how = O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    struct stat named;
    if (fstatat(dir_fd, name, &named, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        // A missing name is an error unless O_CREAT was asked for. Any other stat error returns
        // with its errno.
        if (errno != ENOENT || (flags & O_CREAT) == 0) {
            return -1;
        }
        // Nothing there: made here, and never through whatever appears
        // at the name meanwhile.
        return openat(dir_fd, name, flags | O_EXCL | how, static_cast<mode_t>(mode));
    }
    *found = named.st_mode;
    if (!S_ISREG(named.st_mode)) {
        // A folder gives EISDIR, and a link (looked at with follow 0) gives ELOOP. A device, FIFO
        // or socket gives ENXIO.
        errno = S_ISDIR(named.st_mode) ? EISDIR : (S_ISLNK(named.st_mode) ? ELOOP : ENXIO);
        return -1;
    }
    // O_CREAT is dropped because the file is known to exist. With follow 0, O_NOFOLLOW still
    // refuses a link put there since the look.
    int fd = openat(dir_fd, name, (flags & ~O_CREAT) | how, static_cast<mode_t>(mode));
    if (fd < 0) {
        return -1;
    }
    // The name may have been given to another file between the look and
    // the open: only the file looked at is used.
    struct stat opened;
    const int known = fstat(fd, &opened) == 0;
    // If the descriptor is not the regular file that was looked at, or fstat fails, it is closed
    // and ENXIO is set. found then reports what was actually opened, or 0.
    if (!known || !S_ISREG(opened.st_mode) || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino) {
        *found = known ? opened.st_mode : 0;
        close(fd);
        errno = ENXIO;
        return -1;
    }
    return fd;
}

int held_folder_fd() {
    return g_held_fd;
}

const char* name_in_held_folder(const char* path) {
    if (g_held_fd < 0) {
        return nullptr;
    }
    size_t length = strlen(g_held_name);
    // For a held name "/x/t/", the path "/x/t/f" gives "f". Both "/x/t/d/f" and "/x/t/" give
    // nullptr, so only a bare entry is ever routed.
    if (strncmp(path, g_held_name, length) != 0) {
        return nullptr;
    }
    const char* name = path + length;
    if (name[0] == '\0' || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 ||
        strcmp(name, "..") == 0) {
        return nullptr;
    }
    return name;
}

int held_folder_path(const char* name, char* out, int size) {
    if (g_held_fd < 0) {
        return -1;
    }
    // The result is snprintf's full length, so a value >= size shows that out was cut short.
    return snprintf(out, static_cast<size_t>(size), "/proc/%d/fd/%d/%s", static_cast<int>(getpid()),
                    g_held_fd, name);
}

int statvfs_folder(const char* folder, struct statvfs* out) {
    // The name must match exactly, trailing "/" included; "/x/t" without it goes through statvfs
    // by name.
    if (g_held_fd >= 0 && strcmp(folder, g_held_name) == 0) {
        return fstatvfs(g_held_fd, out);
    }
    return statvfs(folder, out);
}

int open_path(const char* path, int flags, int mode) {
    // Whatever the path leads to, it never becomes the process's
    // controlling terminal.
    const char* name = name_in_held_folder(path);
    if (name != nullptr) {
        // Only a held entry gets O_NOFOLLOW; any other path is opened as open(2) would.
        return openat(g_held_fd, name, flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                      static_cast<mode_t>(mode));
    }
    return open(path, flags | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode));
}

FILE* fopen_path(const char* path, const char* mode) {
    int flags = 0;
    // Only the first letter and a "+" anywhere decide the flags; "b" changes nothing. Any other
    // first letter fails with EINVAL.
    if (mode[0] == 'r') {
        flags = strchr(mode, '+') != nullptr ? O_RDWR : O_RDONLY;
    } else if (mode[0] == 'a') {
        flags = (strchr(mode, '+') != nullptr ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    } else if (mode[0] == 'w') {
        flags = (strchr(mode, '+') != nullptr ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    } else {
        errno = EINVAL;
        return nullptr;
    }
    int fd = open_path(path, flags, 0666);
    if (fd < 0) {
        return nullptr;
    }
    FILE* f = fdopen(fd, mode);
    // If fdopen fails, the descriptor is closed so it does not leak.
    if (f == nullptr) {
        close(fd);
    }
    return f;
}

FILE* fopen_path_unbuffered(const char* path, const char* mode) {
    FILE* f = fopen_path(path, mode);
    if (f != nullptr) {
        // setvbuf must come before any read or write on the stream, which holds because the stream
        // was just opened.
        setvbuf(f, nullptr, _IONBF, 0);
    }
    return f;
}
