// The board's policy on task packages whose signature verified: the fields
// of the trusted comment (common/signing/package_policy.h) decided on by the
// board file "/etc/usb_tools/board" and the ledger "/var/lib/usb_tools/ledger",
// the accepted package's sequence written into the ledger, and the facts of
// both for the receipt. The signature check (signature_check.h) calls it; it
// knows nothing of the check.
#pragma once

#include "../../common/signing/minisign.h"
#include "receipt.h"

// The start of an intake: no package decided on, nothing pending, the board
// file read anew when it is next asked for.
void board_policy_begin();

// Before a package is checked: forgets the last decision and reads the board
// file, before anything of the package is used (the decision and the
// receipt take it from here, whatever a script makes of the file later).
void board_policy_check_begins();

// The board's decision on the trusted comment's fields of a package whose
// signature verified (outcome stays the caller's, for the receipt). 1 when
// taken in; 0 after a level-1 "package refused: ..." line.
int board_policy_decide(const minisign_outcome* outcome);

// What the policy adds to the receipt's "signature:" note: "" when it added
// nothing; the decision on the fields and, once committed, "sequence N taken
// in; ..."; or, with *refused 1, why the package was refused (without
// "refused: ").
const char* board_policy_note(int* refused);

// Once the work list was read, before the package leaves the stick and
// before the first row runs: writes the accepted package's sequence into the
// ledger (durably), so that it never runs again on this board. 1 when there
// was nothing to write or it was written; 0 after a level-1 "package
// refused: ..." line, when the ledger cannot be written.
int commit_package_sequence();

// At start: a level-2 line when the board file requires sequences and the
// ledger's folder is on a tmpfs, which forgets them at each boot.
void warn_if_ledger_forgets();

// The receipt's facts (receipt_set_policy_source): the board file as the
// intake read it and, when the last check verified the package's signature,
// its key id, the timestamp and sequence of its trusted comment, and the
// ledger as it is read now, after the intake.
void board_receipt_facts(receipt_policy_facts* out);

// The ledger's folder (ending in "/"), which also holds the list of retired
// keys (POLICY_RETIRED_NAME).
const char* policy_ledger_folder();

// The path of name in the ledger's folder, the folder looked at first:
// POLICY_FILE_READ with the path; POLICY_FILE_ABSENT when the folder is not
// there; POLICY_FILE_BROKEN with why when it is no folder, or others than
// root can write it.
int policy_ledger_folder_path(const char* name, char* path, int path_size, char* why, int size);

// Other paths for the board file and the ledger's folder (ending in "/"),
// for tests.
void set_package_policy_paths(const char* board_file, const char* ledger_folder);
