#include "messages.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/base/durable_file.h"
#include "common/base/text_escape.h"
#include "common/log/log_c.h"

const char* g_command = "ut_pack";
int g_json_results = 0;
int g_quiet_warnings = 0;

namespace {

char g_first_error[4096];
// The warnings said, for --json: the first WARNINGS_KEPT of them.
enum { WARNINGS_KEPT = 64, WARNING_SIZE = 4096 };
char g_warnings[WARNINGS_KEPT][WARNING_SIZE];
int g_warning_count;

// The names of --show-as.
enum { SHOWN_NAMES_MAX = 64, SHOWN_TEXT_SIZE = 4 * PATH_MAX + 1 };
struct shown_name {
    char thing[1024];
    char name[1024];
    size_t length; // of thing
};
shown_name g_shown[SHOWN_NAMES_MAX];
int g_shown_count;

int is_path(const shown_name& s) {
    return s.thing[0] == '/';
}

// A byte that goes on a word (an option) or a path: a THING followed or
// preceded by one is part of another word or path.
int goes_on(char c, int path) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '-' ||
           c == '_' || (path && (c == '.' || c == '/'));
}

// Appends one byte to out (of size bytes, used so far), cutting at its end.
void put(char* out, size_t size, size_t* used, char c) {
    if (*used + 1 < size) {
        out[(*used)++] = c;
    }
    out[*used] = '\0';
}

// The text with each THING of one kind (paths, or the other words) shown as
// its NAME, the longest THING first where two begin at one place; with
// `percent`, a "%" of a NAME is doubled (the text is a format). Into out,
// cut at its size.
void renamed(const char* text, int paths, int percent, char* out, size_t size) {
    size_t used = 0;
    out[0] = '\0';
    const size_t n = strlen(text);
    for (size_t i = 0; i < n;) {
        const shown_name* best = nullptr;
        if (i == 0 || !goes_on(text[i - 1], paths)) {
            for (int k = 0; k < g_shown_count; ++k) {
                const shown_name& s = g_shown[k];
                if (is_path(s) != paths || n - i < s.length ||
                    memcmp(text + i, s.thing, s.length) != 0) {
                    continue;
                }
                const int bounded =
                    s.thing[s.length - 1] == '/' || !goes_on(text[i + s.length], paths);
                if (bounded && (best == nullptr || s.length > best->length)) {
                    best = &s;
                }
            }
        }
        if (best == nullptr) {
            put(out, size, &used, text[i++]);
            continue;
        }
        for (const char* c = best->name; *c != '\0'; ++c) {
            if (percent && *c == '%') {
                put(out, size, &used, '%');
            }
            put(out, size, &used, *c);
        }
        i += best->length;
    }
}

// The message's format is the tool's own, with the options given to
// --show-as renamed in it; the names that fill it are shown by esc().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
__attribute__((format(printf, 2, 0))) void say(const char* kind, const char* format, va_list args) {
    static char words[SHOWN_TEXT_SIZE];
    renamed(format, 0, 1, words, sizeof(words));
    if (strcmp(kind, "error") == 0 && g_first_error[0] == '\0') {
        va_list copy;
        va_copy(copy, args);
        vsnprintf(g_first_error, sizeof(g_first_error), words, copy);
        va_end(copy);
    }
    if (strcmp(kind, "warning") == 0) {
        if (g_warning_count < WARNINGS_KEPT) {
            va_list copy;
            va_copy(copy, args);
            vsnprintf(g_warnings[g_warning_count], WARNING_SIZE, words, copy);
            va_end(copy);
            ++g_warning_count;
        }
        if (g_quiet_warnings) {
            return;
        }
    }
    if (strcmp(g_command, "ut_pack") == 0) {
        fprintf(stderr, "ut_pack: %s: ", kind);
    } else {
        fprintf(stderr, "ut_pack: %s: %s: ", g_command, kind);
    }
    vfprintf(stderr, words, args);
    fputc('\n', stderr);
}
#pragma GCC diagnostic pop

} // namespace

int show_as(const char* thing, const char* name) {
    if (g_shown_count >= SHOWN_NAMES_MAX || thing[0] == '\0' ||
        strlen(thing) >= sizeof(g_shown[0].thing) || strlen(name) >= sizeof(g_shown[0].name)) {
        return 0;
    }
    shown_name& s = g_shown[g_shown_count++];
    snprintf(s.thing, sizeof(s.thing), "%s", thing);
    snprintf(s.name, sizeof(s.name), "%s", name);
    s.length = strlen(s.thing);
    return 1;
}

