/*
 * Signs a package file with a minisign secret key into PACKAGE.minisig. cmd_sign gathers the
 * options into field_options through take_fields and calls sign_package. sign_package first builds
 * and checks the trusted comment (compose_comment, then trusted_comment's one-line and length
 * tests) and the signature path, and only then loads the key. make_signature hashes the package
 * with BLAKE2b-512, signs the hash, signs that signature together with the comment, and renders
 * the file text, which write_file_atomically puts in place. remove_stale_signature deletes a
 * signature whose package has changed.
 */
#include "signature_commands.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sodium.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "common/base/scoped_handle.h"
#include "common/signing/package_policy.h"
#include "files.h"
#include "messages.h"
#include "options.h"
#include "temporaries.h"
#include "ut_pack.h"

namespace {

// Writes text to a new file beside path and renames it into place, so that
// a failure (or a signal) never leaves a half-written file under the name.
int write_file_atomically(const char* path, const char* text, mode_t mode) {
    // write_beside returns the temporary's name in temp; a slot below zero means nothing was
    // written.
    char temp[PATH_MAX];
    const int slot = write_beside(path, text, strlen(text), mode, temp, sizeof(temp));
    return slot >= 0 && move_into_place(slot, temp, path);
}

// The BLAKE2b-512 of a file, read in pieces.
int hash_file(const char* path, uint8_t* hash) {
    // Only a regular file is hashed; a directory or a device is refused with "not a file".
    scoped_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error("cannot read %s: %s", esc(path).c_str(), fd ? "not a file" : strerror(errno));
        return 0;
    }
    crypto_generichash_state state;
    // The digest is crypto_generichash_BYTES_MAX bytes (64 in libsodium), the size of
    // make_signature's hash buffer.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    // Static, so the 64 KiB piece is shared by every call instead of sitting on the stack.
    static uint8_t chunk[65536];
    for (;;) {
        ssize_t got = read(fd.get(), chunk, sizeof(chunk));
        // A read interrupted by a signal is retried, not treated as a failure.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error("cannot read %s: %s", esc(path).c_str(), strerror(errno));
            return 0;
        }
        if (got == 0) {
            break;
        }
        crypto_generichash_update(&state, chunk, static_cast<unsigned long long>(got));
    }
    crypto_generichash_final(&state, hash, crypto_generichash_BYTES_MAX);
    return 1;
}

// Values joined by commas into out; 0 when they do not fit.
int join_values(const char* const* values, int count, char* out, int size) {
    out[0] = '\0';
    for (int i = 0; i < count; ++i) {
        // Each value is appended after what is already there; snprintf returning at least the room
        // left means the output was cut. With size 3, "a" fits, but ",b" has 2 bytes of room and
        // needs 3, so the result is 0.
        const size_t n = strlen(out);
        if (snprintf(out + n, static_cast<size_t>(size) - n, "%s%s", i > 0 ? "," : "", values[i]) >=
            size - static_cast<int>(n)) {
            return 0;
        }
    }
    return 1;
}

