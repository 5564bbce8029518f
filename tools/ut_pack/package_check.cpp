/*
 * Decides, for the host tool, what the daemon will make of a package folder and its work list
 * before anything is packed. list_folder_for_package refuses anything the package cannot hold,
 * while list_folder_files only collects what is there. read_listing_facts then scans each listed
 * file's bytes through the line_ends_* steps and stores the result beside its name.
 * review_work_list and unstartable_row read those facts through the listing, so read_listing_facts
 * must run first. The explain_work_list_* functions redo the daemon's reader piece by piece and
 * turn its first refusal into one sentence.
 */
#include "package_check.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>

#include "common/base/scoped_handle.h"
#include "common/base/text_escape.h"
#include "messages.h"

namespace {

// An outside name as it may be printed: escaped whole.
struct shown {
    // whole must stay declared before text: members are built in declaration order, and text
    // points into whole's buffer. A temporary shown inside a formatted(...) call lives to the end
    // of that full expression, so its text is still valid there.
    std::string whole;
    const char* text;
    explicit shown(const char* name) : whole(escaped(name)), text(whole.c_str()) {}
    // Copying is deleted because a copy's text would still point into the first object's string.
    shown(const shown&) = delete;
    shown& operator=(const shown&) = delete;
};

// Formats into a fixed buffer and silently cuts anything longer than size bytes; size must be
// positive, since it is converted to size_t.
__attribute__((format(printf, 3, 4))) void say(char* out, int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(out, static_cast<size_t>(size), format, args);
    va_end(args);
}

// Inserts a name into a listing kept in name order.
void insert_sorted(folder_listing* out, const char* name) {
    // One insertion-sort step: larger names are shifted up one slot until the gap sits in name
    // order. Inserting "b" into {"a", "c"} moves "c" to slot 2 and writes "b" at 1. An equal name
    // stops the shift, so a duplicate goes after its twin. The caller must ensure count <
    // PACKAGE_MAX_FILES, or names[count] is past the array.
    int at = out->count;
    while (at > 0 && strcmp(out->names[at - 1], name) > 0) {
        memcpy(out->names[at], out->names[at - 1], sizeof(out->names[at]));
        --at;
    }
    snprintf(out->names[at], sizeof(out->names[at]), "%s", name);
    ++out->count;
}

} // namespace

int list_folder_for_package(const char* folder, folder_listing* out, std::string* why) {
    out->count = 0;
    scoped_dir dir(opendir(folder));
    if (!dir) {
        *why = formatted("cannot read the folder %s: %s", shown(folder).text, strerror(errno));
        return 0;
    }
    int files = 0;
    // errno is cleared so that when readdir returns null, the check after the loop can tell the
    // end of the folder (errno still 0) from a read error.
    errno = 0;
    while (struct dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
            continue;
        }
        char path[PATH_MAX];
        // snprintf returns the length it wanted to write; a value of at least the buffer size
        // means the path was cut.
        if (snprintf(path, sizeof(path), "%s/%s", folder, name) >= static_cast<int>(sizeof(path))) {
            *why = formatted("path too long: %s/%s", shown(folder).text, shown(name).text);
            return 0;
        }
        struct stat st;
        // lstat rather than stat, so a symbolic link is seen as itself and refused below, not as
        // the file it names.
        if (lstat(path, &st) != 0) {
            *why = formatted("cannot read %s: %s", shown(path).text, strerror(errno));
            return 0;
        }
        // A link is never followed, with --force or without: what it names
        // may change before the board runs the package, or lie outside it.
        if (S_ISLNK(st.st_mode)) {
            *why = formatted(
                "%s is a symbolic link: a package holds plain files only; copy the file itself "
                "into the folder",
                shown(name).text);
            return 0;
        }
        if (S_ISDIR(st.st_mode)) {
            *why =
                formatted("%s is a sub-folder: a package holds plain files only", shown(name).text);
            return 0;
        }
        if (!S_ISREG(st.st_mode)) {
            *why = formatted("%s is not a plain file", shown(name).text);
            return 0;
        }
        if (has_control_bytes(name)) {
            *why = formatted("the name %s holds control bytes: the daemon refuses such a name",
                             shown(name).text);
            return 0;
        }
        // Counted in bytes; refusing longer names here means insert_sorted never cuts one.
        if (strlen(name) > PACKAGE_NAME_MAX) {
            *why = formatted("the name %s has %zu bytes; a package takes names of at most %d",
                             shown(name).text, strlen(name), PACKAGE_NAME_MAX);
            return 0;
        }
        // Counting goes on past the limit so the refusal can give the full count. The names kept
        // are the first ones readdir returns, not the first in name order.
        if (files < PACKAGE_MAX_FILES) {
            insert_sorted(out, name);
        }
        ++files;
        // Cleared again before the next readdir, because the calls in the loop body may have left
        // errno set.
        errno = 0;
    }
    if (errno != 0) {
        *why = formatted("cannot read the folder %s: %s", shown(folder).text, strerror(errno));
        return 0;
    }
    // Exactly PACKAGE_MAX_FILES files pass. On this refusal alone the listing is emptied; the
    // earlier refusals leave the names read so far.
    if (files > PACKAGE_MAX_FILES) {
        *why = formatted("%d files: a package holds at most %d", files, PACKAGE_MAX_FILES);
        out->count = 0;
        return 0;
    }
    return 1;
}

