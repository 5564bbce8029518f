// The receipt on the USB stick: "usb_tools_receipt.txt" at the top of the
// stick, written whenever a task package was found there, taken in or
// refused. It tells the service engineer, who never sees the board's console,
// which board read the stick, what became of the package and of each row of
// its work list, and the start-up phase's log lines (levels 1 to 3, whatever
// the log settings' level).
#pragma once

#include <stdint.h>

#include "../../common/signing/package_policy.h"
#include "../../common/test_utility/work_with_files.h"
#include "../service_task/kill_history.h"

#define RECEIPT_FILE_NAME "usb_tools_receipt.txt"
// Fixed, so that a receipt cut short by a pulled stick is replaced by the
// next one instead of piling up.
#define RECEIPT_TEMP_NAME "usb_tools_receipt.tmp"
#define RECEIPT_NOT_CHECKED "not checked"

enum {
    // The log part. A start-up phase with a package of 20 files and a work
    // list of 100 rows logs about 160 lines of 100 to 200 bytes: room to
    // spare. Lines that do not fit any more are counted, not kept.
    RECEIPT_LOG_SIZE = 32768,
};

// What became of one row of the work list.
enum {
    RECEIPT_ROW_NOT_RUN = 0,     // the walk ended before it
    RECEIPT_ROW_PASSED_OVER = 1, // a code the daemon does not run
    RECEIPT_ROW_FAILED = 2,      // it failed and ended the walk
    RECEIPT_ROW_ENDED = 3,       // a script that ran; its wait status is kept
    RECEIPT_ROW_DONE = 4,        // a built-in function that did its work
};

// Starts the receipt: from now on the log lines of levels 1 to 3 of the
// start-up states (USB search, task search, work list) are kept. version is
// the one "-about" prints.
void receipt_begin(int version);

// Stops keeping log lines (receipt_write stops too) and takes the tap off
// the log call.
void receipt_end();

// The log call's tap: keeps one line in the log part, escaped, in the log
// files' line format.
void receipt_capture_line(unsigned level, const char* file, const char* function, int line,
                          const char* text);

// Where the line "signature:" takes its text (default "not checked").
void receipt_set_signature_source(const char* (*source)());

// What the board's package policy gives the receipt's head, taken when the
// receipt is written: the board file as the intake read it before anything
// of the package ran (the decision's), and for a package whose signature
// verified, its key id, the fields of its trusted comment and the ledger's
// line for that key (after the intake).
struct receipt_policy_facts {
    int board_state; // POLICY_FILE_*
    board_identity board;
    char board_why[POLICY_TEXT_SIZE];
    int verified; // the signature verified: the rest is filled in
    uint8_t key_id[MINISIGN_KEY_ID_SIZE];
    char timestamp[POLICY_VALUE_SIZE];    // "2026-12-11 11:21:35 UTC", or "none"
    char sequence[POLICY_TEXT_SIZE + 32]; // "7", "none", or why it cannot be read
    int ledger_state;                     // POLICY_FILE_*
    sequence_ledger* ledger;              // read: the ledger
    char ledger_why[POLICY_TEXT_SIZE];    // broken: why
};

// Where the head takes those facts (board_receipt_facts); without a
// source the board and the ledger are "not read".
void receipt_set_policy_source(void (*source)(receipt_policy_facts* out));

// For a stick plugged into a running board: how long the daemon has run
// (seconds, by a clock that a change of the board's time does not move),
// since when (the board's clock), and the kills its watch made since.
struct receipt_running_facts {
    int64_t running_seconds;
    int64_t started;
    const kill_history* kills;
};

// Where the head takes those facts; without a source (the start-up phase's
// intake) the head has no such lines.
void receipt_set_running_source(void (*source)(receipt_running_facts* out));

// The package found on the stick: its size there, before it is copied.
void receipt_package_found(int64_t size);

// The package's copy: its size and the checksum it stores, for the head.
void receipt_package_copied(const char* copy);

// Before the first row runs: notes which file system the stick is, so that a
// receipt is never written into the mount folder of a stick a script
// unmounted.
void receipt_walk_begins();

// Records the outcome of row index of the work list; wait_status is the
// script's (RECEIPT_ROW_ENDED only).
void receipt_row_ran(int index, int outcome, int wait_status);

// The script's last output for row index (bytes as execute_script_captured
// kept them); shown below the row, its last RECEIPT_OUTPUT_LINES lines.
enum { RECEIPT_OUTPUT_LINES = 20 };
void receipt_row_output(int index, const char* bytes, int length);

// Where the last max_lines lines of an output begin (a final line end ends
// the last line, it does not begin another).
int receipt_output_start(const char* bytes, int length, int max_lines);

// The text after "row N: <code> name: " for an outcome: "exit status 3",
// "done", "not run", ...
void receipt_outcome_text(int outcome, int wait_status, char* out, int size);

// Writes the whole receipt text to fd: the header, the rows of the work list
// (when taken_in), the log part. 1 when every byte was written.
int receipt_emit(int fd, int taken_in);

// Writes the receipt at the top of the stick (dev_path) under a temporary
// name, syncs it, renames it to "usb_tools_receipt.txt" and syncs the folder,
// so that the stick holds the whole receipt or none. Stops keeping log lines.
// 1 when written; otherwise one level-1 line and nothing left on the stick.
int receipt_write(int taken_in);
