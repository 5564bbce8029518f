/*
 * Predicts the board's decision on a package for verify: the library's verdict on the signature
 * file beside the package, checked against the package's copy, then the trusted comment's fields
 * and, with a board file or receipt, the policy decision on them. use_board_files or use_receipt
 * must run before check_signature_for_board, since they set the file-scope state that
 * board_files_for reads (g_board_file, g_ledger_file, g_receipt). When the signature file is
 * missing, other_signatures looks for other signature files beside the package and words a
 * renaming. read_signature_facts and report_signature_file describe the signature file without
 * checking it.
 */
#include "board_check.h"

#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/base/scoped_handle.h"
#include "common/base/text_escape.h"
#include "common/signing/package_policy.h"
#include "common/signing/receipt_format.h"
#include "files.h"
#include "messages.h"
#include "ut_pack.h"

namespace {

// --board-file and --ledger of verify.
const char* g_board_file;
// Null when --ledger was not given: board_files_for then leaves the sequence unchecked and notes
// that --ledger is wanted.
const char* g_ledger_file;

// --receipt: the board file and the ledger as its head gives them. The
// ledger's line speaks for its key id alone (ledger_key), unless the board
// had no ledger at all or it could not be used.
struct receipt_files {
    // Null until use_receipt succeeds; board_files_for takes the receipt over the files only when
    // this is set.
    const char* path;
    // A POLICY_FILE_* state from receipt_board_file_text, so an absent or broken board file
    // recorded in the receipt still reaches the decision.
    int board_state;
    board_identity board;
    char board_why[POLICY_TEXT_SIZE];
    int ledger_given; // the receipt has a "ledger:" line
    // POLICY_FILE_ABSENT is never left here: use_receipt turns it into POLICY_FILE_READ with an
    // empty ledger.
    int ledger_state;
    sequence_ledger ledger;
    char ledger_why[POLICY_TEXT_SIZE];
    // Empty when the board had no ledger, which then stands for every key id.
    char ledger_key[MINISIGN_KEY_ID_TEXT_SIZE];
};
// A namespace-scope object, so it starts zeroed and path stays null unless use_receipt finishes.
receipt_files g_receipt;
// The receipt's text, kept to the end: the pieces of its head point into it.
std::vector<char> g_receipt_text;

// The board's files for the decision: from --board-file and --ledger, or
// from --receipt. *note says why the sequence was not checked against a
// ledger, or is "". 0 after saying why they cannot be read.
int board_files_for(const minisign_signature* sig, int* board_state, board_identity* board,
                    char* board_why, int* ledger_state, sequence_ledger* ledger, char* ledger_why,
                    std::string* note) {
    // Defaults: an empty, read ledger and no note, unless a branch below says otherwise.
    note->clear();
    ledger->count = 0;
    *ledger_state = POLICY_FILE_READ;
    // The receipt was parsed in use_receipt; nothing is read from disk on this path.
    if (g_receipt.path != nullptr) {
        *board_state = g_receipt.board_state;
        *board = g_receipt.board;
        memcpy(board_why, g_receipt.board_why, POLICY_TEXT_SIZE);
        char id[MINISIGN_KEY_ID_TEXT_SIZE];
        minisign_key_id_text(sig->key_id, id);
        // Example: a receipt whose ledger line belongs to key id A, checked against a signature by
        // key id B, gives NOT_GIVEN and a note instead of applying A's sequence numbers to B.
        if (!g_receipt.ledger_given) {
            *note = esc(g_receipt.path) +
                    " has no ledger line: its package's signature was not verified";
            *ledger_state = POLICY_FILE_NOT_GIVEN;
        } else if (g_receipt.ledger_key[0] != '\0' && strcmp(g_receipt.ledger_key, id) != 0) {
            *note = esc(g_receipt.path) + " gives the ledger's line for key id " +
                    g_receipt.ledger_key + " alone";
            *ledger_state = POLICY_FILE_NOT_GIVEN;
        } else {
            *ledger_state = g_receipt.ledger_state;
            *ledger = g_receipt.ledger;
            memcpy(ledger_why, g_receipt.ledger_why, POLICY_TEXT_SIZE);
        }
        return 1;
    }
    *board_state = policy_read_board_file(g_board_file, board, board_why, POLICY_TEXT_SIZE);
    if (*board_state == POLICY_FILE_ABSENT) {
        error("no board file %s", esc(g_board_file).c_str());
        return 0;
    }
    // Without a ledger the decision still runs; predict_board prints the note only for a package
    // whose comment carries a sequence.
    if (g_ledger_file == nullptr) {
        *note = std::string("give ") + shown_option("--ledger");
        *ledger_state = POLICY_FILE_NOT_GIVEN;
        return 1;
    }
    *ledger_state = policy_read_ledger(g_ledger_file, ledger, ledger_why, POLICY_TEXT_SIZE);
    // As with the board file, only absence is fatal: a broken ledger's state and reason are passed
    // to the decision.
    if (*ledger_state == POLICY_FILE_ABSENT) {
        error("no ledger %s", esc(g_ledger_file).c_str());
        return 0;
    }
    return 1;
}

// The fields of a trusted comment as one line: "fields: boards A,B; sequence
// 7", "fields: none", or why the board refuses them.
void print_fields(const char* comment, int length) {
    comment_fields f;
    char why[POLICY_TEXT_SIZE];
    // A comment the parser rejects gets one line with the reason, and its unread fields are not
    // listed.
    if (!policy_parse_fields(comment, length, &f, why, sizeof(why))) {
        printf("fields: malformed: %s (the board refuses the package)\n", why);
        return;
    }
    std::string line;
    // Fields are joined with "; " in the order boards, types, sequence; boards "A,B" and sequence
    // 7 give "boards A,B; sequence 7".
    if (f.boards != nullptr) {
        line = "boards " + std::string(f.boards, static_cast<size_t>(f.boards_length));
    }
    if (f.types != nullptr) {
        line += (line.empty() ? "types " : "; types ") +
                std::string(f.types, static_cast<size_t>(f.types_length));
    }
    if (f.has_sequence) {
        line += (line.empty() ? "sequence " : "; sequence ") + std::to_string(f.sequence);
    }
    printf("fields: %s\n", !line.empty() ? line.c_str() : "none (any board, any number of times)");
    // The names of the fields nothing reads, escaped: at most four bytes for
    // each of the comment's.
    std::vector<char> unread(4 * static_cast<size_t>(length) + 1);
    // A positive return means at least one field name was written into unread.
    if (policy_unread_fields(comment, length, unread.data(), static_cast<int>(unread.size())) > 0) {
        printf("fields not read by the board: %s\n", unread.data());
    }
}

// The board's decision on a package that verified, from the board file and
// the ledger given. 1 when it takes the package in.
int predict_board(const char* package, const minisign_signature* sig) {
    // Static, so each call overwrites the previous call's board, ledger and decision.
    static board_identity board;
    static sequence_ledger ledger;
    char board_why[POLICY_TEXT_SIZE] = "";
    char ledger_why[POLICY_TEXT_SIZE] = "";
    int board_state = POLICY_FILE_ABSENT;
    int ledger_state = POLICY_FILE_READ;
    std::string not_checked;
    // 0 only when a file named on the command line is absent; the error is already printed.
    if (!board_files_for(sig, &board_state, &board, board_why, &ledger_state, &ledger, ledger_why,
                         &not_checked)) {
        return 0;
    }
    static policy_decision decision;
    policy_decide(sig->trusted_comment, sig->trusted_comment_length, sig->key_id, board_state,
                  &board, board_why, ledger_state, &ledger, ledger_why, &decision);
    // A refusal is an error even in JSON mode; an acceptance prints only outside it.
    if (!decision.taken) {
        error("%s: the board refuses the package: %s", esc(package).c_str(), decision.reason);
        return 0;
    }
    if (!g_json_results) {
        printf("%s: the board %s takes it in%s%s\n", esc(package).c_str(),
               board.id[0] != '\0' ? board.id : "", decision.summary[0] != '\0' ? ": " : "",
               decision.summary);
        // Said only when the comment has a sequence and no ledger was used for it.
        if (decision.sequenced && !not_checked.empty()) {
            printf("%s: sequence not checked against a ledger: %s\n", esc(package).c_str(),
                   not_checked.c_str());
        }
    }
    return 1;
}

// Which key ids the ring holds, as "ID, ID": the keys given.
void given_key_ids(const minisign_keyring* ring, char* given, size_t size) {
    given[0] = '\0';
    for (int i = 0; i < ring->count; ++i) {
        char id[MINISIGN_KEY_ID_TEXT_SIZE];
        minisign_key_id_text(ring->keys[i].key_id, id);
        // An id already in the text is not written again, so two keys with the same id are listed
        // once; snprintf cuts the list short if size runs out.
        if (strstr(given, id) == nullptr) {
            const size_t n = strlen(given);
            snprintf(given + n, size - n, "%s%s", n > 0 ? ", " : "", id);
        }
    }
}

} // namespace