int list_folder_files(const char* folder, folder_listing* out) {
    out->count = 0;
    scoped_dir dir(opendir(folder));
    if (!dir) {
        return 0;
    }
    while (struct dirent* entry = readdir(dir.get())) {
        // Goes by d_type alone: links, folders and entries whose type the file system does not
        // report are skipped. Over-long names and files past the limit are dropped without a word.
        // A read error during the walk still returns 1.
        if (entry->d_type == DT_REG && strlen(entry->d_name) <= PACKAGE_NAME_MAX &&
            out->count < PACKAGE_MAX_FILES) {
            insert_sorted(out, entry->d_name);
        }
    }
    return 1;
}

int listing_has(const folder_listing* listing, const char* name) {
    for (int i = 0; i < listing->count; ++i) {
        if (strcmp(listing->names[i], name) == 0) {
            return 1;
        }
    }
    return 0;
}

const char* listing_other_case(const folder_listing* listing, const char* name) {
    for (int i = 0; i < listing->count; ++i) {
        // Skips the exact match, so a listing holding only "run.sh" gives null for "run.sh" but
        // "run.sh" for "Run.sh". When several names differ only in case, the first in name order
        // is returned.
        if (strcasecmp(listing->names[i], name) == 0 && strcmp(listing->names[i], name) != 0) {
            return listing->names[i];
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Why a work list is refused: the reader's own steps, told in words.

namespace {

// Why the field between open and close (the row code, the name) of a line
// is one the daemon refuses: missing, not closed, or longer than its buffer
// of size bytes takes; 0 when it takes it.
int explain_marked_field(const char* piece, char open_mark, char close_mark, int size,
                         const char* what, char* why, int why_size) {
    const char* open = strchr(piece, open_mark);
    // The closing mark is looked for only after the first opening mark, so "}x{" reads as an
    // unclosed field.
    const char* close = open != nullptr ? strchr(open + 1, close_mark) : nullptr;
    if (open == nullptr) {
        say(why, why_size, "no %s: the line has no '%c'", what, open_mark);
        return 1;
    }
    if (close == nullptr) {
        say(why, why_size, "the %s is not closed by '%c'", what, close_mark);
        return 1;
    }
    // close - open is the field's length plus one, and size counts the terminator. For size 5,
    // "<0001>" gives 5 and passes, while "<00001>" gives 6 and is told as 5 bytes where at most 4
    // fit.
    if (close - open > size) {
        say(why, why_size, "the %s has %d bytes; the daemon takes at most %d", what,
            static_cast<int>(close - open - 1), size - 1);
        return 1;
    }
    return 0;
}

} // namespace

int explain_work_list_piece(const char* piece, char* why, int why_size) {
    const size_t length = strlen(piece);
    // Pieces under 3 bytes cannot hold a code and a name. "\r\n", for one, has length 2 and gets
    // its own wording.
    if (length < 3) {
        if (strcmp(piece, "\n") == 0 || length == 0) {
            say(why, why_size, "a blank line");
        } else if (strcmp(piece, "\r\n") == 0) {
            say(why, why_size, "a blank line (a carriage return and a line end)");
        } else if (strcmp(piece, "\r") == 0) {
            say(why, why_size, "a line of a carriage return only");
        } else {
            say(why, why_size, "a line of fewer than 3 bytes");
        }
        return 1;
    }
    // || stops at the first refusal, so only the row code's reason is written when both fields are
    // wrong.
    return explain_marked_field(piece, '<', '>', TASK_ROW_STATE_SIZE, "row code", why, why_size) ||
           explain_marked_field(piece, '{', '}', TASK_ROW_NAME_SIZE, "name", why, why_size);
}

int explain_work_list_stream(FILE* stream, char* why, int why_size) {
    // Sized WORK_LIST_PIECE + 1 so fgets returns at most 511 bytes at a time, the same pieces the
    // daemon reads. A longer line is split, and its rest is checked as a row of its own.
    char piece[WORK_LIST_PIECE + 1] = "";
    int line = 1;
    int rows = 0;
    int continued = 0; // the piece is the rest of a line longer than a piece
    while (fgets(piece, sizeof(piece), stream) != nullptr) {
        char reason[160];
        // Checked before the piece itself: once WORK_LIST_ROWS pieces have been accepted, any
        // further piece is reported, well formed or not.
        const int too_many = rows == WORK_LIST_ROWS;
        if (too_many) {
            say(reason, sizeof(reason), "more than %d rows; the daemon reads at most %d",
                WORK_LIST_ROWS, WORK_LIST_ROWS);
        }
        if (too_many || explain_work_list_piece(piece, reason, sizeof(reason))) {
            size_t length = strlen(piece);
            // The line end is dropped only for display; it has already been checked with the
            // piece.
            if (length > 0 && piece[length - 1] == '\n') {
                piece[length - 1] = '\0';
            }
            // The line as it stands, escaped and cut to a screen's width.
            char text[84];
            // A zero return is taken to mean the line did not fit in text, and it is shown
            // followed by "...".
            int whole = escape_text(piece, text, sizeof(text));
            say(why, why_size,
                "line %d: '%s%s': %s%s; a row reads '<0001>{script.sh}' or "
                "'<0002>{remove_temp_folder}'",
                line, text, whole ? "" : "...", reason,
                continued ? " (the line is longer than 511 bytes: the daemon reads the rest "
                            "as a row of its own)"
                          : "");
            return 1;
        }
        // Every accepted piece counts as a row, including a piece that continues a long line, as
        // the daemon counts them.
        ++rows;
        const size_t length = strlen(piece);
        // The line number moves on only when a piece ends with its line end, so all the pieces of
        // one long line report the same number.
        continued = length > 0 && piece[length - 1] != '\n';
        if (!continued) {
            ++line;
        }
    }
    return 0;
}

int explain_work_list(const char* path, char* why, int why_size) {
    scoped_file f(fopen(path, "r"));
    // A file that cannot be opened returns 0, the same answer as a list the reader would accept.
    return f ? explain_work_list_stream(f.get(), why, why_size) : 0;
}

// ---------------------------------------------------------------------------
// Line ends

void line_ends_begin(line_ends_scan* scan) {
    scan->crlf = 0;
    scan->cr_only = 0;
    scan->first_line_crlf = 0;
    scan->first_line_cr = 0;
    // hash starts at -1 for unknown, and previous at -1 so that the first byte is never taken as
    // following a CR.
    scan->hash = -1;
    scan->first_line = 1;
    scan->previous = -1;
    scan->at = 0;
}

void line_ends_feed(line_ends_scan* scan, const unsigned char* data, size_t length) {
    for (size_t i = 0; i < length; ++i, ++scan->at) {
        const int c = data[i];
        // Byte 0 sets hash to whether it is '#'; byte 1 keeps it at 1 only if it is '!'. A
        // one-byte file "#" therefore still has hash 1, which line_ends_facts excludes with at >=
        // 2.
        if (scan->at == 0) {
            scan->hash = c == '#';
        } else if (scan->at == 1 && scan->hash == 1) {
            scan->hash = c == '!';
        }
        // A CR is judged by the byte after it; previous carries over between feed calls, so a CR
        // LF split across two buffers still counts. A CR as the very last byte is never judged.
        if (scan->previous == '\r') {
            if (c == '\n') {
                scan->crlf = 1;
                // Runs before first_line is cleared at the LF below, so the LF that ends the first
                // line still counts toward first_line_crlf.
                scan->first_line_crlf |= scan->first_line;
            } else {
                scan->cr_only = 1;
            }
        }
        if (c == '\n') {
            scan->first_line = 0;
        }
        // The board reads the first 256 bytes of a script for its "#!" line.
        if (c == '\r' && scan->first_line && scan->at < 256) {
            scan->first_line_cr = 1;
        }
        scan->previous = c;
    }
}

file_facts line_ends_facts(const line_ends_scan* scan) {
    file_facts facts;
    // For example, "#!/bin/sh\r\necho\n" gives hash_bang 1, interpreter_cr 1 and
    // LINE_ENDS_CRLF_HASH. A file with no "#!" is never marked interpreter_cr.
    facts.hash_bang = scan->hash == 1 && scan->at >= 2;
    facts.interpreter_cr = facts.hash_bang && scan->first_line_cr;
    // Order of precedence: any lone CR wins over CRLF, and a CRLF first line counts only in a "#!"
    // file.
    if (scan->cr_only) {
        facts.line_ends = LINE_ENDS_CR_ONLY;
    } else if (scan->first_line_crlf && facts.hash_bang) {
        facts.line_ends = LINE_ENDS_CRLF_HASH;
    } else {
        facts.line_ends = scan->crlf ? LINE_ENDS_CRLF : LINE_ENDS_UNIX;
    }
    return facts;
}

file_facts facts_of_file(const char* path) {
    line_ends_scan scan;
    line_ends_begin(&scan);
    // Binary mode, so the bytes are seen as stored. A file that cannot be opened gives the facts
    // of an empty scan; a read error simply ends the loop.
    scoped_file f(fopen(path, "rb"));
    if (f) {
        unsigned char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof(buffer), f.get())) > 0) {
            line_ends_feed(&scan, buffer, got);
        }
    }
    return line_ends_facts(&scan);
}

