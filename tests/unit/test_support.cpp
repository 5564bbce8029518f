/*
 * Provides helpers for unit tests of the logging code. Each TempDirTest runs inside a fresh
 * directory under /tmp, resets the logging globals before and after, and deletes the directory on
 * teardown. Tests inspect results with the file helpers and log_messages, which reads every file
 * under logs in the current directory. OpenCounter counts inotify open events on watched paths.
 * When the tests run as root, call_with_read_only_folder and NoPermissionOverride bind-mount a
 * folder read-only in a private mount namespace and drop the capabilities that bypass file
 * permissions.
 */
#include "test_support.h"

#include <dirent.h>
#include <ftw.h>
#include <linux/capability.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/log/log_c.h"

namespace ut_test {

// Zeroes the logging globals and empties the log name and message buffer so no state carries from
// one test into the next; SetUp and TearDown both call it.
void reset_log_state() {
    gSettingsOn = 0;
    gLSett = LSett{0, 0, 0};
    cur_log_name[0] = '\0';
    g_measure_size_step = 0;
    message_buf[0] = '\0';
}

// A missing or unreadable file yields an empty string, not an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Uses lstat, so a dangling symlink still counts as existing.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Follows symlinks, unlike exists, and returns -1 when the path cannot be stat'ed.
long long file_size(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return -1;
    }
    return static_cast<long long>(st.st_size);
}

// Sorting gives callers such as all_log_text a stable order; an unopenable directory gives an
// empty list.
std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (d == nullptr) {
        return names;
    }
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// getline drops newlines and a trailing newline adds no empty line, so "a\nb\n" gives {"a", "b"}.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) {
        lines.push_back(line);
    }
    return lines;
}

namespace {

// Runs in post-order, so a directory's contents are gone before its rmdir. Errors are ignored and
// 0 keeps the walk going.
int remove_entry(const char* path, const struct stat* st, int type, struct FTW*) {
    (void)st;
    if (type == FTW_DP || type == FTW_D) {
        chmod(path, 0700);
        rmdir(path);
        return 0;
    }
    unlink(path);
    return 0;
}

// The first walk grants owner rwx to every directory, including unreadable ones (FTW_DNR), so the
// removal walk can list and delete their entries.
int open_up(const char* path, const struct stat*, int type, struct FTW*) {
    if (type == FTW_D || type == FTW_DNR) {
        chmod(path, 0700);
    }
    return 0;
}

} // namespace

void remove_tree(const std::string& path) {
    // Must finish before the depth-first walk below. FTW_PHYS makes the walk remove symlinks
    // themselves instead of following them.
    nftw(path.c_str(), open_up, 16, FTW_PHYS);
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string today() {
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    char buf[32];
    // tm_mon counts from 0 and tm_year from 1900, hence the adjustments.
    snprintf(buf, sizeof(buf), "%02d-%02d-%04d", lt.tm_mday, lt.tm_mon + 1, lt.tm_year + 1900);
    return buf;
}

// If any watch fails, the descriptor is closed and fd_ becomes -1, so opens() reports -1 rather
// than a partial count.
OpenCounter::OpenCounter(const std::vector<std::string>& paths)
    : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const std::string& p : paths) {
        if (fd_ >= 0 && inotify_add_watch(fd_, p.c_str(), IN_OPEN) < 0) {
            close(fd_);
            fd_ = -1;
        }
    }
}

OpenCounter::~OpenCounter() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

int OpenCounter::opens() {
    if (fd_ < 0) {
        return -1;
    }
    char events[4096];
    // The descriptor is non-blocking, so read returns -1 once the queue is empty and the loop
    // ends. Each record is a header plus e.len name bytes, so the cursor skips both. count_
    // accumulates across calls.
    for (ssize_t got; (got = read(fd_, events, sizeof(events))) > 0;) {
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got;) {
            struct inotify_event e;
            memcpy(&e, events + at, sizeof(e));
            count_ += (e.mask & IN_OPEN) != 0 ? 1 : 0;
            at += static_cast<ssize_t>(sizeof(e) + e.len);
        }
    }
    return count_;
}

