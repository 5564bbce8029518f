// Packages for the boards they were made for, once. A signed package's
// trusted comment may carry fields that the board reads (minisign's own
// "name:value" fields, separated by tabs):
//
//   boards:ID[,ID...]     taken in only by a board whose id is listed
//   types:TYPE[,TYPE...]  taken in only by a board whose type is listed
//   sequence:N            taken in only when N (1 to 2^63-1) is above the
//                         highest sequence this board took in from the key
//
// The board's identity is the file "/etc/usb_tools/board" ("id = ...",
// "type = ...", "require = target, sequence"); the highest sequence per key
// id is kept in the ledger "/var/lib/usb_tools/ledger", one line
// "<KEY ID> <SEQUENCE>" per key id. Beside the ledger, the list of retired
// keys "/var/lib/usb_tools/retired-keys" names the key ids the board no
// longer trusts, whatever key files its keys folder holds: a retired key
// stays retired when a package operation brings its file back. This module
// holds the parsers (on bytes), the decision, and the bounded readers and
// the durable writer of these files, for the daemon and for ut_pack alike.
#pragma once

#include <stdint.h>

#include "minisign.h"

#define POLICY_BOARD_FILE "/etc/usb_tools/board"
#define POLICY_LEDGER_FOLDER "/var/lib/usb_tools/"
#define POLICY_LEDGER_NAME "ledger"
#define POLICY_RETIRED_NAME "retired-keys"

enum {
    // A value of the board file, an id or a type in a list:
    // [A-Za-z0-9._-]{1,63}, and its NUL.
    POLICY_VALUE_SIZE = 64,
    // The board file is a few short lines.
    POLICY_BOARD_FILE_MAX = 1024,
    // One line per key id, as many as the board takes keys.
    POLICY_LEDGER_LINES = MINISIGN_KEYRING_MAX,
    // A line: 16 hex digits, a blank, at most 19 digits, LF.
    POLICY_LEDGER_FILE_MAX = POLICY_LEDGER_LINES * 37,
    // A reason or a decision, for a person to read.
    POLICY_TEXT_SIZE = 320,
    // Retired key ids: as many as the board takes keys. A line: a key id,
    // and a note (when, why) of up to 63 more bytes, LF.
    POLICY_RETIRED_KEYS = MINISIGN_KEYRING_MAX,
    POLICY_RETIRED_LINE_MAX = 80,
    POLICY_RETIRED_FILE_MAX = 2 * POLICY_RETIRED_KEYS * (POLICY_RETIRED_LINE_MAX + 1),
};

// The outcome of reading a file that may be missing.
enum {
    POLICY_FILE_ABSENT = 0, // no such file: the default
    POLICY_FILE_READ = 1,   // read and parsed
    POLICY_FILE_BROKEN = 2, // there, but unreadable or malformed: fail closed
    // The ledger only: none to check against (ut_pack given a board file
    // and no ledger): a sequence is taken and said to be unchecked.
    POLICY_FILE_NOT_GIVEN = 3,
};

struct board_identity {
    char id[POLICY_VALUE_SIZE];   // "" when not given
    char type[POLICY_VALUE_SIZE]; // "" when not given
    int require_target;           // refuse packages that name neither boards nor types
    int require_sequence;         // refuse packages without a sequence
};

// The fields of one trusted comment. The lists point into the comment.
struct comment_fields {
    const char* boards; // null when the field is absent
    int boards_length;
    const char* types; // null when the field is absent
    int types_length;
    int has_sequence;
    uint64_t sequence;
};

struct ledger_line {
    uint8_t key_id[MINISIGN_KEY_ID_SIZE];
    uint64_t sequence;
};

struct sequence_ledger {
    int count;
    ledger_line lines[POLICY_LEDGER_LINES];
};

struct retired_keys {
    int count;
    uint8_t key_ids[POLICY_RETIRED_KEYS][MINISIGN_KEY_ID_SIZE];
};

// What the board decides on one signed package.
struct policy_decision {
    int taken;                      // 1: taken in; 0: refused
    char reason[POLICY_TEXT_SIZE];  // refused: what did not match
    char summary[POLICY_TEXT_SIZE]; // the decision on each field present, or ""
    int sequenced;                  // the package carries a sequence
    uint64_t sequence;
};

// ---------------------------------------------------------------------------
// Parsers on bytes (need not end in NUL). 1 on success; otherwise 0 with the
// reason in why.

// A text that starts with a byte-order mark (UTF-8's EF BB BF, or UTF-16's
// FF FE or FE FF, as some editors save a file): 1 with what to do in why
// ("starts with a byte-order mark: save it as plain text without one");
// 0 for a plain text. A file of the board's is plain text: the board refuses
// one with a mark, and ut_pack says so in the same words.
int policy_byte_order_mark(const char* text, int length, char* why, int why_size);

// The board file: one "key = value" per line, keys exactly "id", "type" and
// "require", each at most once; values trimmed of blanks and CR. Empty lines
// are allowed; a byte-order mark is not (policy_byte_order_mark).
int policy_parse_board_file(const char* text, int length, board_identity* out, char* why,
                            int why_size);