void read_listing_facts(const char* folder, folder_listing* listing) {
    for (int i = 0; i < listing->count; ++i) {
        char path[PATH_MAX];
        // No separator is added, so folder must end in "/". A path too long for the buffer is cut,
        // and that file then reads as unopenable.
        snprintf(path, sizeof(path), "%s%s", folder, listing->names[i]);
        listing->facts[i] = facts_of_file(path);
    }
}

// ---------------------------------------------------------------------------
// The walk, row by row

namespace {

// Adds a sentence to the row's note ("; " between two).
__attribute__((format(printf, 2, 3))) void note(row_review* r, const char* format, ...) {
    const size_t n = strlen(r->note);
    // The separator is added only when there is room for it. Once the note is full, the next
    // sentence is cut or dropped.
    if (n > 0 && n + 2 < sizeof(r->note)) {
        strcat(r->note, "; ");
    }
    const size_t at = strlen(r->note);
    va_list args;
    va_start(args, format);
    vsnprintf(r->note + at, sizeof(r->note) - at, format, args);
    va_end(args);
}

// The part of a script row's name before its first blank, when it names a
// file of the package: "update.sh --full" is a script with arguments.
int names_script_with_arguments(const char* name, const folder_listing* files) {
    const char* space = strchr(name, ' ');
    // A name beginning with a blank is not treated as a script with arguments.
    if (space == nullptr || space == name) {
        return 0;
    }
    char first[TASK_ROW_NAME_SIZE];
    snprintf(first, sizeof(first), "%.*s", static_cast<int>(space - name), name);
    // The first word must itself be a plain script name and a file of the listing.
    return is_plain_script_name(first) && listing_has(files, first);
}

// 1 when the name ends in ".sh".
int is_sh_name(const char* name) {
    const size_t n = strlen(name);
    return n >= 3 && strcmp(name + n - 3, ".sh") == 0;
}

// A word on a script the daemon will start, from its bytes. The board
// starts it as a shell command line of its path alone: the kernel runs the
// interpreter its "#!" line names, and a file without one is read by
// /bin/sh itself.
void review_script_text(const folder_listing* files, const char* name, row_review* r) {
    // These defaults (no CR, "#!" present) give a name missing from the listing no note at all.
    // The loop keeps the last match.
    file_facts facts = {LINE_ENDS_UNIX, 1, 0};
    for (int i = 0; i < files->count; ++i) {
        if (strcmp(files->names[i], name) == 0) {
            facts = files->facts[i];
        }
    }
    // Returns at once, so a script the board cannot start gets only this error, not the line-end
    // warning too.
    if (facts.interpreter_cr) {
        // The board refuses the package (work_list_unstartable_row).
        r->error = 1;
        note(r,
             "the script %s has CRLF line ends: its first line names an interpreter ending "
             "in a carriage return (\"/bin/sh\\r\"), and on the board it cannot start: "
             "the board refuses the package; save it with LF line ends",
             shown(name).text);
        return;
    }
    switch (facts.line_ends) {
    case LINE_ENDS_CRLF_HASH:
    case LINE_ENDS_CRLF:
    case LINE_ENDS_CR_ONLY:
        r->warning = 1;
        note(r,
             "the script %s has CRLF or CR line ends: the board's shell takes the carriage "
             "returns as part of its commands",
             shown(name).text);
        break;
    default:
        break;
    }
    // A ".sh" name without "#!" passes, since /bin/sh is then the intended reader.
    if (!facts.hash_bang && !is_sh_name(name)) {
        r->warning = 1;
        note(r,
             "the script %s does not begin with \"#!\": the board runs it with /bin/sh as shell "
             "commands; begin it with \"#!\" and its interpreter (\"#!/usr/bin/python3\"), or "
             "name it .sh if it is a shell script",
             shown(name).text);
    }
}

} // namespace

