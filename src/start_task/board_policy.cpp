/*
 * Keeps one intake's board policy in a single global record. board_policy_begin clears it, and
 * board_policy_check_begins forgets the last decision and reads the board file once for that
 * check. board_policy_decide reads the ledger, hands both to policy_decide, and records the note,
 * the package and any sequence to write. commit_package_sequence writes that sequence into the
 * ledger at most once and extends the note, while board_receipt_facts reports the cached board,
 * the recorded package and a fresh read of the ledger. The ledger's folder counts only as a real
 * folder owned by the daemon's effective user and not writable by group or others.
 */
#include "board_policy.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "../../common/base/path_parts.h"
#include "../../common/log/log_c.h"
#include "../../common/signing/package_policy.h"

namespace {

// NOTE_SIZE bounds the receipt note: set_note and the append in commit_package_sequence both
// truncate to it.
enum { PATH_SIZE = 256, NOTE_SIZE = 1024 };

// The policy macros give the defaults; set_package_policy_paths replaces both, keeping at most 255
// characters.
char g_board_file[PATH_SIZE] = POLICY_BOARD_FILE;
char g_ledger_folder[PATH_SIZE] = POLICY_LEDGER_FOLDER;

// The board file as the intake read it, once, before anything of the
// package ran: the decision takes it from here, and so does the receipt's
// head, whatever a script makes of the file afterwards.
struct board_seen {
    // 1 once this check has read the file; check_begins and set_package_policy_paths clear it, so
    // the next read_board_once reads the file again.
    int read;
    int state; // POLICY_FILE_*
    board_identity board;
    char why[POLICY_TEXT_SIZE];
};

// One intake's policy: what it read, what it decided, what it has still to
// write. Started over by board_policy_begin.
struct policy_state {
    board_seen seen;
    // The ledger as read at the check, and the sequence to write into it
    // once the work list was read.
    sequence_ledger ledger;
    policy_decision decision;
    // Set from decision.sequenced, and cleared before the ledger is written, so that one decision
    // writes the ledger at most once, even when the write fails.
    int sequence_pending;
    // The key the pending sequence is recorded under, copied from the outcome at the decision.
    uint8_t pending_key_id[MINISIGN_KEY_ID_SIZE];
    // The package decided on (its signature verified), or null.
    const minisign_outcome* decided;
    char note[NOTE_SIZE];
    // 1 while note says why the package was refused; board_policy_note hands it out.
    int refused;
};
policy_state g_policy;

// Replaces the note rather than extending it; the format attribute lets the compiler check the
// arguments against the format.
__attribute__((format(printf, 2, 3))) void set_note(int refused, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(g_policy.note, sizeof(g_policy.note), format, args);
    va_end(args);
    g_policy.refused = refused;
}

void read_board_once() {
    board_seen& seen = g_policy.seen;
    // Later calls in the same check return the cached result, so a script that changes the file
    // cannot change the decision or the receipt.
    if (seen.read) {
        return;
    }
    seen.why[0] = '\0';
    seen.state = policy_read_board_file(g_board_file, &seen.board, seen.why, sizeof(seen.why));
    seen.read = 1;
}

// The ledger's folder: absent (an empty ledger; the folder is made when the
// ledger is first written), or a folder only the daemon's user can write.
int ledger_folder_state(char* why, int size) {
    char name[PATH_SIZE];
    snprintf(name, sizeof(name), "%s", g_ledger_folder);
    size_t n = strlen(name);
    // Trailing slashes go but a lone "/" stays: "/var/lib/usb_tools/" becomes
    // "/var/lib/usb_tools".
    while (n > 1 && name[n - 1] == '/') {
        name[--n] = '\0';
    }
    struct stat st;
    // lstat does not follow a link, so a link at the name fails the folder test below.
    if (lstat(name, &st) != 0) {
        if (errno == ENOENT) {
            return POLICY_FILE_ABSENT;
        }
        snprintf(why, static_cast<size_t>(size), "%s: %s", name, strerror(errno));
        return POLICY_FILE_BROKEN;
    }
    if (!S_ISDIR(st.st_mode)) {
        snprintf(why, static_cast<size_t>(size), "%s is not a folder", name);
        return POLICY_FILE_BROKEN;
    }
    // The folder's owner must be the effective user, and group and others must not be able to
    // write it.
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        snprintf(why, static_cast<size_t>(size), "%s can be written by others than root", name);
        return POLICY_FILE_BROKEN;
    }
    return POLICY_FILE_READ;
}

