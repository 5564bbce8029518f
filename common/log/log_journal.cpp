// The journal's copy of the log lines: off unless the program turns it on
// (the daemon does when USB_TOOLS_JOURNAL=1, as its systemd unit sets).
// Each line that passes the level filter is written to standard error as
// the log file has it, led by its priority as sd-daemon(3) reads it, so
// that journald files it at that priority. The log files are not touched.

#include "log_c.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_log_journal;

// "<3>" for errors, "<4>" warnings, "<6>" information, "<7>" debug and
// anything else.
int journal_priority(unsigned level) {
    switch (level) {
    case LVL_ERROR:
        return 3;
    case LVL_WARNING:
        return 4;
    case LVL_INFO:
        return 6;
    default:
        return 7;
    }
}

// One write of the whole line. Standard error is a stream socket to journald
// under systemd: a journald gone away must not end the daemon with SIGPIPE.
void write_whole(const char* text, size_t length) {
    while (length > 0) {
        ssize_t done = send(STDERR_FILENO, text, length, MSG_NOSIGNAL);
        if (done < 0 && errno == ENOTSOCK) {
            done = write(STDERR_FILENO, text, length);
        }
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return;
        }
        text += done;
        length -= static_cast<size_t>(done);
    }
}

} // namespace

void log_also_to_journal(int on) {
    g_log_journal = on;
}

void log_journal_copy(unsigned level, const char* text, int length) {
    if (!g_log_journal || length <= 0) {
        return;
    }
    char line[LOG_LINE_SIZE + 4];
    int prefix = snprintf(line, sizeof(line), "<%d>", journal_priority(level));
    size_t room = sizeof(line) - static_cast<size_t>(prefix);
    size_t used = static_cast<size_t>(length) < room ? static_cast<size_t>(length) : room;
    memcpy(line + prefix, text, used);
    write_whole(line, static_cast<size_t>(prefix) + used);
}
