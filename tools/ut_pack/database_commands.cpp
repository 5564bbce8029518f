/*
 * Runs the database commands on the file named by the first operand: db-scramble toggles the
 * scrambling, db-status reports whether the file is scrambled and any description block, and
 * describe appends a description block. Both changing commands rewrite the file through
 * transform_through_copy with a callback that takes only a path, so describe hands its block over
 * in g_description. A description block is the file's last 66 bytes: an 8-byte mark, then its text
 * from byte 9.
 */
#include "database_commands.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "common/base/scoped_handle.h"
#include "common/test_utility/scramble.h"
#include "common/test_utility/test_utility.h"
#include "files.h"
#include "messages.h"
#include "options.h"
#include "temporaries.h"
#include "ut_pack.h"

namespace {

// Bytes 9 to 65 of a description block carry the text.
enum { DESCRIPTION_BLOCK_SIZE = 66, DESCRIPTION_TEXT_MAX = DESCRIPTION_BLOCK_SIZE - 9 };

// Set by cmd_describe to its static block just before transform_through_copy calls
// append_description.
const unsigned char* g_description;

int append_description(const char* path) {
    return add_description(path, g_description, DESCRIPTION_BLOCK_SIZE);
}

} // namespace

int cmd_db_scramble(const arguments& args) {
    const char* path = args.operands[0];
    if (!is_regular_file(path)) {
        return EXIT_FAILED;
    }
    struct stat st;
    // A failed stat does not stop it here; only a file known to be shorter than one sector is
    // refused.
    if (stat(path, &st) == 0 && st.st_size < ENCRYPT_SECTOR_SIZE) {
        error("%s has %lld bytes: a database to scramble has at least %d", esc(path).c_str(),
              static_cast<long long>(st.st_size), ENCRYPT_SECTOR_SIZE);
        return EXIT_FAILED;
    }
    // Taken before the transform, so the message names the direction: encrypt_db scrambles a plain
    // file and restores a scrambled one.
    int was_plain = is_encrypted(path) == 0;
    if (is_descriptioned(path)) {
        // Only a warning: the file is scrambled all the same.
        warning("%s carries a description block: its length keys the scrambling",
                esc(path).c_str());
    }
    if (!transform_through_copy(path, encrypt_db)) {
        return EXIT_FAILED;
    }
    printf("%s: %s\n", esc(path).c_str(), was_plain ? "scrambled" : "restored");
    return EXIT_OK;
}

int cmd_db_status(const arguments& args) {
    const char* path = args.operands[0];
    if (!is_regular_file(path)) {
        return EXIT_FAILED;
    }
    printf("%s: %s\n", esc(path).c_str(),
           is_encrypted(path) == 0 ? "plain database" : "scrambled (no database header)");
    unsigned char block[DESCRIPTION_BLOCK_SIZE];
    if (is_descriptioned(path)) {
        scoped_file g(fopen(path, "rb"));
        // have is 0 when the file cannot be opened, seeked to its last 66 bytes or read; the text
        // then reads "(unreadable)".
        int have = g && fseeko(g.get(), -DESCRIPTION_BLOCK_SIZE, SEEK_END) == 0 &&
                   fread(block, 1, sizeof(block), g.get()) == sizeof(block);
        char text[DESCRIPTION_TEXT_MAX + 1];
        // The precision stops at 57 bytes or a NUL, since the block's text need not end with one.
        snprintf(text, sizeof(text), "%.*s", DESCRIPTION_TEXT_MAX,
                 have ? reinterpret_cast<const char*>(block + 9) : "(unreadable)");
        printf("description block: %s\n", esc(text).c_str());
    } else {
        printf("description block: none\n");
    }
    return EXIT_OK;
}

int cmd_describe(const arguments& args) {
    const char* path = args.operands[0];
    const char* text = args.operands[1];
    // Checked before the file is looked at, so an overlong text is a usage error even for a
    // missing file.
    if (strlen(text) > DESCRIPTION_TEXT_MAX) {
        error("the text has %zu bytes; a description block carries at most %d", strlen(text),
              DESCRIPTION_TEXT_MAX);
        return EXIT_USAGE;
    }
    if (!is_regular_file(path)) {
        return EXIT_FAILED;
    }
    if (is_descriptioned(path)) {
        error("%s already carries a description block", esc(path).c_str());
        return EXIT_FAILED;
    }
    // Static, so it starts zeroed: byte 8 and the bytes after a short text stay zero.
    static unsigned char block[DESCRIPTION_BLOCK_SIZE];
    memcpy(block, DESCRIPTION_MARK, 8); // the mark and, at byte 8, its NUL
    memcpy(block + 9, text, strlen(text));
    g_description = block;
    if (!transform_through_copy(path, append_description)) {
        return EXIT_FAILED;
    }
    printf("%s: description block appended\n", esc(path).c_str());
    return EXIT_OK;
}
