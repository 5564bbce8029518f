#include "signature_check.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../../common/base/path_parts.h"
#include "../../common/base/scoped_handle.h"
#include "../../common/log/log_c.h"
#include "../../common/signing/minisign.h"
#include "../../common/signing/package_policy.h"
#include "../../common/test_utility/test_utility.h"
#include "board_policy.h"

namespace {

enum { PATH_SIZE = 256, NOTE_SIZE = 1024 };

char g_note[NOTE_SIZE] = "not checked";
// The note with the board's policy's part (signature_note).
char g_shown_note[2 * NOTE_SIZE + 16];

// Large enough to be kept out of the stack.
minisign_keyring g_ring;
retired_keys g_retired;
minisign_outcome g_outcome;

__attribute__((format(printf, 1, 2))) void set_note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(g_note, sizeof(g_note), format, args);
    va_end(args);
}

// The hash of the copy being written; 1 while it is being taken.
crypto_generichash_blake2b_state g_copy_hash;
int g_copy_hashing = 0;

void report_skipped_entry(const char* path, int named_as_key, int why) {
    if (named_as_key) {
        LOG_MSG(LVL_WARNING, "invalid key file: %s: %s", path, minisign_reason_text(why));
    } else {
        LOG_MSG(LVL_WARNING, "not a key file, ignored: %s: %s", path, minisign_reason_text(why));
    }
}

enum { FOLDER_ABSENT, FOLDER_THERE, FOLDER_BROKEN };

// What stands at a name on the way to the keys. Only a name that does not
// exist at all is absent: a link whose target is missing (a data partition
// not mounted yet), a link loop or a file is broken, and fails closed. A link
// to a folder is that folder.
int folder_state(const char* name, const char** why) {
    struct stat st;
    if (lstat(name, &st) != 0) {
        if (errno == ENOENT) {
            return FOLDER_ABSENT;
        }
        *why = strerror(errno);
        return FOLDER_BROKEN;
    }
    if (S_ISDIR(st.st_mode)) {
        return FOLDER_THERE;
    }
    if (!S_ISLNK(st.st_mode)) {
        *why = "not a folder";
        return FOLDER_BROKEN;
    }
    if (stat(name, &st) != 0) {
        *why = errno == ENOENT  ? "a link whose target is missing"
               : errno == ELOOP ? "a link loop"
                                : "a link that cannot be followed";
        return FOLDER_BROKEN;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = "a link to something that is not a folder";
        return FOLDER_BROKEN;
    }
    return FOLDER_THERE;
}

// The state of the keys folder and of the folder that holds it, each looked
// at by its name without the trailing "/" (with it, lstat follows a link).
// *name gets the name that is broken.
int keys_folder_state(const char* keys_folder, char* name, int size, const char** why) {
    if (snprintf(name, static_cast<size_t>(size), "%s", keys_folder) >= size) {
        *why = "name too long";
        return FOLDER_BROKEN;
    }
    const path_parts parts = path_split(name);
    name[parts.length] = '\0';
    if (parts.last > 1) {
        name[parts.last - 1] = '\0';
        const int above = folder_state(name, why);
        if (above != FOLDER_THERE) {
            return above;
        }
        name[parts.last - 1] = '/';
    }
    return folder_state(name, why);
}

// The level-1 line and the note of a refused package: the verdict's words,
// naming the signature file and the keys folder in the line only.
int refuse(const minisign_outcome* outcome, const char* keys_folder, const char* on_device) {
    char words[NOTE_SIZE];
    LOG_MSG(LVL_ERROR, "package refused: %s",
            minisign_verdict_text(outcome, on_device, keys_folder, words, sizeof(words)));
    set_note("refused: %s", minisign_verdict_text(outcome, nullptr, nullptr, words, sizeof(words)));
    return 0;
}

// Reads the list of retired keys beside the ledger. POLICY_FILE_* with why.
int read_retired(retired_keys* retired, char* why, int size) {
    retired->count = 0;
    char path[PATH_SIZE];
    const int state = policy_ledger_folder_path(POLICY_RETIRED_NAME, path, sizeof(path), why, size);
    return state == POLICY_FILE_READ ? policy_read_retired(path, retired, why, size) : state;
}

void report_retired_key(const char* key_id, void*) {
    LOG_MSG(LVL_WARNING, "retired key, not trusted: key id %s (%s%s)", key_id,
            policy_ledger_folder(), POLICY_RETIRED_NAME);
}

} // namespace