// The fields of a trusted comment: its parts, separated by tabs, each either
// a field the board reads, spelt exactly so ("boards:", "types:",
// "sequence:", lower case, no blank, the ASCII ":"), or text that names no
// such field: minisign's own fields ("timestamp:...", "file:...",
// "hashed"), other fields, free text. Fails closed: a part that names one
// of the board's fields in another form is an error, whatever its letter
// case, blanks, separator or look-alike characters: the words board,
// boards, type, types, sequence and seq, found in any letter case, in their
// fullwidth forms or Cyrillic and Greek look-alike letters, with invisible
// characters (U+200B and kin) inside, wherever a character that is not a
// letter ends them. The reason shows the part and the fix ("write
// boards:RX-99999, tab-separated from the other fields"). A field the board
// reads that is malformed (an empty list, a bad name, a value that is not a
// number, the same field twice) is an error too.
int policy_parse_fields(const char* comment, int length, comment_fields* out, char* why,
                        int why_size);

// The fields ("name:value") of a trusted comment that nothing reads:
// neither the board (boards, types, sequence) nor minisign (timestamp,
// file). Their names, escaped, joined by ", " into out ("" when there is
// none); returns how many there are.
int policy_unread_fields(const char* comment, int length, char* out, int size);

// 1 for a value of the board file, an id or a type in a list:
// [A-Za-z0-9._-]{1,63}.
int policy_is_name(const char* text, int length);

// A decimal sequence number, 1 to 2^63-1, without sign or leading zero.
int policy_parse_sequence(const char* text, int length, uint64_t* out);

// The ledger: lines "<16 upper-case hex digits> <sequence>" ending in LF, a
// key id at most once, at most POLICY_LEDGER_LINES lines. An empty text is
// an empty ledger.
int policy_parse_ledger(const char* text, int length, sequence_ledger* out, char* why,
                        int why_size);

// The ledger's text; its length, or -1 when out is too small.
int policy_format_ledger(const sequence_ledger* ledger, char* out, int size);

// The line of a key id, or -1.
int policy_ledger_find(const sequence_ledger* ledger, const uint8_t key_id[MINISIGN_KEY_ID_SIZE]);

// Sets the highest sequence of a key id. 0 when the ledger is full.
int policy_ledger_set(sequence_ledger* ledger, const uint8_t key_id[MINISIGN_KEY_ID_SIZE],
                      uint64_t sequence);

// ---------------------------------------------------------------------------
// The decision

// The names the decision's reasons give the board file and the ledger: by
// default the board's own paths; ut_pack names the copies it was given.
// Null keeps the default. The names are copied (cut at 1023 bytes).
void policy_name_files(const char* board_file, const char* ledger);

// Decides on a package signed by key_id whose comment is given. board_state
// and ledger_state are POLICY_FILE_* with the reasons board_why and
// ledger_why for POLICY_FILE_BROKEN (board: the identity, ledger: the
// ledger read, either may be null when absent). A broken board file refuses
// every package; a broken ledger refuses sequenced ones. The summary of a
// package taken in ends with the fields that nothing read
// ("fields not read by the board: ...").
void policy_decide(const char* comment, int comment_length,
                   const uint8_t key_id[MINISIGN_KEY_ID_SIZE], int board_state,
                   const board_identity* board, const char* board_why, int ledger_state,
                   const sequence_ledger* ledger, const char* ledger_why, policy_decision* out);

// The trusted comment for a person: fields "name value" joined by ", ",
// minisign's timestamp as a UTC date and time, "hashed" left out, control
// bytes and "\" escaped once. "timestamp:1796988095\tfile:command.f\thashed"
// reads "timestamp 2026-12-11 11:21:35 UTC, file command.f".
void policy_comment_text(const char* comment, int length, char* out, int size);

// The comment's first field "timestamp:<seconds>" as a UTC date and time,
// "2026-12-11 11:21:35 UTC", as policy_comment_text shows it. 0 when there
// is none, or it is no number of seconds before the year 10000.
int policy_comment_timestamp(const char* comment, int length, char* out, int size);

// ---------------------------------------------------------------------------
// Files

// Reads the board file: bounded, never through a link, never from a FIFO.
// POLICY_FILE_ABSENT (out all empty), POLICY_FILE_READ or POLICY_FILE_BROKEN.
int policy_read_board_file(const char* path, board_identity* out, char* why, int why_size);

// Reads the ledger the same way; an absent ledger is empty.
int policy_read_ledger(const char* path, sequence_ledger* out, char* why, int why_size);

// The list of retired keys: one key id a line, as the board's log prints it
// (16 upper-case hex digits), alone or followed by a blank and a note; empty
// lines and lines that begin with "#" are passed over. Every line ends in
// LF, and is at most POLICY_RETIRED_LINE_MAX bytes; a key id listed again
// is the same key id.
// 1 when it parsed; otherwise 0 with the line and the reason in why.
int policy_parse_retired(const char* text, int length, retired_keys* out, char* why, int why_size);

// 1 when the key id is retired.
int policy_key_retired(const retired_keys* retired, const uint8_t key_id[MINISIGN_KEY_ID_SIZE]);

// Takes every retired key out of the ring, in order, calling on_dropped
// (may be null) with each one's key id as text. Returns how many it took.
int policy_drop_retired(minisign_keyring* ring, const retired_keys* retired,
                        void (*on_dropped)(const char* key_id, void* context), void* context);

// Reads the list of retired keys the same way; an absent one is empty.
int policy_read_retired(const char* path, retired_keys* out, char* why, int why_size);

// Writes the ledger so that a power cut leaves the old one or the new one:
// a temporary file beside it (mode 0600), synced, renamed over it, then the
// folder synced. 1 when done; otherwise 0 with the reason.
int policy_write_ledger(const char* folder, const char* name, const sequence_ledger* ledger,
                        char* why, int why_size);