int run_command(const std::string& command, std::string* output) {
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return -1;
    }
    char buf[4096];
    size_t n;
    // Output is drained even when it is discarded, so the child cannot block on a full pipe before
    // pclose.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        if (output != nullptr) {
            output->append(buf, n);
        }
    }
    int status = pclose(p);
    // Follows the shell convention: a child killed by signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string all_log_text() {
    std::string text;
    for (const std::string& name : list_dir("logs")) {
        text += read_file("logs/" + name);
    }
    return text;
}

std::vector<std::string> log_messages() {
    std::vector<std::string> messages;
    for (const std::string& line : split_lines(all_log_text())) {
        // "DD.MM.YYYY hh:mm:ss mmm [E] <file>: <function>: [00012] message"
        size_t at = line.find("] ", 30);
        // Keeps lines with the level tag at column 24. The search from 30 skips that tag's own "]
        // ", so a sample line yields "[E] message".
        if (line.size() > 24 && line[24] == '[' && at != std::string::npos) {
            messages.push_back(line.substr(24, 4) + line.substr(at + 2));
        }
    }
    return messages;
}

int call_with_read_only_folder(const std::string& folder, int (*fn)(const char*), const char* arg) {
    // Without root, the folder is not made read-only and fn simply runs.
    if (geteuid() != 0) {
        return fn(arg);
    }
    static bool own_namespace = false;
    if (!own_namespace) {
        // Done once per process; a recursively private / keeps the later bind mounts out of the
        // parent namespace.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return -1;
        }
        own_namespace = true;
    }
    const char* f = folder.c_str();
    if (mount(f, f, nullptr, MS_BIND, nullptr) != 0) {
        return -1;
    }
    int result = -1;
    // The read-only flag only takes effect on a remount of the bind. A mount failure returns -1,
    // the same value fn may return.
    if (mount(nullptr, f, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) {
        result = fn(arg);
    }
    umount2(f, MNT_DETACH);
    return result;
}

namespace {

// The process's capability sets (both 32-bit halves); 0 on success.
int capabilities(bool set, __user_cap_data_struct data[2]) {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    return static_cast<int>(syscall(set ? SYS_capset : SYS_capget, &header, data));
}

// Both bits lie in the lower 32-bit half, data[0].
const unsigned kOverrideBits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

} // namespace

// Only the effective set is cleared, so the permitted set still allows the destructor to raise the
// bits again. If they were already absent, dropped_ is set but changed_ stays false.
NoPermissionOverride::NoPermissionOverride() {
    __user_cap_data_struct data[2] = {};
    if (capabilities(false, data) != 0) {
        return;
    }
    effective_[0] = data[0].effective;
    effective_[1] = data[1].effective;
    if ((data[0].effective & kOverrideBits) == 0) {
        dropped_ = true;
        return;
    }
    data[0].effective &= ~kOverrideBits;
    changed_ = capabilities(true, data) == 0;
    dropped_ = changed_;
}

NoPermissionOverride::~NoPermissionOverride() {
    __user_cap_data_struct data[2] = {};
    // Restores only what the constructor changed.
    if (!changed_ || capabilities(false, data) != 0) {
        return;
    }
    data[0].effective = effective_[0];
    data[1].effective = effective_[1];
    if (capabilities(true, data) != 0) {
        ADD_FAILURE() << "the capabilities that override permissions could not be restored";
    }
}

// The old cwd is kept so TearDown can leave the temp directory before deleting it; relative paths
// such as logs resolve inside it.
void TempDirTest::SetUp() {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd_ = cwd;
    char tmpl[] = "/tmp/ut_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    reset_log_state();
}

void TempDirTest::TearDown() {
    reset_log_state();
    if (chdir(old_cwd_.c_str()) != 0) {
        ADD_FAILURE() << "cannot return to " << old_cwd_;
    }
    remove_tree(dir_);
}

void TempDirTest::log_everything() const {
    write_file(path(LOG_SETTINGS_FILE), "level = 4\n");
}

void TempDirTest::log_everything_in_one_file() const {
    write_file(path(LOG_SETTINGS_FILE), "level = 4\nmax_size = 5mb\n");
}

} // namespace ut_test
