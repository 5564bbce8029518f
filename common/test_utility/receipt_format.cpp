/*
 * Sorts the lines of a receipt, fed in order, into kinds and fills a receipt_line whose pieces
 * point into the caller's line rather than copying it. The reader's part moves from head to rows
 * on the first row and to log on the log title, and never moves back, so a log line shaped like a
 * row stays a log line. receipt_reader_start must run before the first line. Comparisons go by the
 * given length, so lines need no terminating NUL.
 */
#include "receipt_format.h"

#include <string.h>

namespace {

enum { PART_HEAD, PART_ROWS, PART_LOG };

int is(const char* line, int length, const char* text) {
    const int n = static_cast<int>(strlen(text));
    return length == n && memcmp(line, text, static_cast<size_t>(n)) == 0;
}

int starts_with(const char* line, int length, const char* prefix) {
    const int n = static_cast<int>(strlen(prefix));
    return length >= n && memcmp(line, prefix, static_cast<size_t>(n)) == 0;
}

receipt_text piece(const char* start, int length) {
    receipt_text t = {start, length};
    return t;
}

// "row N: <CODE> NAME: OUTCOME", where the outcome holds no colon and the
// name may hold any.
int read_row(const char* line, int length, receipt_line* out) {
    if (!starts_with(line, length, "row ")) {
        return 0;
    }
    int at = 4;
    int number = 0;
    const int digits_from = at;
    // At most nine digits, so number cannot overflow an int; a tenth digit fails the ": <" check
    // below and the line is no row.
    while (at < length && line[at] >= '0' && line[at] <= '9' && at - digits_from < 9) {
        number = number * 10 + (line[at] - '0');
        ++at;
    }
    if (at == digits_from || !starts_with(line + at, length - at, ": <")) {
        return 0;
    }
    at += 3;
    const char* close =
        static_cast<const char*>(memchr(line + at, '>', static_cast<size_t>(length - at)));
    if (close == nullptr) {
        return 0;
    }
    out->code = piece(line + at, static_cast<int>(close - (line + at)));
    at = static_cast<int>(close - line) + 1;
    if (!starts_with(line + at, length - at, " ")) {
        return 0;
    }
    ++at;
    // The last colon splits name from outcome: in "row 1: <0001> a: b.sh: done" the name is "a:
    // b.sh" and the outcome is "done". A colon inside the outcome fails the following space check.
    int colon = length - 1;
    while (colon >= at && line[colon] != ':') {
        --colon;
    }
    if (colon < at || colon + 1 >= length || line[colon + 1] != ' ') {
        return 0;
    }
    out->number = number;
    out->name = piece(line + at, colon - at);
    out->outcome = piece(line + colon + 2, length - colon - 2);
    return 1;
}

} // namespace

void receipt_reader_start(receipt_reader* reader) {
    reader->part = PART_HEAD;
}

void receipt_read_line(receipt_reader* reader, const char* line, int length, receipt_line* out) {
    // Zeroing leaves every field a kind does not use empty, and level '\0' for log lines without a
    // letter.
    memset(out, 0, sizeof(*out));
    out->kind = RECEIPT_LINE_BLANK;
    if (reader->part == PART_HEAD && is(line, length, RECEIPT_TITLE)) {
        out->kind = RECEIPT_LINE_TITLE;
        return;
    }
    if (reader->part != PART_LOG && is(line, length, RECEIPT_LOG_TITLE)) {
        reader->part = PART_LOG;
        out->kind = RECEIPT_LINE_LOG_TITLE;
        return;
    }
    if (reader->part != PART_LOG && read_row(line, length, out)) {
        reader->part = PART_ROWS;
        out->kind = RECEIPT_LINE_ROW;
        return;
    }
    if (length == 0) {
        return;
    }
    if (reader->part == PART_ROWS) {
        // A script's output stands below its row, each line led by "    | ".
        // The prefix's last space may have been lost by an editor.
        out->kind = RECEIPT_LINE_OUTPUT;
        // prefix is 5, the prefix without its last space; a line of exactly "    |" gives an empty
        // value.
        int prefix = static_cast<int>(strlen(RECEIPT_OUTPUT_PREFIX)) - 1;
        if (!starts_with(line, length, RECEIPT_OUTPUT_PREFIX) &&
            !(length == prefix && starts_with(line, length, "    |"))) {
            // A line below a row without the prefix is still output, kept whole.
            out->value = piece(line, length);
            return;
        }
        if (prefix < length) {
            ++prefix;
        }
        out->value = piece(line + prefix, length - prefix);
        return;
    }
    if (reader->part == PART_HEAD) {
        // i starts at 1 so the key is never empty; "board: rec-0042" gives key "board" and value
        // "rec-0042". Head lines without ": " stay blank.
        for (int i = 1; i + 1 < length; ++i) {
            if (line[i] == ':' && line[i + 1] == ' ') {
                out->kind = RECEIPT_LINE_HEAD;
                out->key = piece(line, i);
                out->value = piece(line + i + 2, length - i - 2);
                return;
            }
        }
        return;
    }
    out->kind = RECEIPT_LINE_LOG;
    out->value = piece(line, length);
    // The level letter of a log line: "[E]", "[W]", "[I]" or "[D]".
    for (int i = 0; i + 2 < length; ++i) {
        if (line[i] == '[' && line[i + 2] == ']' && strchr("EWID", line[i + 1]) != nullptr &&
            line[i + 1] != '\0') {
            out->level = line[i + 1];
            break;
        }
    }
}

// Only exact matches count: "exit status 3" or "done " is not good.
int receipt_outcome_good(const receipt_text* outcome) {
    return is(outcome->start, outcome->length, "exit status 0") ||
           is(outcome->start, outcome->length, "done");
}
