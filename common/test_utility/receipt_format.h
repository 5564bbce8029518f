// The receipt's format, written by the daemon on the stick and read by
// ut_pack (and through it the page): its title, the head lines "KEY: VALUE",
// a line for each row of the work list with the script's last output below
// it, then the log part. One place for both sides.
//
//   usb_tools receipt
//   board: rec-0042
//   version: 8
//   time: 10.12.2026 16:12:21 682
//   package: taken in
//   signature: not checked
//   row 1: <0001> service_report.sh: exit status 3
//       | report: disk full
//   log:
//   10.12.2026 16:12:10 189 [I] src/usb_tools.cpp ...
#pragma once

#define RECEIPT_TITLE "usb_tools receipt"
#define RECEIPT_HEAD_FORMAT "%s: %s\n"
#define RECEIPT_ROW_FORMAT "row %d: <%s> %s: %s\n"
#define RECEIPT_OUTPUT_PREFIX "    | "
#define RECEIPT_LOG_TITLE "log:"
#define RECEIPT_LEFT_OUT_FORMAT "log lines left out: %d (the receipt's log part is full)\n"
// The head line "package:" and its two values.
#define RECEIPT_PACKAGE_KEY "package"
#define RECEIPT_TAKEN_IN "taken in"
#define RECEIPT_REFUSED "refused"

// What a line of a receipt is.
enum {
    RECEIPT_LINE_TITLE,
    RECEIPT_LINE_HEAD,   // key and value
    RECEIPT_LINE_ROW,    // number, code, name, outcome
    RECEIPT_LINE_OUTPUT, // value: a line of the row's output
    RECEIPT_LINE_LOG_TITLE,
    RECEIPT_LINE_LOG,   // value: the line, level: its letter ('\0' when none)
    RECEIPT_LINE_BLANK, // an empty line, or one that belongs to no part
};

// A piece of a line: [start, start + length).
struct receipt_text {
    const char* start;
    int length;
};

struct receipt_line {
    int kind;
    receipt_text key, value;          // head; value alone for output and log
    int number;                       // row
    receipt_text code, name, outcome; // row
    char level;                       // log: 'E', 'W', 'I', 'D' or '\0'
};

// Reads a receipt one line at a time, in order; the part it is in follows
// from the lines before.
struct receipt_reader {
    int part;
};

void receipt_reader_start(receipt_reader* reader);

// Tells what the line (without its line end) is. Head lines come before the
// first row or the log title, output lines after a row, log lines after the
// log title.
void receipt_read_line(receipt_reader* reader, const char* line, int length, receipt_line* out);

// 1 for a row's outcome that is a success: "exit status 0" or "done".
int receipt_outcome_good(const receipt_text* outcome);