// out must have room for list->count reviews. failed records that an earlier row failed, and
// temp_removed that remove_temp_folder has run. Rows after a failure are still reviewed and their
// errors counted, though their fate becomes ROW_NOT_REACHED.
int review_work_list(const work_list_table* list, const folder_listing* files, row_review* out) {
    int errors = 0;
    int temp_removed = 0;
    int failed = 0;
    for (int i = 0; i < list->count; ++i) {
        const task_row* row = &list->rows[i];
        row_review* r = &out[i];
        r->error = 0;
        r->warning = 0;
        r->note[0] = '\0';
        const shown name(row->name);
        int fate;
        if (strcmp(row->state, TASK_ROW_SCRIPT) == 0) {
            fate = ROW_FAILS;
            // For "update.sh --full" with update.sh in the package, the advice reads: exec
            // "$(dirname "$0")/update.sh" --full.
            if (!is_plain_script_name(row->name) && names_script_with_arguments(row->name, files)) {
                r->error = 1;
                const char* space = strchr(name.text, ' ');
                note(r,
                     "the daemon refuses the script name '%s': the board runs a bare script "
                     "name, without arguments; name a wrapper script in the row, whose command "
                     "is: exec \"$(dirname \"$0\")/%.*s\"%s",
                     name.text, static_cast<int>(space - name.text), name.text, space);
            } else if (!is_plain_script_name(row->name)) {
                r->error = 1;
                char plain[TASK_ROW_NAME_SIZE];
                // Fills plain with the new name the note suggests.
                plain_script_name_for(row->name, plain, sizeof(plain));
                note(r,
                     "the daemon refuses the script name '%s': a script's name holds only "
                     "A-Z a-z 0-9 . _ - (and begins with none of -); rename the script %s, in "
                     "the package and in the row",
                     name.text, shown(plain).text);
            } else if (!listing_has(files, row->name)) {
                r->error = 1;
                const char* other = listing_other_case(files, row->name);
                if (other != nullptr) {
                    note(r,
                         "the script %s is not in the package (did you mean %s? the board "
                         "tells letter cases apart)",
                         name.text, shown(other).text);
                } else {
                    note(r, "the script %s is not in the package", name.text);
                }
            } else if (temp_removed) {
                r->error = 1;
                note(r,
                     "comes after %s: the script is gone by then: the board refuses the "
                     "package; put %s last",
                     BUILTIN_REMOVE_TEMP_FOLDER, BUILTIN_REMOVE_TEMP_FOLDER);
            } else {
                review_script_text(files, row->name, r);
                // Warnings alone leave the row running its script; only an error makes it fail.
                fate = r->error ? ROW_FAILS : ROW_RUNS_SCRIPT;
            }
        } else if (strcmp(row->state, TASK_ROW_FUNCTION) == 0) {
            // Built-ins match only in exact case; a case-only match is reported below with the
            // right spelling.
            if (strcmp(row->name, BUILTIN_REMOVE_TEMP_FOLDER) == 0 ||
                strcmp(row->name, BUILTIN_REMOVE_UPDATE_FILE) == 0) {
                fate = ROW_RUNS_FUNCTION;
                // Only remove_temp_folder takes the scripts away; remove_update_file leaves later
                // script rows alone.
                temp_removed |= strcmp(row->name, BUILTIN_REMOVE_TEMP_FOLDER) == 0;
            } else {
                fate = ROW_FAILS;
                r->error = 1;
                const char* builtin = strcasecmp(row->name, BUILTIN_REMOVE_TEMP_FOLDER) == 0
                                          ? BUILTIN_REMOVE_TEMP_FOLDER
                                      : strcasecmp(row->name, BUILTIN_REMOVE_UPDATE_FILE) == 0
                                          ? BUILTIN_REMOVE_UPDATE_FILE
                                          : nullptr;
                if (builtin != nullptr) {
                    note(r,
                         "'%s' is not a built-in function (did you mean %s? the board tells "
                         "letter cases apart)",
                         name.text, builtin);
                } else {
                    note(r, "'%s' is not a built-in function (%s, %s)", name.text,
                         BUILTIN_REMOVE_TEMP_FOLDER, BUILTIN_REMOVE_UPDATE_FILE);
                }
            }
        } else {
            // An unknown code ends nothing: the walk goes on past it, so this is only a warning.
            fate = ROW_PASSED_OVER;
            r->warning = 1;
            note(r, "code '%s' is neither %s nor %s: the daemon passes over the row",
                 shown(row->state).text, TASK_ROW_SCRIPT, TASK_ROW_FUNCTION);
        }
        // failed is read before it is updated, so the first failing row shows ROW_FAILS and only
        // the rows after it show ROW_NOT_REACHED.
        r->fate = failed ? ROW_NOT_REACHED : fate;
        failed |= fate == ROW_FAILS;
        errors += r->error;
    }
    return errors;
}