// Returns "" when the package's own signature file is present, the folder cannot be opened or its
// path with a slash does not fit, or no other signature file lies there.
std::string other_signatures(const char* package) {
    char folder[PATH_MAX];
    char name[PATH_MAX];
    parent_folder(package, folder, sizeof(folder));
    base_name(package, name, sizeof(name));
    const std::string own = std::string(name) + MINISIGN_SIGNATURE_SUFFIX;
    struct stat st;
    char own_path[PATH_MAX];
    // lstat, not stat: a link standing as the signature file counts as present, and no
    // alternatives are offered.
    if (minisign_signature_path(package, own_path, sizeof(own_path)) && lstat(own_path, &st) == 0) {
        return std::string();
    }
    char prefix[PATH_MAX];
    scoped_dir dir(opendir(folder));
    if (!dir || !folder_with_slash(folder, prefix, sizeof(prefix))) {
        return std::string();
    }
    // The names in name order: the first few are shown, with how many there are.
    std::vector<std::string> found;
    const size_t suffix = strlen(MINISIGN_SIGNATURE_SUFFIX);
    while (struct dirent* e = readdir(dir.get())) {
        const size_t n = strlen(e->d_name);
        char path[PATH_MAX];
        // A name must be longer than the suffix, end in it, differ from the package's own
        // signature name, and be a regular file itself, links not followed.
        if (n > suffix && strcmp(e->d_name + n - suffix, MINISIGN_SIGNATURE_SUFFIX) == 0 &&
            own != e->d_name && join(path, sizeof(path), prefix, e->d_name) &&
            lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
            found.push_back(e->d_name);
        }
    }
    if (found.empty()) {
        return std::string();
    }
    // Sorted so the message does not depend on the order readdir returns names in.
    std::sort(found.begin(), found.end());
    const size_t SHOWN_MOST = 3;
    const size_t others = found.size();
    // Example: five signature files give the first three names, then " and 2 more".
    const size_t shown = std::min(others, SHOWN_MOST);
    std::string listed;
    for (size_t i = 0; i < shown; ++i) {
        append_listed(listed, i, others, esc(found[i]));
    }
    if (others > shown) {
        listed += " and " + std::to_string(others - shown) + " more";
    }
    // One other file reads "it is there"; several read "are there" and ask to rename "the one that
    // signs it".
    const char* is = others == 1 ? "is" : "are";
    const char* it = others == 1 ? "it" : "the one that signs it";
    // A package not named PACKAGE_NAME needs both itself and its signature renamed; otherwise only
    // the signature is.
    if (strcmp(name, PACKAGE_NAME) != 0) {
        // A browser's name for the package ("command (1).f", and Chromium's
        // "command.f (1).minisig" for its signature): both back to the
        // names the board reads, in one step.
        return listed + " " + is +
               " there: the board reads " PACKAGE_NAME MINISIGN_SIGNATURE_SUFFIX
               " alone beside " PACKAGE_NAME "; rename " +
               esc(name) + " " PACKAGE_NAME ", and " + it +
               " " PACKAGE_NAME MINISIGN_SIGNATURE_SUFFIX;
    }
    const std::string own_shown = esc(own);
    return listed + " " + is + " there: the board reads " + own_shown + " alone beside " +
           esc(name) + "; rename " + it + " " + own_shown;
}

