// The receipt's format, written by the daemon on the stick and read by
// ut_pack (and through it the page): its title, the head lines "KEY: VALUE",
// a line for each row of the work list with the script's last output below
// it, then the log part. One place for both sides.
//
//   usb_tools receipt
//   board: RX-00042
//   board file: id = RX-00042; type = recorder-v2; require = sequence
//   host: vm
//   version: 8
//   time: 10.12.2026 16:12:21 682
//   package: taken in
//   package size: 1822
//   package checksum: 0x3a7c
//   signature: key id 3F1B9A2C4D5E6F70, sequence 5; ...
//   signature key id: 3F1B9A2C4D5E6F70
//   signature timestamp: 2026-12-10 16:02:11 UTC
//   signature sequence: 5
//   ledger: 3F1B9A2C4D5E6F70 5
//   daemon running for: 3 d 2 h 5 min 12 s (since 11.12.2026 14:07:09)
//   kills since start: 1
//   kill: 12.12.2026 03:41:50, main's resident memory 631240 kB
//   stick: served on a running board; this receipt is the daemon's last ...
//   row 1: <0001> service_report.sh: exit status 3
//       | report: disk full
//   log:
//   10.12.2026 16:12:10 189 [I] src/usb_tools.cpp ...
//
// The lines "signature key id:" to "ledger:" are there when the package's
// signature verified; "daemon running for:" to "stick:" when the stick was
// plugged into a running board (a "kill:" line for each of the last kills
// kept). A receipt of an older daemon has no "host:" line; its
// "board:" is the host name, and it names no board file nor ledger.
#pragma once

#include <stdint.h>

#include "package_policy.h"

#define RECEIPT_TITLE "usb_tools receipt"
#define RECEIPT_HEAD_FORMAT "%s: %s\n"
#define RECEIPT_ROW_FORMAT "row %d: <%s> %s: %s\n"
#define RECEIPT_OUTPUT_PREFIX "    | "
#define RECEIPT_LOG_TITLE "log:"
#define RECEIPT_LEFT_OUT_FORMAT "log lines left out: %d (the receipt's log part is full)\n"
// The head lines' keys, in the order in which they stand.
#define RECEIPT_BOARD_KEY "board"
#define RECEIPT_BOARD_FILE_KEY "board file"
#define RECEIPT_HOST_KEY "host"
#define RECEIPT_VERSION_KEY "version"
#define RECEIPT_TIME_KEY "time"
#define RECEIPT_PACKAGE_KEY "package"
#define RECEIPT_PACKAGE_SIZE_KEY "package size"
#define RECEIPT_PACKAGE_CHECKSUM_KEY "package checksum"
#define RECEIPT_SIGNATURE_KEY "signature"
#define RECEIPT_KEY_ID_KEY "signature key id"
#define RECEIPT_TIMESTAMP_KEY "signature timestamp"
#define RECEIPT_SEQUENCE_KEY "signature sequence"
#define RECEIPT_LEDGER_KEY "ledger"
#define RECEIPT_RUNNING_KEY "daemon running for"
#define RECEIPT_KILLS_KEY "kills since start"
#define RECEIPT_KILL_KEY "kill"
#define RECEIPT_STICK_KEY "stick"
// The value of "kill:": its time and main's resident memory.
#define RECEIPT_KILL_FORMAT "%s, main's resident memory %d kB"
// The value of "stick:" on a running board.
#define RECEIPT_STICK_RUNNING                                                                      \
    "served on a running board; this receipt is the daemon's last write to it, synced: a "         \
    "stick that holds this receipt was safe to pull"
// The two values of "package:".
#define RECEIPT_TAKEN_IN "taken in"
#define RECEIPT_REFUSED "refused"
// Values of "board file:" and "ledger:" besides their lines, and of the
// package's size and checksum when they are not known.
#define RECEIPT_NONE "none"
#define RECEIPT_EMPTY "empty"
#define RECEIPT_CANNOT_BE_USED "cannot be used: "
#define RECEIPT_NO_LINE_FOR "no line for key id "
#define RECEIPT_NOT_READ "not read"
#define RECEIPT_CHECKSUM_FORMAT "0x%04x"
// "board:" when the board file names no id.
#define RECEIPT_NO_BOARD_FILE "no id: there is no board file " POLICY_BOARD_FILE
#define RECEIPT_NO_ID "no id: the board file " POLICY_BOARD_FILE " names none"
#define RECEIPT_BOARD_UNKNOWN "unknown: the board file " POLICY_BOARD_FILE " cannot be used: "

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

// ---------------------------------------------------------------------------
// The head's values that the board's package policy gives, written by the
// daemon and turned back into files by ut_pack. An escaped reason (why) is
// the daemon's own text.

enum { RECEIPT_VALUE_SIZE = 2 * POLICY_TEXT_SIZE };

// "board:": the board file's id, or why there is none.
void receipt_board_value(int board_state, const board_identity* board, const char* why, char* out,
                         int size);

// "board file:": its lines as the board read them, "key = value" joined by
// "; " ("id = RX-00042; type = recorder-v2; require = target, sequence"),
// "empty" for a file without any, "none", or "cannot be used: " and why.
void receipt_board_file_value(int board_state, const board_identity* board, const char* why,
                              char* out, int size);

// "ledger:": the ledger's line for key_id ("<KEY ID> <SEQUENCE>"), "no line
// for key id <KEY ID>", "none" (the board has no ledger), or "cannot be
// used: " and why.
void receipt_ledger_value(int ledger_state, const sequence_ledger* ledger,
                          const uint8_t key_id[MINISIGN_KEY_ID_SIZE], const char* why, char* out,
                          int size);

// The value of "board file:" back as a board file's text (lines ending in
// LF) into out: POLICY_FILE_READ; POLICY_FILE_ABSENT for "none" (out
// empty); POLICY_FILE_BROKEN for "cannot be used: " with the reason in out.
// -1 when the line is not there or out is too small.
int receipt_board_file_text(const receipt_text* value, char* out, int size);

// The value of "ledger:" back as a ledger's text: POLICY_FILE_READ with its
// line, or no line for "no line for key id ..." (key_id gets the key id in
// either case); POLICY_FILE_ABSENT for "none" (an empty ledger);
// POLICY_FILE_BROKEN with the reason in out. key_id is "" when the value
// names none. -1 when the line is not there, names a key id that is none,
// or out is too small.
int receipt_ledger_text(const receipt_text* value, char* out, int size,
                        char key_id[MINISIGN_KEY_ID_TEXT_SIZE]);

// The head lines of a receipt, each value as it stands (start null when the
// line is not there; of a key given twice, the first).
struct receipt_head {
    receipt_text board, board_file, host, version, time, package, package_size, package_checksum,
        signature, key_id, timestamp, sequence, ledger;
};

void receipt_head_start(receipt_head* head);

// Takes a line of the receipt's head (others are passed over).
void receipt_head_take(receipt_head* head, const receipt_line* line);

// 1 for a receipt of an older daemon: without "host:", its "board:" is the
// host name.
int receipt_head_older(const receipt_head* head);

// 1 when "board:" is a board's id (a receipt of an older daemon has none).
int receipt_head_names_board(const receipt_head* head);

// "daemon running for:"'s duration: "3 d 2 h 5 min 12 s", its zero parts
// left out ("0 s" for none).
void receipt_duration_text(int64_t seconds, char* out, int size);

// "package size:" as a number; 0 when it is none.
int receipt_head_package_size(const receipt_head* head, int64_t* size);