// The trusted comment to sign: the given one or minisign's default, with
// the fields added. 1 when it is one the board reads; otherwise 0 after an
// error line.
int compose_comment(const char* comment, const field_options* fields, const char* package,
                    char* out, int size) {
    // Without a comment, minisign's default is built from the clock and the package's base name,
    // or PACKAGE_NAME when there is no package.
    if (comment == nullptr) {
        char name[PATH_MAX];
        base_name(package != nullptr ? package : PACKAGE_NAME, name, sizeof(name));
        snprintf(out, static_cast<size_t>(size), "timestamp:%lld\tfile:%s\thashed",
                 static_cast<long long>(time(nullptr)), name);
    } else if (snprintf(out, static_cast<size_t>(size), "%s", comment) >= size) {
        error("the trusted comment is too long");
        return 0;
    }
    comment_fields given;
    char why[POLICY_TEXT_SIZE];
    // The first parse finds which fields the comment already carries, and rejects a malformed one
    // before anything is added.
    if (!policy_parse_fields(out, static_cast<int>(strlen(out)), &given, why, sizeof(why))) {
        error("the trusted comment's fields are malformed: %s", why);
        return 0;
    }
    if (fields == nullptr) {
        return 1;
    }
    // The lists given one value at a time, joined by commas.
    static char boards[MINISIGN_TRUSTED_COMMENT_MAX];
    // Both lists are static and as large as a whole trusted comment.
    static char types[MINISIGN_TRUSTED_COMMENT_MAX];
    if (!join_values(fields->boards, fields->board_count, boards, sizeof(boards)) ||
        !join_values(fields->types, fields->type_count, types, sizeof(types))) {
        error("the trusted comment is too long");
        return 0;
    }
    // value is null when the option was not given, so only given options are added; present marks
    // a field the comment already holds.
    const struct {
        const char* name;
        int present;
        const char* value;
    } added[] = {
        {"boards", given.boards != nullptr, fields->board_count > 0 ? boards : nullptr},
        {"types", given.types != nullptr, fields->type_count > 0 ? types : nullptr},
        {"sequence", given.has_sequence, fields->sequence},
    };
    for (const auto& a : added) {
        if (a.value == nullptr) {
            continue;
        }
        // A field present both in the comment and on the command line is refused rather than
        // written twice.
        if (a.present) {
            error("the trusted comment already holds the field %s", a.name);
            return 0;
        }
        const size_t n = strlen(out);
        // Appends "\tname:value"; for example, --board a --board b adds "\tboards:a,b" to the
        // comment.
        if (snprintf(out + n, static_cast<size_t>(size) - n, "\t%s:%s", a.name, a.value) >=
            size - static_cast<int>(n)) {
            error("the trusted comment is too long");
            return 0;
        }
    }
    // The second parse checks the finished comment, so a bad value from --board, --type or
    // --sequence is caught with the parser's reason.
    if (!policy_parse_fields(out, static_cast<int>(strlen(out)), &given, why, sizeof(why))) {
        error("%s", why);
        return 0;
    }
    return 1;
}

} // namespace

void take_fields(const arguments& args, field_options* fields) {
    const arg_list boards = args.values("--board");
    const arg_list types = args.values("--type");
    fields->board_count = 0;
    fields->type_count = 0;
    // Values past FIELD_VALUES_MAX are not taken.
    for (size_t i = 0; i < boards.size() && i < FIELD_VALUES_MAX; ++i) {
        fields->boards[fields->board_count++] = boards[i];
    }
    for (size_t i = 0; i < types.size() && i < FIELD_VALUES_MAX; ++i) {
        fields->types[fields->type_count++] = types[i];
    }
    // Stays null when --sequence is absent, which compose_comment treats as not given.
    fields->sequence = args.value("--sequence");
}

int trusted_comment(const char* comment, const field_options* fields, const char* package,
                    char* out, int size) {
    if (!compose_comment(comment, fields, package, out, size)) {
        return 0;
    }
    const size_t length = strlen(out);
    // Checked after composing, because the default comment embeds the package's name, which may
    // itself hold a line break.
    if (strpbrk(out, "\r\n") != nullptr) {
        error("the trusted comment must be one line%s",
              comment == nullptr ? " (it names the package: rename it)" : "");
        return 0;
    }
    // Allows at most MINISIGN_TRUSTED_COMMENT_MAX - 20 bytes; through sign_package, this also
    // keeps the comment within make_signature's message buffer.
    if (length + 20 > MINISIGN_TRUSTED_COMMENT_MAX) {
        error("the trusted comment has %zu bytes; at most %d", length,
              MINISIGN_TRUSTED_COMMENT_MAX - 20);
        return 0;
    }
    return 1;
}

