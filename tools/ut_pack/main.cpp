// ut_pack: builds, checks and scrambles the task packages that usb_tools
// takes in from a USB stick, with the same library code as the daemon, so
// that a package it calls good is one the daemon accepts and runs well.
//
// Exit status: 0 success, 1 a check or an operation failed, 2 a usage error.
// Messages go to standard error, results to standard output. Every name that
// comes from outside (a package, a folder, the command line) is printed
// escaped: control bytes show as \xNN and never reach the terminal.
//
// This file holds the command line; the commands live by group in
// package_commands (create, list, verify, extract, scramble), key_commands
// (keygen, and the reading of public keys), signature_commands (sign, and
// the signing that create --sign shares), receipt_command (receipt, with
// the receipt's reader of common/signing/receipt_format) and
// database_commands (db-scramble, db-status, describe). board_check
// predicts the board's decision on a package (and reads the board file and
// the ledger of verify --receipt), intake plays the daemon's intake of it,
// package_check judges folders and work lists, json_report writes the
// verdict as JSON (--json), secret_key reads and writes the secret-key
// file, passwords asks for a key's password, options makes the help and
// takes the options from each command's entry in kCommands, temporaries
// holds the temporary files and their removal on signals (the one part
// bound to Linux system calls), files and messages the paths and the
// escaped messages, runtime the few pieces of the C++ runtime linked in.
// A module includes only modules before it in this order, so that none
// includes one that includes it back: ut_pack.h, messages, files, options,
// temporaries, passwords, secret_key, package_check, board_check, intake,
// json_report, the commands' files (key_commands and signature_commands
// before package_commands), main.

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "common/signing/minisign.h"
#include "database_commands.h"
#include "key_commands.h"
#include "messages.h"
#include "options.h"
#include "package_commands.h"
#include "receipt_command.h"
#include "signature_commands.h"
#include "temporaries.h"
#include "ut_pack.h"