// Reads the ledger. POLICY_FILE_* with why.
int read_ledger(sequence_ledger* ledger, char* why, int size) {
    // Emptied first, so an absent or broken folder leaves policy_decide with an empty ledger.
    ledger->count = 0;
    char path[PATH_SIZE];
    const int state = policy_ledger_folder_path(POLICY_LEDGER_NAME, path, sizeof(path), why, size);
    return state == POLICY_FILE_READ ? policy_read_ledger(path, ledger, why, size) : state;
}

} // namespace

void board_policy_begin() {
    memset(&g_policy, 0, sizeof(g_policy));
}

void board_policy_check_begins() {
    // The decision and ledger stay, but with nothing pending a commit writes nothing, and with no
    // package recorded the receipt shows it unverified.
    g_policy.sequence_pending = 0;
    g_policy.decided = nullptr;
    g_policy.note[0] = '\0';
    g_policy.refused = 0;
    g_policy.seen.read = 0;
    read_board_once();
}

int board_policy_decide(const minisign_outcome* outcome) {
    g_policy.decided = outcome;
    read_board_once();
    char ledger_why[POLICY_TEXT_SIZE] = "";
    const int ledger_state = read_ledger(&g_policy.ledger, ledger_why, sizeof(ledger_why));
    policy_decision& decision = g_policy.decision;
    // policy_decide receives the board and ledger states along with their why texts, so it judges
    // an absent or broken file as well as one that was read.
    policy_decide(outcome->signature.trusted_comment, outcome->signature.trusted_comment_length,
                  outcome->signature.key_id, g_policy.seen.state, &g_policy.seen.board,
                  g_policy.seen.why, ledger_state, &g_policy.ledger, ledger_why, &decision);
    if (!decision.taken) {
        LOG_MSG(LVL_ERROR, "package refused: %s", decision.reason);
        set_note(1, "%s", decision.reason);
        return 0;
    }
    if (decision.summary[0] != '\0') {
        LOG_MSG(LVL_INFO, "package made for this board: %s", decision.summary);
    }
    // Also runs with an empty summary, which leaves the note "" and refused 0.
    set_note(0, "%s", decision.summary);
    g_policy.sequence_pending = decision.sequenced;
    // The key id is copied because commit_package_sequence needs it after this call.
    memcpy(g_policy.pending_key_id, outcome->signature.key_id, MINISIGN_KEY_ID_SIZE);
    return 1;
}

const char* board_policy_note(int* refused) {
    *refused = g_policy.refused;
    return g_policy.note;
}

void board_receipt_facts(receipt_policy_facts* out) {
    // The board file as the intake read it; read now only when no package
    // came that far (nothing of one has run).
    read_board_once();
    out->board_state = g_policy.seen.state;
    out->board = g_policy.seen.board;
    snprintf(out->board_why, sizeof(out->board_why), "%s", g_policy.seen.why);
    // Null until a decision in this check, so a refused or unverified intake reports verified 0
    // and nothing below is filled.
    const minisign_outcome* outcome = g_policy.decided;
    out->verified = outcome != nullptr;
    if (outcome == nullptr) {
        return;
    }
    const char* comment = outcome->signature.trusted_comment;
    const int length = outcome->signature.trusted_comment_length;
    memcpy(out->key_id, outcome->signature.key_id, MINISIGN_KEY_ID_SIZE);
    if (!policy_comment_timestamp(comment, length, out->timestamp, sizeof(out->timestamp))) {
        snprintf(out->timestamp, sizeof(out->timestamp), "none");
    }
    comment_fields fields;
    char why[POLICY_TEXT_SIZE];
    if (!policy_parse_fields(comment, length, &fields, why, sizeof(why))) {
        snprintf(out->sequence, sizeof(out->sequence), "malformed trusted comment: %s", why);
    } else if (fields.has_sequence) {
        snprintf(out->sequence, sizeof(out->sequence), "%llu",
                 static_cast<unsigned long long>(fields.sequence));
    } else {
        snprintf(out->sequence, sizeof(out->sequence), "none");
    }
    // Read again: the ledger as the intake left it on the board.
    static sequence_ledger ledger;
    out->ledger = &ledger;
    out->ledger_state = read_ledger(&ledger, out->ledger_why, sizeof(out->ledger_why));
}

const char* policy_ledger_folder() {
    return g_ledger_folder;
}

