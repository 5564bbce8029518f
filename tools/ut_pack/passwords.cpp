/*
 * Reads passwords of secret keys into the caller's buffer: the first line of a file, or a line
 * typed on the controlling terminal with echo off. new_password takes one from the file, or asks
 * twice on the terminal and compares the two, then refuses an empty result.
 */
#include "passwords.h"

#include <errno.h>
#include <sodium.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>

#include "common/base/scoped_handle.h"
#include "messages.h"

namespace {

// Removes a line end from text read with fgets.
void chomp(char* text) {
    size_t n = strlen(text);
    // Strips every trailing CR and LF, so a file saved with CRLF gives the same password.
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) {
        text[--n] = '\0';
    }
}

} // namespace

int password_from_file(const char* path, char* out, int size) {
    scoped_file f(fopen(path, "r"));
    if (!f) {
        error("cannot read the password file %s: %s", esc(path).c_str(), strerror(errno));
        return 0;
    }
    if (fgets(out, size, f.get()) == nullptr) {
        // An empty file gives an empty password; new_password then refuses it.
        out[0] = '\0';
    }
    chomp(out);
    return 1;
}

int password_from_terminal(const char* prompt, char* out, int size) {
    // The terminal is opened directly, so redirected standard input or output does not matter.
    scoped_file tty(fopen("/dev/tty", "r+"));
    if (!tty) {
        error("no terminal to ask for the password on: give --password-file FILE");
        return 0;
    }
    const int fd = fileno(tty.get());
    struct termios old;
    // When the terminal's settings cannot be read, the line is read with echo left on.
    const int have_termios = tcgetattr(fd, &old) == 0;
    if (have_termios) {
        struct termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still echoes the newline, so later output starts on its own line.
        quiet.c_lflag |= ECHONL;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    fputs(prompt, tty.get());
    fflush(tty.get());
    const int got = fgets(out, size, tty.get()) != nullptr;
    if (have_termios) {
        // Echo is restored before the result is checked, so it comes back even when nothing was
        // read.
        tcsetattr(fd, TCSAFLUSH, &old);
    }
    if (!got) {
        error("no password given");
        return 0;
    }
    chomp(out);
    return 1;
}

int new_password(const char* password_file, char* out, int size) {
    if (password_file != nullptr) {
        if (!password_from_file(password_file, out, size)) {
            return 0;
        }
    } else {
        static char again[PASSWORD_MAX];
        if (!password_from_terminal("Password: ", out, size) ||
            !password_from_terminal("Password (one more time): ", again, sizeof(again))) {
            return 0;
        }
        const int same = strcmp(out, again) == 0;
        // The second copy is zeroed whether or not the two matched.
        sodium_memzero(again, sizeof(again));
        if (!same) {
            error("the passwords do not match");
            return 0;
        }
    }
    // Checked for both sources: an empty line in the file is refused too.
    if (out[0] == '\0') {
        error("an empty password: use --no-password for a key without one");
        return 0;
    }
    return 1;
}
