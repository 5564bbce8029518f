/*
 * Builds, inspects and unpacks packages for the board's daemon. create reviews a folder and its
 * work list as the daemon would run them, keeps the package outside that folder and within the
 * format's signed 32-bit offsets, loads any signing key, and only then has write_package write the
 * package and its signature under temporary names before moving them into place. list and verify
 * share judge, which takes a package in as the daemon does, reviews its rows and settles a verdict
 * with a reason; warn_judgement and the text or JSON printers report it. extract moves the
 * unpacked files into a new or empty folder, and scramble flips a file's scrambling in place.
 */
#include "package_commands.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "board_check.h"
#include "common/base/scoped_handle.h"
#include "common/test_utility/file_pack.h"
#include "common/test_utility/scramble.h"
#include "files.h"
#include "intake.h"
#include "json_report.h"
#include "key_commands.h"
#include "messages.h"
#include "options.h"
#include "package_check.h"
#include "signature_commands.h"
#include "temporaries.h"
#include "ut_pack.h"

namespace {

// Writes the package (and its signature with a key) under temporary names
// beside it, then names them: a failure leaves neither.
int write_package(const char* package, const char* folder, const folder_listing* files,
                  int scramble, const signing_key* key, const char* comment,
                  const char* signature_path) {
    char temp[PATH_MAX];
    // A negative slot means no temporary could be made; errno is still that call's and gives the
    // message.
    const int slot = temp_file_beside(package, temp, sizeof(temp));
    if (slot < 0) {
        error("cannot write beside %s: %s", esc(package).c_str(), strerror(errno));
        return EXIT_FAILED;
    }
    // The packing library must accept the temporary path as well; the text passed ends its
    // message. A refusal is a usage error and drops the temporary.
    if (!library_takes(temp, " with the temporary name it is written under")) {
        remove_temporary(slot);
        return EXIT_USAGE;
    }
    // One static writer, driven in order: begin, add each file, finish.
    static pack_writer writer;
    // Cleared so that after a failure the saved errno tells a host error (named by strerror) from
    // the library's own reason.
    errno = 0;
    int ok = pack_begin(&writer, temp);
    // ok chains every step: the first failing add ends the loop and skips finish and scrambling.
    for (int i = 0; ok && i < files->count; ++i) {
        char path[PATH_MAX];
        // folder ends with a slash (folder_with_slash), so plain concatenation gives the file's
        // path; the entry is stored under the bare name.
        snprintf(path, sizeof(path), "%s%s", folder, files->names[i]);
        ok = pack_add_file(&writer, path, files->names[i]);
    }
    ok = ok && pack_finish(&writer);
    // Scrambling works on the finished temporary, so the signature made below covers the scrambled
    // bytes.
    ok = ok && (!scramble || crypt_file(temp));
    if (!ok) {
        // Saved before error() runs, since printing may change errno.
        const int saved = errno;
        if (is_host_error(saved)) {
            error("cannot write %s: %s", esc(package).c_str(), strerror(saved));
        } else {
            error("packing failed: %s", library_reason().c_str());
        }
        remove_temporary(slot);
        return EXIT_FAILED;
    }
    static char signature[MINISIGN_SIGNATURE_FILE_MAX];
    char key_id[MINISIGN_KEY_ID_TEXT_SIZE] = "";
    char signature_temp[PATH_MAX];
    int signature_slot = -1;
    if (key != nullptr) {
        if (!make_signature(key, comment, temp, signature, sizeof(signature), key_id)) {
            remove_temporary(slot);
            return EXIT_FAILED;
        }
        // The signature is also written under a temporary name with mode 0644, before the package
        // is moved, so a failure here drops both temporaries and leaves any old package untouched.
        signature_slot = write_beside(signature_path, signature, strlen(signature), 0644,
                                      signature_temp, sizeof(signature_temp));
        if (signature_slot < 0) {
            remove_temporary(slot);
            return EXIT_FAILED;
        }
    }
    struct stat old;
    // The existing package's stat is handed on when there is one, nullptr otherwise. On failure
    // only the signature's temporary is left to drop here.
    if (!put_in_place(slot, temp, package, stat(package, &old) == 0 ? &old : nullptr)) {
        remove_temporary(signature_slot);
        return EXIT_FAILED;
    }
    struct stat st;
    stat(package, &st);
    printf("%s: %d files, %lld bytes, %s\n", esc(package).c_str(), files->count,
           static_cast<long long>(st.st_size), scramble ? "scrambled" : "plain");
    for (int i = 0; i < files->count; ++i) {
        char path[PATH_MAX];
        struct stat file;
        snprintf(path, sizeof(path), "%s%s", folder, files->names[i]);
        // A file that can no longer be lstat'ed is listed with -1 bytes.
        printf("  %-32s %10lld bytes\n", esc(files->names[i]).c_str(),
               lstat(path, &file) == 0 ? static_cast<long long>(file.st_size) : -1LL);
    }
    if (key == nullptr) {
        // Without a key, a signature left beside an earlier package of this name would not match
        // the new bytes; it is removed, and failing to remove it fails the command.
        return remove_stale_signature(package) ? EXIT_OK : EXIT_FAILED;
    }
    // The signature is named only after the package is in place.
    if (!move_into_place(signature_slot, signature_temp, signature_path)) {
        return EXIT_FAILED;
    }
    printf("%s: signed by key id %s\n", esc(signature_path).c_str(), key_id);
    return EXIT_OK;
}

} // namespace