int check_package_signature_with(const char* keys_folder, const char* package, const char* copy) {
    char on_device[PATH_SIZE];
    const int names_fit = minisign_signature_path(package, on_device, sizeof(on_device));

    // The board file is read before anything of the package is used, for
    // the decision and the receipt alike.
    board_policy_check_begins();
    // The hash taken while the copy was written, if it was.
    uint8_t copy_hash[MINISIGN_HASH_SIZE];
    const int hashed = g_copy_hashing;
    if (hashed) {
        crypto_generichash_blake2b_final(&g_copy_hash, copy_hash, sizeof(copy_hash));
        g_copy_hashing = 0;
    }
    char folder[PATH_SIZE];
    const char* broken = "";
    const int state = keys_folder_state(keys_folder, folder, sizeof(folder), &broken);
    if (state == FOLDER_ABSENT) {
        // No keys: nothing is checked, as on every board before signatures.
        set_note("not checked");
        struct stat st;
        if (names_fit && lstat(on_device, &st) == 0) {
            LOG_MSG(LVL_INFO, "signature file ignored, no keys folder: %s", on_device);
        }
        return 1;
    }

    // From here on every package must prove itself: any doubt refuses it.
    if (state == FOLDER_BROKEN) {
        LOG_MSG(LVL_ERROR, "package refused: keys folder unusable: %s: %s", folder, broken);
        set_note("refused: keys folder unusable: %s: %s", folder, broken);
        return 0;
    }
    g_ring.count = 0;
    if (!minisign_add_key_folder(keys_folder, &g_ring, report_skipped_entry)) {
        const char* why = strerror(errno);
        LOG_MSG(LVL_ERROR, "package refused: keys folder unusable: %s: cannot be read: %s",
                keys_folder, why);
        set_note("refused: keys folder unusable: %s: cannot be read: %s", keys_folder, why);
        return 0;
    }
    // A key the board retired is no key of the board, whatever file brought
    // it back (a package's reinstallation, an upgrade). A list that cannot
    // be read refuses every package.
    char retired_why[POLICY_TEXT_SIZE] = "";
    if (read_retired(&g_retired, retired_why, sizeof(retired_why)) == POLICY_FILE_BROKEN) {
        LOG_MSG(LVL_ERROR, "package refused: the list of retired keys %s%s cannot be used: %s",
                policy_ledger_folder(), POLICY_RETIRED_NAME, retired_why);
        set_note("refused: the list of retired keys %s%s cannot be used: %s",
                 policy_ledger_folder(), POLICY_RETIRED_NAME, retired_why);
        return 0;
    }
    if (policy_drop_retired(&g_ring, &g_retired, report_retired_key, nullptr) > 0 &&
        g_ring.count == 0) {
        LOG_MSG(LVL_ERROR, "package refused: every key in %s is retired on this board",
                keys_folder);
        set_note("refused: every key on the board is retired");
        return 0;
    }
    // The one verdict of the library, on the hash taken during the copy:
    // what is checked is the package's copy, exactly what will be unpacked.
    // The signature file is read once from the device, refusing a link, a
    // special file or an oversized one.
    if (minisign_check_package(&g_ring, names_fit ? on_device : nullptr, copy,
                               hashed ? copy_hash : nullptr, &g_outcome) != MINISIGN_GOOD) {
        if (g_outcome.has_key_id && policy_key_retired(&g_retired, g_outcome.signature.key_id)) {
            LOG_MSG(LVL_ERROR, "package refused: signed by key id %s, which this board retired",
                    g_outcome.key_id);
            set_note("refused: signed by key id %s, which this board retired", g_outcome.key_id);
            return 0;
        }
        return refuse(&g_outcome, keys_folder, names_fit ? on_device : package);
    }
    const char* key_id = g_outcome.key_id;
    // The comment comes from the stick: the log call shows its control bytes
    // escaped, once; the receipt shows it readably (policy_comment_text).
    const char* comment = g_outcome.signature.trusted_comment;
    LOG_MSG(LVL_INFO, "package signed by key id %s, trusted comment: %s", key_id, comment);
    char readable[POLICY_TEXT_SIZE];
    policy_comment_text(g_outcome.signature.trusted_comment,
                        g_outcome.signature.trusted_comment_length, readable, sizeof(readable));
    set_note("key id %s%s%s", key_id, readable[0] != '\0' ? ", " : "", readable);
    return board_policy_decide(&g_outcome);
}

int signatures_checked_with(const char* keys_folder) {
    char folder[PATH_SIZE];
    const char* why = "";
    return keys_folder_state(keys_folder, folder, sizeof(folder), &why) == FOLDER_ABSENT ? 0 : 1;
}

int signatures_checked() {
    return signatures_checked_with(UT_KEYS_FOLDER);
}

void package_hash_begin() {
    crypto_generichash_blake2b_init(&g_copy_hash, nullptr, 0, MINISIGN_HASH_SIZE);
    g_copy_hashing = 1;
}

void package_hash_feed(void*, const unsigned char* bytes, size_t size) {
    crypto_generichash_blake2b_update(&g_copy_hash, bytes, static_cast<unsigned long long>(size));
}

int check_package_signature(const char* package, const char* copy) {
    return check_package_signature_with(UT_KEYS_FOLDER, package, copy);
}

void remove_package_signature(const char* package) {
    char on_device[PATH_SIZE];
    struct stat st;
    if (!minisign_signature_path(package, on_device, sizeof(on_device)) ||
        lstat(on_device, &st) != 0) {
        return;
    }
    if (unlink(on_device) != 0) {
        LOG_MSG(LVL_ERROR, "failed to delete signature from usb: %s", on_device);
    }
}

const char* signature_note() {
    int refused = 0;
    const char* policy = board_policy_note(&refused);
    if (refused) {
        snprintf(g_shown_note, sizeof(g_shown_note), "refused: %s", policy);
        return g_shown_note;
    }
    if (policy[0] == '\0') {
        return g_note;
    }
    snprintf(g_shown_note, sizeof(g_shown_note), "%s; %s", g_note, policy);
    return g_shown_note;
}

void signature_check_begin() {
    snprintf(g_note, sizeof(g_note), "not checked");
    g_copy_hashing = 0;
    g_ring.count = 0;
    g_retired.count = 0;
    memset(&g_outcome, 0, sizeof(g_outcome));
    board_policy_begin();
}
