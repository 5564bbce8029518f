/*
 * Creates key pairs and loads public keys the way a board does. cmd_keygen refuses any path that
 * already exists, asks for a password unless told not to, and lets make_key_pair build both texts.
 * write_key_pair then writes them under temporary names, checks the paths again and moves both
 * into place. load_public_keys accepts files or folders into a keyring, and drop_retired_keys then
 * removes any key named in a retired list. Problems are reported through error and warning before
 * a failing return. Password and secret buffers are wiped with sodium_memzero as soon as they are
 * used.
 */
#include "key_commands.h"

#include <errno.h>
#include <limits.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "common/signing/package_policy.h"
#include "files.h"
#include "messages.h"
#include "options.h"
#include "passwords.h"
#include "secret_key.h"
#include "temporaries.h"
#include "ut_pack.h"

namespace {

// 1 when the two paths name one file, existing or not: the same folder and
// the same last component.
int same_file(const char* a, const char* b) {
    char folder_a[PATH_MAX];
    char folder_b[PATH_MAX];
    char real_a[PATH_MAX];
    char real_b[PATH_MAX];
    char base_a[PATH_MAX];
    char base_b[PATH_MAX];
    parent_folder(a, folder_a, sizeof(folder_a));
    parent_folder(b, folder_b, sizeof(folder_b));
    base_name(a, base_a, sizeof(base_a));
    base_name(b, base_b, sizeof(base_b));
    // Different last components can never name one file, so the folders are resolved only when the
    // names agree.
    if (strcmp(base_a, base_b) != 0) {
        return 0;
    }
    // When a folder cannot be resolved, for example because it does not exist yet, the two folder
    // texts are compared as written.
    if (realpath(folder_a, real_a) == nullptr || realpath(folder_b, real_b) == nullptr) {
        return strcmp(folder_a, folder_b) == 0;
    }
    return strcmp(real_a, real_b) == 0;
}

// 1 when keygen may write the two keys: two paths, neither of which exists
// (not even as a dangling link); else says why. keygen never overwrites a
// file: an old secret key lost is every board that trusts it lost.
int new_key_paths(const char* secret_path, const char* public_path) {
    if (same_file(secret_path, public_path)) {
        error("%s is given for both keys: the public key would overwrite the secret key; give "
              "two paths (e.g. release.key release.pub)",
              esc(secret_path).c_str());
        return 0;
    }
    const char* paths[] = {secret_path, public_path};
    const char* what[] = {"secret", "public"};
    for (int i = 0; i < 2; ++i) {
        struct stat st;
        // lstat does not follow links, so a link whose target is missing still counts as existing.
        if (lstat(paths[i], &st) == 0) {
            // Only regular files are opened to tell a secret key from a public key, so a folder or
            // link is reported without a kind.
            const int kind = S_ISREG(st.st_mode) ? key_file_kind(paths[i]) : KEY_FILE_OTHER;
            error("%s exists%s: a file is never overwritten; give the %s key a new path",
                  esc(paths[i]).c_str(),
                  kind == KEY_FILE_SECRET   ? " and is a secret key"
                  : kind == KEY_FILE_PUBLIC ? " and is a public key"
                                            : "",
                  what[i]);
            return 0;
        }
    }
    return 1;
}

// Writes the two keys under temporary names first, and names them only when
// both are whole: a failure leaves neither. The paths were checked before;
// a file that appeared since is not replaced either.
int write_key_pair(const char* secret_path, char* secret_text, const char* public_path,
                   const char* public_text) {
    char secret_temp[PATH_MAX];
    const int secret_slot = write_beside(secret_path, secret_text, strlen(secret_text), 0600,
                                         secret_temp, sizeof(secret_temp));
    // The secret text is wiped as soon as its copy is written, whether the write worked or not.
    sodium_memzero(secret_text, strlen(secret_text));
    if (secret_slot < 0) {
        return 0;
    }
    char public_temp[PATH_MAX];
    const int public_slot = write_beside(public_path, public_text, strlen(public_text), 0644,
                                         public_temp, sizeof(public_temp));
    if (public_slot < 0) {
        remove_temporary(secret_slot);
        return 0;
    }
    // Checks the paths again after both temporaries exist, so a file that appeared since the first
    // check makes the call give up and remove both temporaries.
    if (!new_key_paths(secret_path, public_path)) {
        remove_temporary(secret_slot);
        remove_temporary(public_slot);
        return 0;
    }
    // The secret key goes first; if it cannot be moved, the public temporary is removed too.
    if (!move_into_place(secret_slot, secret_temp, secret_path)) {
        remove_temporary(public_slot);
        return 0;
    }
    return move_into_place(public_slot, public_temp, public_path);
}

// Callback for minisign_add_key_folder. A file the folder treats as a key (named_as_key) gets a
// stronger warning than one the board simply skips.
void warn_invalid_key(const char* path, int named_as_key, int why) {
    if (named_as_key) {
        warning("%s holds no valid public key: %s", esc(path).c_str(), minisign_reason_text(why));
    } else {
        warning("%s is not a key file, the board ignores it: %s", esc(path).c_str(),
                minisign_reason_text(why));
    }
}

// Adds the keys of a folder of "*.pub" files, as a board reads its keys
// folder. 1 when it held a valid key; else says why.
int load_key_folder(const char* path, minisign_keyring* ring) {
    // The ring's count before loading tells whether the folder added anything: a readable folder
    // with no valid key is still an error.
    const int before = ring->count;
    if (!minisign_add_key_folder(path, ring, warn_invalid_key)) {
        error("cannot read the keys folder %s: %s", esc(path).c_str(), strerror(errno));
        return 0;
    }
    if (ring->count == before) {
        error("%s holds no valid public key: the board refuses every package", esc(path).c_str());
        return 0;
    }
    return 1;
}

// Adds the key of one public-key file. 1 when it held one; else says why.
int load_key_file(const char* path, minisign_keyring* ring) {
    int why = MINISIGN_REASON_NONE;
    if (minisign_add_key_file(path, ring, &why)) {
        return 1;
    }
    // The secret-key test comes before the reason checks, so a swapped pair gets its own message
    // rather than a generic parse reason.
    if (key_file_kind(path) == KEY_FILE_SECRET) {
        error("%s is a secret key, not a public key: the two keys are swapped; give the "
              "public key of the pair (keygen's second file), and never put a secret "
              "key on a board",
              esc(path).c_str());
    } else if (minisign_reason_is_file(why)) {
        error("cannot read the public key %s: %s", esc(path).c_str(), minisign_reason_text(why));
    } else {
        error("%s is not a public key: %s", esc(path).c_str(), minisign_reason_text(why));
    }
    return 0;
}

} // namespace