int check_signature_for_board(const char* command, const char* package, const char* copy,
                              const minisign_keyring* ring, const char* damage) {
    g_command = command;
    char on_disk[PATH_MAX];
    // 0 when the signature path does not fit; the check then gets no signature path and the
    // message names the package instead.
    const int name_fits = minisign_signature_path(package, on_disk, sizeof(on_disk));
    // The board's own verdict, on the package's copy.
    static minisign_outcome outcome;
    // The verdict is taken on the copy, so the bytes judged are the copy's, not whatever the
    // original path holds later.
    minisign_check_package(ring, name_fits ? on_disk : nullptr, copy, nullptr, &outcome);
    if (outcome.verdict != MINISIGN_GOOD) {
        // Static, so the buffer is shared by every call.
        static char words[4 * PATH_MAX + 256];
        minisign_verdict_text(&outcome, esc(name_fits ? on_disk : package).c_str(), nullptr, words,
                              sizeof(words));
        if (outcome.verdict == MINISIGN_UNKNOWN_KEY) {
            // Which key is needed, and which were given.
            static char given[MINISIGN_KEYRING_MAX * (MINISIGN_KEY_ID_TEXT_SIZE + 2)];
            given_key_ids(ring, given, sizeof(given));
            // "key ids" when the list holds a comma, that is more than one distinct id.
            error("%s: %sthe board refuses the package: %s: the keys given have key id%s %s; "
                  "give the public key %s, or sign with the secret key of one given",
                  esc(package).c_str(), damage, words, strchr(given, ',') != nullptr ? "s" : "",
                  given, outcome.key_id);
        } else if (const std::string other = outcome.verdict == MINISIGN_NO_SIGNATURE
                                                 ? other_signatures(package)
                                                 : std::string();
                   !other.empty()) {
            error("%s: %sthe board refuses the package: %s; %s", esc(package).c_str(), damage,
                  words, other.c_str());
        } else {
            error("%s: %sthe board refuses the package: %s", esc(package).c_str(), damage, words);
        }
        return 0;
    }
    // Points into the static outcome, so it is valid until the next call.
    const minisign_signature* sig = &outcome.signature;
    if (!g_json_results) {
        printf("%s: signature good: key id %s, trusted comment: %s\n", esc(package).c_str(),
               outcome.key_id, escaped(sig->trusted_comment).c_str());
        print_fields(sig->trusted_comment, sig->trusted_comment_length);
    }
    // Every board refuses a comment whose fields it cannot read, whatever
    // its board file says.
    comment_fields fields;
    char malformed[POLICY_TEXT_SIZE];
    if (!policy_parse_fields(sig->trusted_comment, sig->trusted_comment_length, &fields, malformed,
                             sizeof(malformed))) {
        error("%s: the board refuses the package: malformed trusted comment: %s",
              esc(package).c_str(), malformed);
        return 0;
    }
    // With neither a board file nor a receipt, a good signature with readable fields is enough;
    // otherwise predict_board decides.
    return (g_board_file == nullptr && g_receipt.path == nullptr) || predict_board(package, sig);
}