const char* shown_option(const char* option) {
    for (int k = 0; k < g_shown_count; ++k) {
        if (strcmp(g_shown[k].thing, option) == 0) {
            return g_shown[k].name;
        }
    }
    return option;
}

void error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    say("error", format, args);
    va_end(args);
}

const char* first_error() {
    return g_first_error;
}

int warning_count() {
    return g_warning_count;
}

const char* warning_text(int index) {
    return g_warnings[index];
}

void warning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    say("warning", format, args);
    va_end(args);
}

void append_listed(char* out, size_t size, size_t index, size_t count, const char* item) {
    const size_t used = strlen(out);
    if (used + 1 < size) {
        snprintf(out + used, size - used, "%s%s",
                 index == 0           ? ""
                 : index + 1 == count ? " and "
                                      : ", ",
                 item);
    }
}

// An outside text made fit to print: escape_text into one of a few rotating
// buffers, each large enough for a path escaped whole.
const char* esc(const char* text) {
    static char buffers[4][4 * PATH_MAX + 1];
    static int next = 0;
    char* out = buffers[next];
    next = (next + 1) % 4;
    escape_text(text, out, sizeof(buffers[0]));
    // A path given to --show-as, or a file under a folder given so.
    for (int k = 0; k < g_shown_count; ++k) {
        const shown_name& s = g_shown[k];
        if (is_path(s) && strncmp(out, s.thing, s.length) == 0 &&
            (out[s.length] == '\0' || s.thing[s.length - 1] == '/')) {
            char shown[sizeof(buffers[0])];
            snprintf(shown, sizeof(shown), "%s%s", s.name, out + s.length);
            snprintf(out, sizeof(buffers[0]), "%s", shown);
            break;
        }
    }
    return out;
}

// A line of the library with its control bytes shown as \xNN. The
// backslash stays as it is: the library may have escaped the names in it.
void show_library_text(const char* text, char* out, size_t size) {
    escape_control_bytes(text, out, static_cast<int>(size));
    if (g_shown_count > 0) {
        static char shown[SHOWN_TEXT_SIZE];
        renamed(out, 1, 0, shown, sizeof(shown));
        snprintf(out, size, "%s", shown);
    }
}

// The library's last error line, as the reason of a failed step.
const char* library_reason() {
    static char shown[4 * 512 + 1];
    const char* last = log_last_error();
    show_library_text(last[0] != '\0' ? last : "no reason given", shown, sizeof(shown));
    return shown;
}

namespace {

// The library's progress lines (-v) pass through here on their way to
// standard error: one write a line, its control bytes shown but its own
// line end kept.
ssize_t write_library_lines(void*, const char* data, size_t size) {
    char line[4 * 1024 + 2];
    char text[1024 + 1];
    size_t length = size < sizeof(text) - 1 ? size : sizeof(text) - 1;
    memcpy(text, data, length);
    text[length] = '\0';
    const int ends_line = length > 0 && text[length - 1] == '\n';
    if (ends_line) {
        text[length - 1] = '\0';
    }
    show_library_text(text, line, sizeof(line) - 1);
    if (ends_line) {
        strcat(line, "\n");
    }
    // A line that cannot be written is lost: standard error has no other
    // place to say so.
    const int written = write_all(STDERR_FILENO, line, strlen(line));
    (void)written;
    return static_cast<ssize_t>(size);
}

} // namespace

namespace {

// The stream through which the library's lines pass (write_library_lines).
FILE* library_stream() {
    static FILE* stream = nullptr;
    if (stream == nullptr) {
        cookie_io_functions_t functions = {nullptr, write_library_lines, nullptr, nullptr};
        stream = fopencookie(nullptr, "w", functions);
        if (stream == nullptr) {
            stream = stderr;
        } else {
            // Unbuffered: each line of the library reaches the filter in one
            // piece.
            setvbuf(stream, nullptr, _IONBF, 0);
        }
    }
    return stream;
}

} // namespace

// The library's errors as they are; with --show-as, through the filter that
// shows the paths by their names.
void show_library_errors() {
    log_to_stream(g_shown_count == 0 ? stderr : library_stream(), 0);
}

void show_library_lines() {
    log_to_stream(library_stream(), LVL_DEBUG);
}