int cmd_keygen(const arguments& args) {
    const int no_password = args.given("--no-password");
    const char* password_file = args.value("--password-file");
    const char* secret_path = args.operands[0];
    const char* public_path = args.operands[1];
    // This conflict is a usage error (EXIT_USAGE); every later failure returns EXIT_FAILED.
    if (no_password && password_file != nullptr) {
        error("--no-password and --password-file cannot both be given: leave one out");
        return EXIT_USAGE;
    }
    if (!new_key_paths(secret_path, public_path)) {
        return EXIT_FAILED;
    }
    // Password and secret text sit in static buffers, which are wiped on every path out of the
    // function below.
    static char password[PASSWORD_MAX];
    if (!no_password && !new_password(password_file, password, sizeof(password))) {
        sodium_memzero(password, sizeof(password));
        return EXIT_FAILED;
    }
    static char secret_text[1024];
    char public_text[256];
    char key_id[MINISIGN_KEY_ID_TEXT_SIZE];
    const int made = make_key_pair(no_password ? nullptr : password, secret_text,
                                   sizeof(secret_text), public_text, sizeof(public_text), key_id);
    // The password is wiped whether or not the pair was made; a null password makes make_key_pair
    // leave the secret key unencrypted.
    sodium_memzero(password, sizeof(password));
    const int written = made && write_key_pair(secret_path, secret_text, public_path, public_text);
    // Wipes the whole buffer, including when make_key_pair failed and write_key_pair never ran.
    sodium_memzero(secret_text, sizeof(secret_text));
    if (!written) {
        return EXIT_FAILED;
    }
    printf("key id %s: secret key %s (%s), public key %s\n", key_id, esc(secret_path).c_str(),
           no_password ? "NOT encrypted" : "encrypted", esc(public_path).c_str());
    return EXIT_OK;
}

namespace {

// list is the retired-list path passed through policy_drop_retired's void pointer, which is why
// the caller casts away const.
void warn_retired(const char* key_id, void* list) {
    warning("key id %s is retired in %s: the board does not trust it", key_id,
            esc(static_cast<const char*>(list)).c_str());
}

} // namespace

int drop_retired_keys(const char* path, minisign_keyring* ring) {
    static retired_keys retired;
    char why[POLICY_TEXT_SIZE] = "";
    const int state = policy_read_retired(path, &retired, why, sizeof(why));
    // A missing list and an unreadable list both fail: a path that was given must be usable.
    if (state == POLICY_FILE_ABSENT) {
        error("no list of retired keys %s: no such file", esc(path).c_str());
        return 0;
    }
    if (state == POLICY_FILE_BROKEN) {
        error("%s cannot be used: %s; the board refuses every package", esc(path).c_str(), why);
        return 0;
    }
    const int before = ring->count;
    // The returned count is compared with the keys held before. If two keys were loaded and both
    // are retired, 2 == 2 and the call fails; an empty ring never fails here.
    if (policy_drop_retired(ring, &retired, warn_retired, const_cast<char*>(path)) == before &&
        before > 0) {
        error("every key given is retired in %s: the board refuses every package",
              esc(path).c_str());
        return 0;
    }
    return 1;
}

int load_public_keys(const char* const* paths, int count, minisign_keyring* ring) {
    int ok = 1;
    // Keeps going after a failure so every bad path is reported in one run; the result is 0 if any
    // path failed.
    for (int i = 0; i < count; ++i) {
        struct stat st;
        // stat follows links, so a link to a folder is read as a folder. A path stat cannot read
        // goes to load_key_file, which reports the read error.
        const int folder = stat(paths[i], &st) == 0 && S_ISDIR(st.st_mode);
        if (!(folder ? load_key_folder(paths[i], ring) : load_key_file(paths[i], ring))) {
            ok = 0;
        }
    }
    return ok;
}
