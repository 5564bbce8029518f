// ut_pack's signatures: sign, and the trusted comment with the fields the
// board reads.
#pragma once

class arguments; // options.h

#include "common/signing/minisign.h"
#include "secret_key.h"

// ut_pack sign (its options in main.cpp's table)
int cmd_sign(const arguments& args);

// The fields the board reads (common/signing/package_policy.h), as
// given by --board ID and --type TYPE (each repeatable) and --sequence N.
enum { FIELD_VALUES_MAX = 64 };
struct field_options {
    const char* boards[FIELD_VALUES_MAX];
    int board_count;
    const char* types[FIELD_VALUES_MAX];
    int type_count;
    const char* sequence; // null when not given
};

// The fields as the command got them (--board, --type, --sequence in its
// table of options).
void take_fields(const arguments& args, field_options* fields);

// 1 when any of the fields is given.
inline int has_fields(const field_options* f) {
    return f->board_count > 0 || f->type_count > 0 || f->sequence != nullptr;
}

// The trusted comment into out: `comment`, or when null minisign's default
// (timestamp:<seconds> file:<the package's name> hashed, separated by tabs),
// with the fields (may be null) added. 0 after saying why when it is not one
// line, too long, or not one the board can read (malformed fields, a field
// given twice).
int trusted_comment(const char* comment, const field_options* fields, const char* package,
                    char* out, int size);

// The text of a signature file ("ED") of `file` with the trusted comment
// into text; the key id as text into key_id (MINISIGN_KEY_ID_TEXT_SIZE). 0
// after saying why when the file cannot be read.
int make_signature(const signing_key* key, const char* comment, const char* file, char* text,
                   int size, char* key_id);

// PACKAGE.minisig into out; 0 after saying so when the path is too long.
int signature_path_of(const char* package, char* out, int size);

// Removes PACKAGE.minisig when it is there, as the package's bytes have
// changed, and says so. 0 after saying why when it cannot be removed.
int remove_stale_signature(const char* package);

// Signs PACKAGE into PACKAGE.minisig ("ED") with the secret key; comment null
// for minisign's default trusted comment, fields (may be null) added to it,
// password_file null to ask on the terminal when the key is encrypted. The
// exit status: EXIT_OK, EXIT_USAGE for a trusted comment the board cannot
// read, EXIT_FAILED else; messages carry `command` as the command's name.
int sign_package(const char* command, const char* secret_key, const char* password_file,
                 const char* comment, const field_options* fields, const char* package);