int policy_ledger_folder_path(const char* name, char* path, int path_size, char* why, int size) {
    int state = ledger_folder_state(why, size);
    // snprintf returns the full length, so folder plus name of 256 characters or more with
    // path_size 256 is reported as broken.
    if (state == POLICY_FILE_READ && snprintf(path, static_cast<size_t>(path_size), "%s%s",
                                              g_ledger_folder, name) >= path_size) {
        snprintf(why, static_cast<size_t>(size), "name too long");
        state = POLICY_FILE_BROKEN;
    }
    return state;
}

void set_package_policy_paths(const char* board_file, const char* ledger_folder) {
    g_policy.seen.read = 0;
    snprintf(g_board_file, sizeof(g_board_file), "%s", board_file);
    snprintf(g_ledger_folder, sizeof(g_ledger_folder), "%s", ledger_folder);
}

int commit_package_sequence() {
    if (!g_policy.sequence_pending) {
        return 1;
    }
    g_policy.sequence_pending = 0;
    char key_id[MINISIGN_KEY_ID_TEXT_SIZE];
    minisign_key_id_text(g_policy.pending_key_id, key_id);
    const unsigned long long sequence = static_cast<unsigned long long>(g_policy.decision.sequence);
    char why[POLICY_TEXT_SIZE] = "";
    int written =
        policy_ledger_set(&g_policy.ledger, g_policy.pending_key_id, g_policy.decision.sequence);
    // policy_ledger_set returning 0 is reported as a full ledger.
    if (!written) {
        snprintf(why, sizeof(why), "the ledger is full");
    } else {
        char name[PATH_SIZE];
        snprintf(name, sizeof(name), "%s", g_ledger_folder);
        // Made on first use; the folder above must be there.
        if (mkdir(name, 0700) != 0 && errno != EEXIST) {
            snprintf(why, sizeof(why), "cannot make %s: %s", name, strerror(errno));
            written = 0;
        } else if (ledger_folder_state(why, sizeof(why)) != POLICY_FILE_READ) {
            written = 0;
        } else {
            written = policy_write_ledger(g_ledger_folder, POLICY_LEDGER_NAME, &g_policy.ledger,
                                          why, sizeof(why));
        }
    }
    if (!written) {
        LOG_MSG(LVL_ERROR,
                "package refused: sequence %llu of key id %s: the ledger cannot be written: %s",
                sequence, key_id, why);
        set_note(1, "sequence %llu of key id %s: the ledger cannot be written: %s", sequence,
                 key_id, why);
        return 0;
    }
    LOG_MSG(LVL_INFO, "sequence %llu of key id %s taken in; it will not run again on this board",
            sequence, key_id);
    // Appended to the decision's note: "X" becomes "X; sequence 5 taken in; ...", and an empty
    // note gets no "; ".
    const size_t used = strlen(g_policy.note);
    snprintf(g_policy.note + used, sizeof(g_policy.note) - used,
             "%ssequence %llu taken in; it will not run again on this board", used > 0 ? "; " : "",
             sequence);
    return 1;
}

void warn_if_ledger_forgets() {
    // Static, and read fresh at each call.
    static board_identity board;
    char why[POLICY_TEXT_SIZE];
    if (policy_read_board_file(g_board_file, &board, why, sizeof(why)) != POLICY_FILE_READ ||
        !board.require_sequence) {
        return;
    }
    // The ledger's folder, or the one it would be made in.
    char name[PATH_SIZE];
    snprintf(name, sizeof(name), "%s", g_ledger_folder);
    struct statfs fs;
    // Each failing statfs shortens the name at the index path_split gives; an index of 1 or less
    // ends the search with no warning.
    while (statfs(name, &fs) != 0) {
        const size_t last = path_split(name).last;
        if (last <= 1) {
            return;
        }
        name[last - 1] = '\0';
    }
    const unsigned long tmpfs_magic = 0x01021994;
    const unsigned long ramfs_magic = 0x858458f6;
    const unsigned long type = static_cast<unsigned long>(fs.f_type);
    // The numbers compared are the filesystem types the code names for tmpfs and ramfs; any other
    // type gives no warning.
    if (type == tmpfs_magic || type == ramfs_magic) {
        LOG_MSG(LVL_WARNING,
                "ledger folder %s is on a tmpfs: every sequence taken in is forgotten at the "
                "next boot, and an old sequenced package runs again",
                g_ledger_folder);
    }
}