namespace {

// Options that more than one command takes, each one entry.
const option_entry kPasswordFile = {
    "--password-file", "FILE", 1, nullptr,
    "the secret key's password: the first line of FILE, instead of asking on the terminal"};
const option_entry kBoard = {"--board", "ID", FIELD_VALUES_MAX, nullptr,
                             "only the board with this id takes it in (repeatable)"};
const option_entry kType = {"--type", "TYPE", FIELD_VALUES_MAX, nullptr,
                            "only boards of this type take it in (repeatable)"};
const option_entry kSequence = {"--sequence", "N", 1, nullptr,
                                "at most once per board, and only after lower sequences of the "
                                "key (1 to 9223372036854775807)"};
const option_entry kJson = {"--json", nullptr, 1, nullptr,
                            "the facts and the verdict as one JSON object on standard output "
                            "(see docs/engineer.md)"};

// The option shown inside the brackets of another.
option_entry within(option_entry o, const char* other) {
    o.within = other;
    return o;
}

// Each command: its name, what runs it, its operands, its options, its text.
// The top-level help, the command's --help, its synopsis and its usage
// errors are made from this table alone: an option is one entry.
const command_entry kCommands[] = {
    {"create",
     cmd_create,
     "FOLDER PACKAGE",
     {
         {"--sign", "SECRET_KEY", 1, nullptr,
          "sign the finished package into PACKAGE.minisig, as `sign` does; the key and its "
          "password are checked before anything is written"},
         within(kPasswordFile, "--sign"),
         {"-t", "COMMENT", 1, "--sign",
          "the trusted comment, as for `sign`; --board, --type and --sequence are added to it"},
         within(kBoard, "--sign"),
         within(kType, "--sign"),
         within(kSequence, "--sign"),
         {"--scramble", nullptr, 1, nullptr, "scramble the finished package as a whole"},
         {"--force", nullptr, 1, nullptr, "write the package in spite of warnings"},
     },
     "Packs the files of FOLDER into PACKAGE, in name order, so that the same folder\n"
     "always gives the same bytes. FOLDER must hold work_list.f and plain files only\n"
     "(at most 20, names of at most 31 bytes); every row of the work list is checked\n"
     "as the daemon will run it, and nothing is written when one would fail. Nor is\n"
     "anything written after a warning about what the board would run badly (a script\n"
     "with CRLF line ends, a script row after remove_temp_folder, a row the daemon\n"
     "passes over, a work list that does nothing, a PACKAGE not named command.f, a\n"
     "file named command.f in FOLDER), unless --force is given. PACKAGE is written\n"
     "beside FOLDER or anywhere else, never inside it. An old PACKAGE.minisig is\n"
     "removed (it signs the old bytes) unless --sign signs the new ones. --board,\n"
     "--type and --sequence are fields of the signed comment, as for `sign`.",
     nullptr},
    {"list",
     cmd_list,
     "PACKAGE",
     {kJson},
     "Shows a package, plain or scrambled: its entries with offsets and sizes, the\n"
     "stored and computed checksums, and each row of the work list the daemon will\n"
     "load (entries of the same name joined, as the daemon unpacks them) with what\n"
     "the daemon will do with it, and whether PACKAGE.minisig is there and which key\n"
     "id it names, with the fields of its trusted comment that boards read. Exit\n"
     "status as verify's. PACKAGE is not changed; the check writes one copy of it,\n"
     "and nothing else, in a private folder in $TMPDIR (or /tmp), removed at its end.",
     nullptr},
    {"verify",
     cmd_verify,
     "PACKAGE",
     {
         {"--key", "PUBLIC_KEY", MINISIGN_KEYRING_MAX, nullptr,
          "check PACKAGE.minisig as a board holding these keys does (a public-key file, or a "
          "folder of *.pub files; may be repeated)"},
         {"--board-file", "FILE", 1, nullptr,
          "with --key: the board's /etc/usb_tools/board; the board's decision on the trusted "
          "comment's boards, types, sequence"},
         within({"--ledger", "FILE", 1, nullptr,
                 "with --board-file: the board's /var/lib/usb_tools/ledger, for the sequence"},
                "--board-file"),
         within({"--retired", "FILE", 1, nullptr,
                 "with --key: the board's /var/lib/usb_tools/retired-keys; the keys whose ids it "
                 "lists are not trusted, as on the board"},
                "--key"),
         {"--receipt", "RECEIPT", 1, nullptr,
          "with --key, instead of --board-file and --ledger: the board file and the ledger's "
          "line for the package's key id as the board's receipt (usb_tools_receipt.txt) gives "
          "them"},
         {"--as-on-stick", nullptr, 1, nullptr,
          "judge the names as the board reads them from the stick: a PACKAGE not named "
          "command.f is refused, with the renaming of it and its signature"},
         kJson,
     },
     "Exit status 0 exactly when the daemon would take the package in and load its\n"
     "work list and the package is whole: its checksum matches (plain ones too) and\n"
     "it is as long as its record says; else 1 with the reason. Warns about rows that\n"
     "will fail and what the board will run badly. PACKAGE is not changed; the check\n"
     "writes one copy of it, and nothing else, in a private folder in $TMPDIR (or\n"
     "/tmp), removed at its end.",
     "Without --key, tells whether PACKAGE.minisig is there and which key id it names.\n"
     "Both show the fields of the trusted comment that boards read."},
    {"keygen",
     cmd_keygen,
     "SECRET_KEY PUBLIC_KEY",
     {
         {"--no-password", nullptr, 1, nullptr, "leave the secret key unencrypted (build servers)"},
         kPasswordFile,
     },
     "Makes a new key pair in minisign's formats. The secret key is encrypted with a\n"
     "password asked for on the terminal, as minisign does it. Never overwrites a\n"
     "file: an existing path, or one path for both keys, is refused.",
     nullptr},
    {"sign",
     cmd_sign,
     "SECRET_KEY PACKAGE",
     {
         {"-t", "COMMENT", 1, nullptr,
          "the trusted comment (default: timestamp:<seconds> file:<name> hashed, separated by "
          "tabs, as minisign); its fields boards:, types:, sequence: are checked"},
         kBoard,
         kType,
         kSequence,
         kPasswordFile,
     },
     "Signs PACKAGE into PACKAGE.minisig in minisign's format (\"ED\": the BLAKE2b-512 of\n"
     "the package, signed with Ed25519). A minisign secret key works as well.",
     nullptr},
    {"receipt",
     cmd_receipt,
     "RECEIPT",
     {{"--json", nullptr, 1, nullptr,
       "the head, the rows with their output and the log lines as one JSON object"}},
     "Reads the receipt the board left on the stick (usb_tools_receipt.txt): its\n"
     "head (board, board file, host, version, time, package, its size and checksum,\n"
     "signature, its key id, timestamp and sequence, ledger), each row of the work\n"
     "list with its outcome, and the number of error lines in its log. Exit status 1\n"
     "for a file that is no receipt.",
     nullptr},
    {"extract",
     cmd_extract,
     "PACKAGE FOLDER",
     {},
     "Unpacks what the daemon would unpack into FOLDER (made when missing; it must be\n"
     "empty), on any file system. PACKAGE is not changed.",
     nullptr},
    {"scramble",
     cmd_scramble,
     "FILE",
     {},
     "Scrambles a whole file in place, as packages travel; the same command restores it.\n"
     "An old FILE.minisig is removed: it signs the old bytes.",
     nullptr},
    {"db-scramble",
     cmd_db_scramble,
     "FILE",
     {},
     "Scrambles the first and last 8000 bytes of a database file in place; the same\n"
     "command restores it.",
     nullptr},
    {"db-status",
     cmd_db_status,
     "FILE",
     {},
     "Tells a plain database from a scrambled one, and shows its description block.",
     nullptr},
    {"describe",
     cmd_describe,
     "FILE TEXT",
     {},
     "Appends a 66-byte description block carrying TEXT (at most 57 bytes) to FILE.",
     nullptr},
};

void usage(FILE* out) {
    fprintf(out, "ut_pack: builds, checks and scrambles usb_tools task packages\n\n"
                 "usage: ut_pack [-v] [--show-as THING NAME]... COMMAND ARGUMENTS\n\n");
    for (const command_entry& c : kCommands) {
        print_wrapped(out, "ut_pack " + synopsis(c), 2, 4);
    }
    fprintf(out, "\n  -v          also show the library's progress lines on standard error\n"
                 "  --show-as THING NAME  for a front end: the messages name THING as NAME; a\n"
                 "              path (beginning with /; ending with / for the files under a\n"
                 "              folder) where they name that file, an option where they name it\n"
                 "  --help      this text; ut_pack COMMAND --help for one command\n"
                 "  --version   the version\n\n"
                 "Exit status: 0 success, 1 a check or an operation failed, 2 a usage error.\n");
}

int run(int argc, char** argv) {
    int at = 1;
    int verbose = 0;
    while (at < argc && argv[at][0] == '-') {
        if (strcmp(argv[at], "-v") == 0) {
            verbose = 1;
        } else if (strcmp(argv[at], "--help") == 0 || strcmp(argv[at], "-h") == 0) {
            usage(stdout);
            return EXIT_OK;
        } else if (strcmp(argv[at], "--show-as") == 0) {
            if (at + 2 >= argc) {
                error("--show-as needs THING NAME (see ut_pack --help)");
                return EXIT_USAGE;
            }
            if (!show_as(argv[at + 1], argv[at + 2])) {
                error("--show-as: an empty THING");
                return EXIT_USAGE;
            }
            at += 2;
        } else if (strcmp(argv[at], "--version") == 0) {
            printf("ut_pack %d\n", UT_VERSION);
            return EXIT_OK;
        } else {
            fprintf(stderr, "ut_pack: unknown option %s\n", esc(argv[at]).c_str());
            usage(stderr);
            return EXIT_USAGE;
        }
        ++at;
    }
    if (at >= argc) {
        usage(stderr);
        return EXIT_USAGE;
    }
    show_library_errors();
    if (verbose) {
        show_library_lines();
    }
    catch_ending_signals();
    for (const command_entry& c : kCommands) {
        if (strcmp(argv[at], c.name) == 0) {
            g_command = c.name;
            arguments args;
            int status = EXIT_OK;
            if (!take_options(c, argc - at - 1, argv + at + 1, &args, &status)) {
                return status;
            }
            return c.run(args);
        }
    }
    fprintf(stderr, "ut_pack: unknown command %s\n", esc(argv[at]).c_str());
    usage(stderr);
    return EXIT_USAGE;
}

// The results are written when standard output is flushed: a result that
// could not be written (a full disk, a closed file) fails the command.
int finish(int status) {
    errno = 0;
    if (fflush(stdout) != 0 || ferror(stdout)) {
        const int saved = errno != 0 ? errno : EIO;
        error("cannot write the results to standard output: %s", strerror(saved));
        return status == EXIT_OK ? EXIT_FAILED : status;
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    return finish(run(argc, argv));
}
