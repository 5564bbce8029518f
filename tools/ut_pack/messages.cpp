#include "messages.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/base/durable_file.h"
#include "common/base/text_escape.h"
#include "common/log/log_c.h"

const char* g_command = "ut_pack";
int g_json_results = 0;
int g_quiet_warnings = 0;

namespace {

std::string g_first_error;
// The warnings said, for --json.
std::vector<std::string> g_warnings;

// The names of --show-as.
struct shown_name {
    std::string thing;
    std::string name;
};
std::vector<shown_name> g_shown;

bool is_path(const shown_name& s) {
    return s.thing[0] == '/';
}

// A byte that goes on a word (an option) or a path: a THING followed or
// preceded by one is part of another word or path.
int goes_on(char c, int path) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '-' ||
           c == '_' || (path && (c == '.' || c == '/'));
}

// The text with each THING of one kind (paths, or the other words) shown as
// its NAME, the longest THING first where two begin at one place; with
// `percent`, a "%" of a NAME is doubled (the text is a format).
std::string renamed(const std::string& text, int paths, int percent) {
    std::string out;
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const shown_name* best = nullptr;
        if (i == 0 || !goes_on(text[i - 1], paths)) {
            for (const shown_name& s : g_shown) {
                const size_t length = s.thing.size();
                if (is_path(s) != paths || text.compare(i, length, s.thing) != 0 ||
                    n - i < length) {
                    continue;
                }
                const bool bounded =
                    s.thing.back() == '/' || i + length == n || !goes_on(text[i + length], paths);
                if (bounded && (best == nullptr || length > best->thing.size())) {
                    best = &s;
                }
            }
        }
        if (best == nullptr) {
            out += text[i++];
            continue;
        }
        for (const char c : best->name) {
            if (percent && c == '%') {
                out += '%';
            }
            out += c;
        }
        i += best->thing.size();
    }
    return out;
}

__attribute__((format(printf, 1, 0))) std::string vformatted(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) {
        return std::string();
    }
    std::string out(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(&out[0], out.size(), format, args);
    out.resize(static_cast<size_t>(length));
    return out;
}

// The message's format is the tool's own, with the options given to
// --show-as renamed in it; the names that fill it are shown by esc().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
__attribute__((format(printf, 2, 0))) void say(const char* kind, const char* format, va_list args) {
    const std::string words = renamed(format, 0, 1);
    const std::string text = vformatted(words.c_str(), args);
#pragma GCC diagnostic pop
    if (strcmp(kind, "error") == 0 && g_first_error.empty()) {
        g_first_error = text;
    }
    if (strcmp(kind, "warning") == 0) {
        g_warnings.push_back(text);
        if (g_quiet_warnings) {
            return;
        }
    }
    if (strcmp(g_command, "ut_pack") == 0) {
        fprintf(stderr, "ut_pack: %s: %s\n", kind, text.c_str());
    } else {
        fprintf(stderr, "ut_pack: %s: %s: %s\n", g_command, kind, text.c_str());
    }
}

} // namespace

std::string formatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformatted(format, args);
    va_end(args);
    return text;
}

int show_as(const char* thing, const char* name) {
    if (thing[0] == '\0') {
        return 0;
    }
    g_shown.push_back({thing, name});
    return 1;
}

const char* shown_option(const char* option) {
    for (const shown_name& s : g_shown) {
        if (s.thing == option) {
            return s.name.c_str();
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

const std::string& first_error() {
    return g_first_error;
}

const std::vector<std::string>& warnings_said() {
    return g_warnings;
}

void warning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    say("warning", format, args);
    va_end(args);
}

void append_listed(std::string& out, size_t index, size_t count, const std::string& item) {
    out += index == 0 ? "" : index + 1 == count ? " and " : ", ";
    out += item;
}

std::string escaped(const char* text) {
    // Each byte takes at most four ("\xNN").
    std::string out(4 * strlen(text) + 1, '\0');
    escape_text(text, &out[0], static_cast<int>(out.size()));
    out.resize(strlen(out.c_str()));
    return out;
}

std::string esc(const char* text) {
    const std::string out = escaped(text);
    // A path given to --show-as, or a file under a folder given so.
    for (const shown_name& s : g_shown) {
        const size_t length = s.thing.size();
        if (is_path(s) && out.compare(0, length, s.thing) == 0 &&
            (out.size() == length || s.thing.back() == '/')) {
            return s.name + out.substr(length);
        }
    }
    return out;
}

std::string esc(const std::string& text) {
    return esc(text.c_str());
}

// A line of the library with its control bytes shown as \xNN. The
// backslash stays as it is: the library may have escaped the names in it.
std::string show_library_text(const char* text) {
    std::string out(4 * strlen(text) + 1, '\0');
    escape_control_bytes(text, &out[0], static_cast<int>(out.size()));
    out.resize(strlen(out.c_str()));
    return g_shown.empty() ? out : renamed(out, 1, 0);
}

// The library's last error line, as the reason of a failed step.
std::string library_reason() {
    const char* last = log_last_error();
    return show_library_text(last[0] != '\0' ? last : "no reason given");
}

namespace {

// The library's progress lines (-v) pass through here on their way to
// standard error: one write a line, its control bytes shown but its own
// line end kept.
ssize_t write_library_lines(void*, const char* data, size_t size) {
    std::string text(data, size);
    const bool ends_line = !text.empty() && text.back() == '\n';
    if (ends_line) {
        text.pop_back();
    }
    std::string line = show_library_text(text.c_str());
    if (ends_line) {
        line += '\n';
    }
    // A line that cannot be written is lost: standard error has no other
    // place to say so.
    const int written = write_all(STDERR_FILENO, line.data(), line.size());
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
    log_to_stream(g_shown.empty() ? stderr : library_stream(), 0);
}

void show_library_lines() {
    log_to_stream(library_stream(), LVL_DEBUG);
}