int use_board_files(const char* board_file, const char* ledger_file, int keys_given) {
    // Checked before the ledger rule, so a ledger given alone without keys is reported as needing
    // --key.
    if ((board_file != nullptr || ledger_file != nullptr) && keys_given == 0) {
        error("--board-file and --ledger need --key: the board decides on packages that verify");
        return 0;
    }
    if (ledger_file != nullptr && board_file == nullptr) {
        error("--ledger needs --board-file");
        return 0;
    }
    // Pointers are stored, not copied: the strings must stay alive while packages are checked.
    g_board_file = board_file;
    g_ledger_file = ledger_file;
    // The decision's reasons name the files given, not the board's paths.
    policy_name_files(board_file != nullptr ? esc(board_file).c_str() : nullptr,
                      ledger_file != nullptr ? esc(ledger_file).c_str() : nullptr);
    return 1;
}

int use_receipt(const char* receipt, int keys_given, int other_files_given, int* status) {
    *status = EXIT_USAGE;
    if (keys_given == 0) {
        error("--receipt needs --key: the board decides on packages that verify");
        return 0;
    }
    if (other_files_given) {
        error("--receipt gives the board file and the ledger: leave out --board-file and "
              "--ledger");
        return 0;
    }
    *status = EXIT_FAILED;
    int length = 0;
    const char* why = "";
    std::vector<char>& text = g_receipt_text;
    // Read into the global buffer, so that head's pointers into it outlive this call.
    text.resize(RECEIPT_FILE_MAX);
    if (!receipt_read_file(receipt, text.data(), RECEIPT_FILE_MAX, &length, &why)) {
        error("cannot read %s: %s", esc(receipt).c_str(), why);
        return 0;
    }
    static receipt_head head;
    if (!receipt_read_head(text.data(), length, &head)) {
        error("%s is not a usb_tools receipt", esc(receipt).c_str());
        return 0;
    }
    static char file[POLICY_BOARD_FILE_MAX + RECEIPT_VALUE_SIZE];
    // A negative state means the receipt has no board-file line at all.
    const int board_state = receipt_board_file_text(&head.board_file, file, sizeof(file));
    if (board_state < 0) {
        error("%s names no board file (a receipt of an older usb_tools): give --board-file and "
              "--ledger instead",
              esc(receipt).c_str());
        return 0;
    }
    receipt_files* r = &g_receipt;
    r->board_state = board_state;
    // For a broken board file the receipt's text is its reason, cut to board_why's size; a read
    // one is parsed; any other state is kept as the state alone.
    if (board_state == POLICY_FILE_BROKEN) {
        snprintf(r->board_why, sizeof(r->board_why), "%.*s", POLICY_TEXT_SIZE - 1, file);
    } else if (board_state == POLICY_FILE_READ &&
               !policy_parse_board_file(file, static_cast<int>(strlen(file)), &r->board,
                                        r->board_why, sizeof(r->board_why))) {
        error("%s: its board file line cannot be read: %s", esc(receipt).c_str(), r->board_why);
        return 0;
    }
    // No ledger line leaves ledger_given 0, which board_files_for reports as a package whose
    // signature was not verified.
    r->ledger_given = head.ledger.start != nullptr;
    if (r->ledger_given) {
        r->ledger_state = receipt_ledger_text(&head.ledger, file, sizeof(file), r->ledger_key);
        if (r->ledger_state == POLICY_FILE_BROKEN) {
            snprintf(r->ledger_why, sizeof(r->ledger_why), "%.*s", POLICY_TEXT_SIZE - 1, file);
        } else if (r->ledger_state < 0 ||
                   !policy_parse_ledger(file, static_cast<int>(strlen(file)), &r->ledger,
                                        r->ledger_why, sizeof(r->ledger_why)) ||
                   (r->ledger_state == POLICY_FILE_READ && r->ledger_key[0] == '\0')) {
            error("%s: its ledger line cannot be read", esc(receipt).c_str());
            return 0;
        }
        // An absent ledger becomes an empty one with no key id, so board_files_for uses it for any
        // signature's key.
        if (r->ledger_state == POLICY_FILE_ABSENT) {
            // The board had no ledger: empty for every key id.
            r->ledger_state = POLICY_FILE_READ;
            r->ledger.count = 0;
            r->ledger_key[0] = '\0';
        }
    }
    // Set last, so any failure above leaves path null and the board files are not taken from a
    // half-read receipt.
    r->path = receipt;
    return 1;
}