int make_signature(const signing_key* key, const char* comment, const char* file, char* text,
                   int size, char* key_id) {
    uint8_t hash[crypto_generichash_BYTES_MAX];
    if (!hash_file(file, hash)) {
        return 0;
    }
    const size_t comment_length = strlen(comment);
    minisign_signature_blob blob;
    // "ED" marks a signature over the file's BLAKE2b-512 hash rather than over its bytes, so
    // hash_file's 64-byte digest is what gets signed.
    memcpy(blob.algorithm, "ED", 2);
    memcpy(blob.key_id, key->key_id, MINISIGN_KEY_ID_SIZE);
    crypto_sign_detached(blob.signature, nullptr, hash, sizeof(hash), key->secret);
    // The message is the file signature followed by the comment's bytes, without a terminator; it
    // is static and sized for the longest comment.
    static uint8_t message[MINISIGN_SIG_SIZE + MINISIGN_TRUSTED_COMMENT_MAX];
    memcpy(message, blob.signature, MINISIGN_SIG_SIZE);
    memcpy(message + MINISIGN_SIG_SIZE, comment, comment_length);
    uint8_t global[MINISIGN_SIG_SIZE];
    // This second signature binds the trusted comment to the file signature, so editing the
    // comment breaks it.
    crypto_sign_detached(global, nullptr, message, MINISIGN_SIG_SIZE + comment_length, key->secret);
    minisign_key_id_text(key->key_id, key_id);

    char signature_b64[128];
    char global_b64[128];
    minisign_base64_encode(reinterpret_cast<const uint8_t*>(&blob), sizeof(blob), signature_b64,
                           sizeof(signature_b64));
    minisign_base64_encode(global, sizeof(global), global_b64, sizeof(global_b64));
    // Four lines: the untrusted comment, the base64 blob, the trusted comment, and the base64
    // global signature.
    snprintf(text, static_cast<size_t>(size),
             "untrusted comment: signature from ut_pack secret key\n%s\ntrusted comment: "
             "%s\n%s\n",
             signature_b64, comment, global_b64);
    return 1;
}

int signature_path_of(const char* package, char* out, int size) {
    if (!minisign_signature_path(package, out, size)) {
        error("path too long: %s", esc(package).c_str());
        return 0;
    }
    return 1;
}

int sign_package(const char* command, const char* secret_path, const char* password_file,
                 const char* comment, const field_options* fields, const char* package) {
    // g_command names the command in every later message.
    g_command = command;
    static char comment_text[MINISIGN_TRUSTED_COMMENT_MAX];
    char signature_path[PATH_MAX];
    // The trusted comment and its fields come from the command line: a
    // bad one is a usage error, said before the key is asked for.
    if (!trusted_comment(comment, fields, package, comment_text, sizeof(comment_text)) ||
        !signature_path_of(package, signature_path, sizeof(signature_path))) {
        // Reached for a bad comment or a too-long signature path, both caught before the key is
        // loaded.
        return EXIT_USAGE;
    }
    // Static; forget_signing_key wipes it right after signing, before the file is written, whether
    // or not signing worked.
    static signing_key key;
    if (!load_signing_key(secret_path, password_file, &key)) {
        return EXIT_FAILED;
    }
    static char text[MINISIGN_SIGNATURE_FILE_MAX];
    char key_id[MINISIGN_KEY_ID_TEXT_SIZE];
    const int made = make_signature(&key, comment_text, package, text, sizeof(text), key_id);
    forget_signing_key(&key);
    // Nothing is written when signing failed.
    if (!made || !write_file_atomically(signature_path, text, 0644)) {
        return EXIT_FAILED;
    }
    printf("%s: signed by key id %s\n", esc(signature_path).c_str(), key_id);
    return EXIT_OK;
}

int remove_stale_signature(const char* package) {
    char signature_path[PATH_MAX];
    struct stat st;
    if (!signature_path_of(package, signature_path, sizeof(signature_path))) {
        return 0;
    }
    // lstat does not follow links, so a link with that name is found and removed itself; any lstat
    // failure counts as no signature and returns 1.
    if (lstat(signature_path, &st) != 0) {
        return 1;
    }
    // Failing to remove it is an error, because the board would refuse the package with the old
    // signature.
    if (unlink(signature_path) != 0) {
        error("cannot remove %s: %s: it signs the old bytes of %s, and the board refuses the "
              "package with it",
              esc(signature_path).c_str(), strerror(errno), esc(package).c_str());
        return 0;
    }
    warning("removed %s: it signed the old bytes of %s; sign the new ones with ut_pack sign "
            "SECRET_KEY %s",
            esc(signature_path).c_str(), esc(package).c_str(), esc(package).c_str());
    return 1;
}

int cmd_sign(const arguments& args) {
    static field_options fields;
    take_fields(args, &fields);
    // operands[0] is the secret key and operands[1] the package; -t gives the comment, which is
    // null for minisign's default.
    return sign_package("sign", args.operands[0], args.value("--password-file"), args.value("-t"),
                        &fields, args.operands[1]);
}