namespace {

// The callback unstartable_row hands to work_list_unstartable_row. It answers from the listing and
// its stored facts alone, without reading the folder again.
void read_listed_script(const char* name, void* context, script_start_facts* out) {
    const folder_listing* files = static_cast<const folder_listing*>(context);
    out->present = 0;
    out->interpreter_cr = 0;
    for (int i = 0; i < files->count; ++i) {
        if (strcmp(files->names[i], name) == 0) {
            out->present = 1;
            out->interpreter_cr = files->facts[i].interpreter_cr;
        }
    }
}

} // namespace

int unstartable_row(const work_list_table* list, const folder_listing* files, char* why,
                    int why_size) {
    // The const_cast only fits the void* context; read_listed_script turns it back into a const
    // listing and only reads it.
    return work_list_unstartable_row(list, read_listed_script, const_cast<folder_listing*>(files),
                                     1, why, why_size);
}

int work_list_does_nothing(const work_list_table* list) {
    for (int i = 0; i < list->count; ++i) {
        // Only the exact codes count; a row passed over for any other code does nothing.
        if (strcmp(list->rows[i].state, TASK_ROW_SCRIPT) == 0 ||
            strcmp(list->rows[i].state, TASK_ROW_FUNCTION) == 0) {
            return 0;
        }
    }
    return 1;
}

const char* row_fate_text(int fate) {
    switch (fate) {
    case ROW_RUNS_SCRIPT:
        return "runs the script";
    case ROW_RUNS_FUNCTION:
        return "runs the built-in";
    case ROW_PASSED_OVER:
        return "passed over";
    case ROW_FAILS:
        return "FAILS, ends the walk";
    default:
        // Covers ROW_NOT_REACHED and any value outside the enum.
        return "not reached";
    }
}