int read_signature_facts(const char* package, signature_facts* out) {
    // Defaults, so the outputs are defined on every early return.
    out->state = SIGNATURE_NONE;
    out->why = MINISIGN_REASON_NONE;
    out->key_id[0] = '\0';
    out->trusted_comment[0] = '\0';
    if (!minisign_signature_path(package, out->file, sizeof(out->file))) {
        out->state = SIGNATURE_UNREADABLE;
        out->why = MINISIGN_REASON_PATH_TOO_LONG;
        return out->state;
    }
    // Static: overwritten on every call.
    static minisign_signature sig;
    const int loaded = minisign_load_signature(out->file, &sig, &out->why);
    if (loaded != MINISIGN_GOOD) {
        // No signature file gives NONE; a reason about the file itself gives UNREADABLE; any other
        // load failure gives MALFORMED.
        out->state = loaded == MINISIGN_NO_SIGNATURE     ? SIGNATURE_NONE
                     : minisign_reason_is_file(out->why) ? SIGNATURE_UNREADABLE
                                                         : SIGNATURE_MALFORMED;
        return out->state;
    }
    out->state = SIGNATURE_FOUND;
    out->prehashed = sig.prehashed;
    minisign_key_id_text(sig.key_id, out->key_id);
    // The whole buffer is copied; trusted_comment_length tells how many bytes are the comment's.
    memcpy(out->trusted_comment, sig.trusted_comment, sizeof(out->trusted_comment));
    out->trusted_comment_length = sig.trusted_comment_length;
    return out->state;
}

void report_signature_file(const char* package) {
    static signature_facts facts;
    switch (read_signature_facts(package, &facts)) {
    case SIGNATURE_NONE:
        printf("signature: none (a board with keys refuses the package)\n");
        break;
    case SIGNATURE_UNREADABLE:
        printf("signature: %s: %s (a board with keys refuses the package)\n",
               esc(facts.file).c_str(), minisign_reason_text(facts.why));
        break;
    case SIGNATURE_MALFORMED:
        printf("signature: %s is malformed: %s (a board with keys refuses the package)\n",
               esc(facts.file).c_str(), minisign_reason_text(facts.why));
        break;
    default:
        // A signature that is not prehashed gets its refusal reason and no field list; only a
        // prehashed one has its fields printed.
        if (!facts.prehashed) {
            printf("signature: %s names key id %s (Ed: boards refuse it: %s)\n",
                   esc(facts.file).c_str(), facts.key_id,
                   minisign_reason_text(MINISIGN_REASON_LEGACY));
            break;
        }
        printf("signature: %s names key id %s (ED; not checked: give %s)\n",
               esc(facts.file).c_str(), facts.key_id, shown_option("--key"));
        print_fields(facts.trusted_comment, facts.trusted_comment_length);
        break;
    }
}
