// ut_pack's prediction of the board's decision on a package's signature:
// the library's one verdict (minisign_check_package) on the signature file
// beside the package, and the board's decision on the trusted comment's
// fields (package_policy) from the board file and ledger given.
#pragma once

#include <limits.h>
#include <stddef.h>

#include <string>

#include "common/signing/minisign.h"

// verify's --board-file FILE (the board's /etc/usb_tools/board) and
// --ledger FILE (its /var/lib/usb_tools/ledger), for check_signature_for_board
// to predict the board's decision on the fields; each may be null. 0 after
// saying why when they cannot go together with the keys given.
int use_board_files(const char* board_file, const char* ledger_file, int keys_given);

// verify's --receipt RECEIPT: the board file and the ledger as the board's
// receipt gives them, in place of --board-file and --ledger. 0 after saying
// why, with the exit status in *status: a usage error, or a receipt that
// names no board file.
int use_receipt(const char* receipt, int keys_given, int other_files_given, int* status);

// Checks the package's signature file (PACKAGE.minisig) as the board does:
// read once, without following a link, against the package's copy. Prints
// the key, the trusted comment and its fields; with a board file
// (use_board_files) also the board's decision on them. 1 when the board
// would accept it. A refusal begins with `damage` when it is given (the
// package's checksum does not match: what to act on first).
int check_signature_for_board(const char* command, const char* package, const char* copy,
                              const minisign_keyring* ring, const char* damage = "");

// The package's signature file (PACKAGE.minisig) as it stands, not checked.
enum { SIGNATURE_NONE, SIGNATURE_UNREADABLE, SIGNATURE_MALFORMED, SIGNATURE_FOUND };
struct signature_facts {
    int state;
    int why; // unreadable or malformed: why (minisign_reason)
    char file[PATH_MAX];
    int prehashed;
    char key_id[MINISIGN_KEY_ID_TEXT_SIZE];
    char trusted_comment[MINISIGN_TRUSTED_COMMENT_MAX]; // as signed, not escaped
    int trusted_comment_length;
};

// Reads the signature file beside the package without checking it, as the
// board reads it (a link is not followed). Returns out->state.
int read_signature_facts(const char* package, signature_facts* out);

// One line on standard output about the package's signature file, without
// checking it: none, the key id it names (and the fields of its trusted
// comment), or why it is malformed or what boards refuse.
void report_signature_file(const char* package);

// When the package's own signature file (PACKAGE.minisig) is missing and
// other signature files lie beside it (a browser's "command (1).f.minisig"):
// which, the one the board reads and the renaming; "" when there are none.
std::string other_signatures(const char* package);