namespace {

// The folder's files and work list as create packs them, each row reviewed
// as the daemon will run it: EXIT_OK, or the status after saying why (rows
// that would fail, warnings without --force).
int review_folder(const char* folder_arg, const char* folder, const char* package, int force,
                  folder_listing* files) {
    std::string listing_why;
    // On failure the listing gives its own reason, printed as is.
    if (!list_folder_for_package(folder_arg, files, &listing_why)) {
        error("%s", listing_why.c_str());
        return EXIT_FAILED;
    }
    // The work list must be there under its exact name; listing_other_case finds a file differing
    // only in letter case, offered as a hint.
    if (!listing_has(files, WORK_LIST_NAME)) {
        const char* other = listing_other_case(files, WORK_LIST_NAME);
        if (other != nullptr) {
            error("no %s in %s: the daemon would not run the package (did you mean %s? the board "
                  "tells letter cases apart: name it %s)",
                  WORK_LIST_NAME, esc(folder_arg).c_str(), esc(other).c_str(), WORK_LIST_NAME);
        } else {
            error("no %s in %s: the daemon would not run the package", WORK_LIST_NAME,
                  esc(folder_arg).c_str());
        }
        return EXIT_FAILED;
    }
    // Each listed file's facts are read before the reviews and warnings use them.
    read_listing_facts(folder, files);
    char list_path[PATH_MAX];
    // An over-long path or one the library refuses is a usage error.
    if (!join(list_path, sizeof(list_path), folder, WORK_LIST_NAME) ||
        !library_takes(list_path, "")) {
        return EXIT_USAGE;
    }
    static work_list_table list;
    if (!get_work_list_from_file(list_path, &list)) {
        // A line of the list (bounded by the reader's piece) escaped, or the
        // library's line.
        char why[4 * 512 + 1];
        // When no single line can be blamed, the library's reason is given instead.
        if (!explain_work_list(list_path, why, sizeof(why))) {
            snprintf(why, sizeof(why), "%s", library_reason().c_str());
        }
        error("the daemon refuses %s: %s", esc(list_path).c_str(), why);
        return EXIT_FAILED;
    }
    static row_review reviews[WORK_LIST_ROWS];
    // Every row gets a review, counting rows the daemon would fail.
    int errors = review_work_list(&list, files, reviews);
    int warnings = warn_rows(&list, reviews, 1);
    const file_facts list_facts = facts_of_file(list_path);
    // Warnings add up the rows' and the whole package's; stray-file warnings are printed but not
    // counted.
    warnings += warn_package(package, &list_facts, &list, files);
    warn_stray_files(files);
    // Errors are checked first, so failing rows stop the command even with --force.
    if (errors > 0) {
        error("%d row(s) of %s the daemon would fail: nothing written", errors, WORK_LIST_NAME);
        return EXIT_FAILED;
    }
    // For example 2 warnings stop it without --force; with --force the same folder is packed.
    if (warnings > 0 && !force) {
        error("%d warning(s): the board would run this package badly; nothing written "
              "(--force writes it all the same)",
              warnings);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

// The package goes where the user says, never into the folder packed.
int outside_folder(const char* folder_arg, const char* package) {
    char real_folder[PATH_MAX];
    char package_parent[PATH_MAX];
    char real_parent[PATH_MAX];
    // Only the package's direct parent is compared with the folder.
    parent_folder(package, package_parent, sizeof(package_parent));
    // Both paths are resolved, so "pkg" and "./pkg/out" compare equal; when either cannot be
    // resolved the check passes.
    if (realpath(folder_arg, real_folder) != nullptr &&
        realpath(package_parent, real_parent) != nullptr && strcmp(real_folder, real_parent) == 0) {
        error("%s is inside %s: write the package elsewhere", esc(package).c_str(),
              esc(folder_arg).c_str());
        return 0;
    }
    return 1;
}

// The format's offsets are signed 32-bit numbers: a package that would not
// fit names its largest file, as the one to leave out.
int fits_the_format(const char* folder, const folder_listing* files) {
    // The total starts at the record's size plus two bytes, then adds every file's size.
    long long total = PACK_INFO_SIZE + 2;
    long long largest = -1;
    int largest_at = 0;
    for (int i = 0; i < files->count; ++i) {
        struct stat st;
        char path[PATH_MAX];
        snprintf(path, sizeof(path), "%s%s", folder, files->names[i]);
        // Files that cannot be lstat'ed add nothing and cannot be named as largest.
        if (lstat(path, &st) == 0) {
            total += static_cast<long long>(st.st_size);
            // Strictly greater, so of equal sizes the first listed is named.
            if (static_cast<long long>(st.st_size) > largest) {
                largest = static_cast<long long>(st.st_size);
                largest_at = i;
            }
        }
    }
    // For example files summing with the record to 2147483648 bytes exceed INT32_MAX (2147483647)
    // and are refused.
    if (total > INT32_MAX) {
        error("the package would have %lld bytes, and a package stays below 2 GiB (%lld bytes): "
              "%s alone has %lld bytes; leave it out or make it smaller",
              total, static_cast<long long>(INT32_MAX), esc(files->names[largest_at]).c_str(),
              largest);
        return 0;
    }
    return 1;
}

} // namespace

int cmd_create(const arguments& args) {
    const int scramble = args.given("--scramble");
    const int force = args.given("--force");
    const char* sign_key = args.value("--sign");
    const char* password_file = args.value("--password-file");
    static field_options fields;
    take_fields(args, &fields);
    const char* folder_arg = args.operands[0];
    const char* package = args.operands[1];
    const char* comment_given = args.value("-t");
    // -t and the field options only go into the signature's comment, so without --sign they are a
    // usage error naming each one given.
    if ((has_fields(&fields) || comment_given != nullptr) && sign_key == nullptr) {
        // The options given, by the names the messages give them.
        const char* given[4];
        size_t count = 0;
        static const char* const kSigned[] = {"-t", "--board", "--type", "--sequence"};
        for (const char* name : kSigned) {
            if (args.given(name) > 0) {
                given[count++] = shown_option(name);
            }
        }
        std::string named;
        for (size_t i = 0; i < count; ++i) {
            append_listed(named, i, count, given[i]);
        }
        // With one option the verb is "goes" and the advice repeats its name; with several, "go"
        // and "them".
        error("%s %s with the signature: give %s, or leave %s out", named.c_str(),
              count == 1 ? "goes" : "go", shown_option("--sign"),
              count == 1 ? named.c_str() : "them");
        return EXIT_USAGE;
    }
    if (password_file != nullptr && sign_key == nullptr) {
        error("--password-file is the password of the key that signs: give --sign");
        return EXIT_USAGE;
    }
    // The trusted comment, its fields checked, before anything else.
    static char comment[MINISIGN_TRUSTED_COMMENT_MAX];
    // The comment and its fields are checked before the folder is read, so a bad field fails
    // before any review.
    if (sign_key != nullptr &&
        !trusted_comment(comment_given, &fields, package, comment, sizeof(comment))) {
        return EXIT_USAGE;
    }
    char folder[PATH_MAX];
    if (!folder_with_slash(folder_arg, folder, sizeof(folder))) {
        error("folder path too long: %s", esc(folder_arg).c_str());
        return EXIT_USAGE;
    }
    static folder_listing files;
    // The review's status, EXIT_FAILED or EXIT_USAGE, is returned as is.
    int status = review_folder(folder_arg, folder, package, force, &files);
    if (status != EXIT_OK) {
        return status;
    }
    if (!outside_folder(folder_arg, package)) {
        return EXIT_USAGE;
    }
    // Checked before the key is loaded, so a package too large never asks for a password.
    if (!fits_the_format(folder, &files)) {
        return EXIT_FAILED;
    }
    // The key and its password are checked before anything is written: a
    // failed signing leaves no package behind.
    static signing_key key;
    char signature_path[PATH_MAX];
    // The signature path is made for every create; one that cannot be made is a usage error even
    // when unsigned.
    if (!signature_path_of(package, signature_path, sizeof(signature_path))) {
        return EXIT_USAGE;
    }
    if (sign_key != nullptr && !load_signing_key(sign_key, password_file, &key)) {
        return EXIT_FAILED;
    }
    status = write_package(package, folder, &files, scramble, sign_key != nullptr ? &key : nullptr,
                           comment, signature_path);
    // Reached whatever write_package returned, so the key never outlives the write.
    forget_signing_key(&key);
    return status;
}

namespace {

// The list of a package as text on standard output.
void print_listing(const char* package, const intake* in, const row_review* reviews) {
    const packed_info* info = &in->info;
    printf("package: %s\n", esc(package).c_str());
    // Without a known record only the file's length can be shown; the entry table and checksum are
    // left out.
    const int known = record_known(in);
    if (known) {
        printf("  %s, %lld bytes, %d entries\n", in->scrambled ? "scrambled" : "plain", in->length,
               static_cast<int>(info->files_count));
    } else {
        printf("  %lld bytes\n", in->length);
    }
    if (in->crc_known && known) {
        printf("  checksum: stored 0x%04x, computed 0x%04x: %s\n", in->stored_crc, in->computed_crc,
               in->stored_crc == in->computed_crc ? "match" : "MISMATCH: the package is damaged");
    }
    // Shows how many bytes are missing when the file is shorter than its record says.
    if (known && in->length < in->needed_length) {
        printf("  cut short: %lld bytes where its record needs %lld\n", in->length,
               in->needed_length);
    }
    if (!in->taken_in) {
        printf("  the daemon refuses it: %s\n", in->refusal);
    }
    report_signature_file(package);
    if (known) {
        printf("  %-3s %-32s %10s %10s\n", "#", "name", "offset", "size");
        for (int i = 0; i < info->files_count; ++i) {
            const packed_entry* e = &info->entries[i];
            printf("  %-3d %-32s %10d %10d\n", i + 1, entry_name(e).c_str(),
                   static_cast<int>(e->start_pointer), static_cast<int>(e->size));
        }
    }
    // Reviews are null when no rows were known; a package taken in then says why no work list
    // loaded.
    if (reviews != nullptr) {
        print_rows(&in->list, reviews);
    } else if (in->taken_in) {
        printf("work list: none the daemon can load: %s\n",
               in->has_work_list ? in->work_list_why : "no " WORK_LIST_NAME " in the package");
    }
}

// What list and verify judge of a package: taken in as the daemon does (with
// the board's signature check when keys are given), its faults said when
// `say`, its rows reviewed as the daemon will walk them (from the work list
// it unpacked, entries of the same name joined), and the verdict's reason.
struct judgement {
    intake in;
    int taken; // take_in went through (else it said why)
    // 1 only when reviews holds a review for each row of in.list.
    int rows_known;
    row_review reviews[WORK_LIST_ROWS];
    // 1 when package_faults found none.
    int good;
    // The verdict's reason, printed by verify and given in JSON.
    std::string reason;
};

void judge(const char* package, const minisign_keyring* keys, int say, judgement* j) {
    j->taken = take_in(package, &j->in, keys);
    // Rows can be reviewed only when take_in went through, the daemon took the package in and its
    // work list loaded.
    j->rows_known = j->taken && j->in.taken_in && j->in.work_list_loaded;
    if (j->rows_known) {
        review_work_list(&j->in.list, &j->in.files, j->reviews);
    }
    j->reason.clear();
    // A failed take_in counts as one fault, and the reason then comes from first_error.
    const int faults = j->taken ? package_faults(package, &j->in, say, &j->reason) : 1;
    j->good = faults == 0;
    if (j->good) {
        // For example a list of 3 rows gives "(3 rows)", one of 1 gives "(1 row)".
        j->reason = formatted("the daemon takes it in and loads its work list (%d row%s)",
                              static_cast<int>(j->in.list.count), j->in.list.count == 1 ? "" : "s");
    } else if (j->reason.empty()) {
        j->reason = first_error();
    }
    // A damaged package is refused for its damage first, whatever else is
    // said of it then (a bad signature, a CRC error of the daemon's).
    if (!j->good && record_known(&j->in) && j->in.crc_known &&
        j->in.stored_crc != j->in.computed_crc &&
        j->reason.find("the package is damaged") == std::string::npos) {
        // The damage text goes first, joined to the earlier reason with "; ".
        j->reason = formatted("%s: " DAMAGE_FORMAT "; ", esc(package).c_str(), j->in.stored_crc,
                              j->in.computed_crc) +
                    j->reason;
    }
}

// --as-on-stick: the board reads command.f alone (and command.f.minisig
// beside it). 1 when the package is named so; else 0 after saying the
// renaming, which joins the verdict's reason.
int named_as_on_stick(const char* package, judgement* j) {
    char name[PATH_MAX];
    base_name(package, name, sizeof(name));
    // An exact match needs no advice.
    if (strcmp(name, PACKAGE_NAME) == 0) {
        return 1;
    }
    if (strcasecmp(name, PACKAGE_NAME) == 0) {
        // FAT, as the daemon mounts a stick, finds a name in any letter case.
        warning("%s: the board finds it as %s on a FAT stick, on no other: rename it %s (and "
                "its signature %s%s)",
                esc(package).c_str(), PACKAGE_NAME, PACKAGE_NAME, PACKAGE_NAME,
                MINISIGN_SIGNATURE_SUFFIX);
        return 1;
    }
    char signature[PATH_MAX];
    struct stat st;
    // A signature found beside the package is named in the advice by its own file name.
    const int signed_too = minisign_signature_path(package, signature, sizeof(signature)) &&
                           lstat(signature, &st) == 0;
    std::string why;
    if (signed_too) {
        base_name(signature, name, sizeof(name));
        why = formatted("%s: the board reads %s alone: rename it %s, and %s %s%s",
                        esc(package).c_str(), PACKAGE_NAME, PACKAGE_NAME, esc(name).c_str(),
                        PACKAGE_NAME, MINISIGN_SIGNATURE_SUFFIX);
    } else {
        why = formatted("%s: the board reads %s alone: rename it %s (and its signature, when it "
                        "has one, %s%s)",
                        esc(package).c_str(), PACKAGE_NAME, PACKAGE_NAME, PACKAGE_NAME,
                        MINISIGN_SIGNATURE_SUFFIX);
    }
    error("%s", why.c_str());
    // A good verdict's reason is replaced by the renaming; a failing one gets it appended, so "X"
    // becomes "X; " and the advice.
    j->reason = j->good ? why : j->reason + "; " + why;
    return 0;
}

// What the board will run badly, from the entries as the daemon has them:
// the rows, the work list as a whole, the package's name, stray files.
void warn_judgement(const char* package, judgement* j) {
    // Without reviewed rows there is nothing to warn of.
    if (!j->rows_known) {
        return;
    }
    warn_rows(&j->in.list, j->reviews, 0);
    static folder_listing entries;
    entries.count = 0;
    // Names are cut to 31 characters and at most PACKAGE_MAX_FILES entries are taken, so the
    // listing fits its fixed rows.
    for (int i = 0; i < j->in.info.files_count && i < PACKAGE_MAX_FILES; ++i) {
        snprintf(entries.names[entries.count++], sizeof(entries.names[0]), "%.31s",
                 j->in.info.entries[i].name);
    }
    // Unix line ends are assumed when the unpacked files hold no work list; when several match,
    // the last one's facts are kept.
    file_facts list_facts = {LINE_ENDS_UNIX, 0, 0};
    for (int i = 0; i < j->in.files.count; ++i) {
        if (strcmp(j->in.files.names[i], WORK_LIST_NAME) == 0) {
            list_facts = j->in.files.facts[i];
        }
    }
    warn_package(package, &list_facts, &j->in.list, &entries);
    warn_stray_files(&entries);
}

void print_judgement_json(const char* package, const judgement* j) {
    static signature_facts signature;
    // The signature's facts are read from disk beside the package each time.
    read_signature_facts(package, &signature);
    print_package_json(package, &j->in, j->rows_known ? j->reviews : nullptr, &signature, j->good,
                       j->reason.c_str());
}

} // namespace

int cmd_list(const arguments& args) {
    const int json = args.given("--json");
    const char* package = args.operands[0];
    g_json_results = json;
    static judgement j;
    // No keys and say 0: list reports faults through its verdict and printers, not as messages.
    judge(package, nullptr, 0, &j);
    // The warnings for --json; the table of rows shows them as text.
    g_quiet_warnings = 1;
    warn_judgement(package, &j);
    g_quiet_warnings = 0;
    if (json) {
        print_judgement_json(package, &j);
    } else if (j.taken) {
        // When take_in failed it has already said why, so only JSON prints anything more.
        print_listing(package, &j.in, j.rows_known ? j.reviews : nullptr);
    }
    // Ended only after printing, since the printers still read j.in.
    end_intake(&j.in);
    return j.good ? EXIT_OK : EXIT_FAILED;
}

int cmd_verify(const arguments& args) {
    const arg_list key_paths = args.values("--key");
    const int keys_given = static_cast<int>(key_paths.size());
    const char* board_file = args.value("--board-file");
    const char* ledger_file = args.value("--ledger");
    const char* receipt = args.value("--receipt");
    const int json = args.given("--json");
    const int on_stick = args.given("--as-on-stick");
    if (receipt != nullptr) {
        int status = EXIT_OK;
        // On failure use_receipt sets the status to return.
        if (!use_receipt(receipt, keys_given, board_file != nullptr || ledger_file != nullptr,
                         &status)) {
            return status;
        }
    } else if (!use_board_files(board_file, ledger_file, keys_given)) {
        return EXIT_USAGE;
    }
    const char* package = args.operands[0];
    g_json_results = json;
    static minisign_keyring keys;
    static judgement j;
    const char* retired = args.value("--retired");
    // --retired removes keys from those given, so without --key there is nothing to remove.
    if (retired != nullptr && keys_given == 0) {
        error("--retired needs --key: it takes keys out of those given");
        return EXIT_USAGE;
    }
    if (!load_public_keys(key_paths.data(), keys_given, &keys) ||
        (retired != nullptr && !drop_retired_keys(retired, &keys))) {
        // No package is judged without the keys it was meant for.
        if (json) {
            // JSON still gets an object: an emptied intake and the first error as reason.
            memset(&j.in, 0, sizeof(j.in));
            j.reason = first_error();
            print_judgement_json(package, &j);
        }
        return EXIT_FAILED;
    }
    // say 1 prints each fault; the keyring is passed only when keys were given, which turns on the
    // signature check.
    judge(package, keys_given > 0 ? &keys : nullptr, 1, &j);
    // On the stick the package's name is judged below.
    warn_judgement(on_stick ? PACKAGE_NAME : package, &j);
    // A package that could not be read has no signature to look for.
    if (keys_given == 0 && j.taken) {
        const std::string note = other_signatures(package);
        if (!note.empty()) {
            warning("%s: %s", esc(package).c_str(), note.c_str());
        }
    }
    if (on_stick && !named_as_on_stick(package, &j)) {
        // A wrong name fails the verdict even when all else was good.
        j.good = 0;
    }
    if (json) {
        if (j.good && keys_given > 0) {
            // Only the JSON reason gets this note, and only when keys were checked.
            j.reason += "; the board holding the keys given takes its signature";
        }
        print_judgement_json(package, &j);
    } else if (j.good) {
        printf("%s: good: %s\n", esc(package).c_str(), j.reason.c_str());
        if (keys_given == 0) {
            report_signature_file(package);
        }
    }
    end_intake(&j.in);
    return j.good ? EXIT_OK : EXIT_FAILED;
}

int cmd_extract(const arguments& args) {
    const char* package = args.operands[0];
    const char* target = args.operands[1];
    char target_folder[PATH_MAX];
    if (!folder_with_slash(target, target_folder, sizeof(target_folder))) {
        error("folder path too long: %s", esc(target).c_str());
        return EXIT_USAGE;
    }
    struct stat st;
    // An existing target must be a readable folder holding nothing but "." and "..".
    const int target_exists = stat(target, &st) == 0;
    if (target_exists) {
        scoped_dir dir(opendir(target));
        if (!dir) {
            error("%s is not a folder that can be read: %s", esc(target).c_str(), strerror(errno));
            return EXIT_USAGE;
        }
        while (struct dirent* e = readdir(dir.get())) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                error("%s is not empty: the daemon unpacks into an emptied folder",
                      esc(target).c_str());
                return EXIT_USAGE;
            }
        }
    }
    static intake in;
    // No keys are given, so no signature is checked while unpacking.
    if (!take_in(package, &in, nullptr, 1)) {
        return EXIT_FAILED;
    }
    if (!in.taken_in) {
        error("%s: the daemon refuses the package: %s", esc(package).c_str(), in.refusal);
        end_intake(&in);
        return EXIT_FAILED;
    }
    // The files go into the folder, also on another file system: moved
    // where a rename can, copied where it cannot.
    int slot;
    {
        // Signals are held while the folder is made and registered as a temporary, so the two
        // happen together.
        signals_held held;
        if (!target_exists && mkdir(target, 0777) != 0) {
            error("cannot make the folder %s: %s", esc(target).c_str(), strerror(errno));
            end_intake(&in);
            return EXIT_FAILED;
        }
        // A folder made here is registered whole; an existing one only for its contents, so a
        // failure below removes what was written but keeps the folder.
        slot = hold_temporary(target_exists ? TEMP_FOLDER_CONTENTS : TEMP_FOLDER, target);
    }
    folder_listing all;
    list_folder_files(in.folder, &all);
    for (int i = 0; i < all.count; ++i) {
        char from[PATH_MAX];
        char to[PATH_MAX];
        if (!join(from, sizeof(from), in.folder, all.names[i]) ||
            !join(to, sizeof(to), target_folder, all.names[i])) {
            error("cannot write into %s: path too long", esc(target).c_str());
            remove_temporary(slot);
            end_intake(&in);
            return EXIT_FAILED;
        }
        // A rename that fails across file systems (EXDEV) falls back to a copy; any other failure
        // stops with its errno.
        if (rename(from, to) != 0 && (errno != EXDEV || !copy_for_move(from, to))) {
            error("cannot write %s into %s: %s", esc(all.names[i]).c_str(), esc(target).c_str(),
                  strerror(errno));
            remove_temporary(slot);
            end_intake(&in);
            return EXIT_FAILED;
        }
    }
    // All files moved: the temporary is kept from now on.
    let_go(slot);
    end_intake(&in);
    for (int i = 0; i < all.count; ++i) {
        printf("%s%s\n", esc(target_folder).c_str(), esc(all.names[i]).c_str());
    }
    return EXIT_OK;
}

int cmd_scramble(const arguments& args) {
    const char* file = args.operands[0];
    // The file is transformed through a copy; running the same command again undoes it.
    if (!transform_through_copy(file, crypt_file)) {
        return EXIT_FAILED;
    }
    // A signature beside the file covered its old bytes and would no longer match.
    if (!remove_stale_signature(file)) {
        return EXIT_FAILED;
    }
    packed_info info;
    const char* now = "scrambled";
    // After the change, a record that reads as plain means the file was scrambled before and is
    // plain again.
    if (get_info_of_packed(file, &info) && is_plain_record(&info)) {
        now = "a plain package again";
    }
    printf("%s: %s (the same command undoes it)\n", esc(file).c_str(), now);
    return EXIT_OK;
}
