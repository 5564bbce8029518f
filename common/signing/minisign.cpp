/*
 * Reads and checks minisign files with libsodium: it parses key and signature texts, loads the
 * .pub files of a folder into a keyring, and decides whether a package file or a ready hash
 * carries a valid signature. The usual path is minisign_add_key_folder filling the ring, then
 * minisign_check_package loading the signature file, parsing it, and trying each ring key with the
 * signature's key id. A key must verify the Ed25519 signature over the data's BLAKE2b hash and
 * then the global signature over signature plus comment. Results are a verdict plus a reason code
 * that minisign_reason_text and minisign_verdict_text turn into words. Several buffers are
 * file-scope or function-static, so all calls share them; an optional constructor sets the
 * stack-protector guard before main.
 */
#include "minisign.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../base/open_file.h"
#include "../base/scoped_handle.h"

namespace {

// The first line of key and signature files must begin with this; the rest of that line is never
// read.
const char* const UNTRUSTED_PREFIX = "untrusted comment: ";
// Third line of a signature file; the text after it is the comment that the global signature
// covers.
const char* const TRUSTED_PREFIX = "trusted comment: ";

enum {
    // The file is read in pieces of this size for the hash.
    HASH_CHUNK = 32768,
};

// One line of a text: [start, start + length), without its LF or CRLF.
struct line_view {
    // Points into the caller's text, which must outlive the view; nothing is copied.
    const char* start;
    int length;
};

// Cuts the text into its first `want` lines. 0 when there are fewer, or a
// line holds a NUL byte.
int split_lines(const char* text, int length, line_view* lines, int want) {
    // Start of the next line; after each line it moves one past the LF.
    int at = 0;
    for (int i = 0; i < want; ++i) {
        // A text that ends right after its last LF has no further line: "a\n" holds one line, so
        // asking for two gives 0. Lines after the wanted ones are never examined, NULs in them
        // included.
        if (at >= length) {
            return 0;
        }
        int end = at;
        while (end < length && text[end] != '\n') {
            if (text[end] == '\0') {
                return 0;
            }
            ++end;
        }
        int line_end = end;
        // Only one CR before the LF is dropped, so a CRLF file reads like an LF one, while
        // "ab\r\r" keeps one CR.
        if (line_end > at && text[line_end - 1] == '\r') {
            --line_end;
        }
        lines[i].start = text + at;
        lines[i].length = line_end - at;
        at = end + 1;
    }
    return 1;
}

// A line shorter than the prefix never matches.
int starts_with(const line_view& line, const char* prefix) {
    int n = static_cast<int>(strlen(prefix));
    return line.length >= n && memcmp(line.start, prefix, static_cast<size_t>(n)) == 0;
}

// Decodes a whole line of standard base64 into exactly `want` bytes.
int decode_exact(const line_view& line, uint8_t* out, int want) {
    // Any other count, the decoder's -1 included, is a failure, so a line that decodes to more or
    // fewer bytes than wanted is refused.
    return minisign_base64_decode(line.start, line.length, out, want) == want ? 1 : 0;
}

// File-scope, so every call of minisign_verify_file reuses the same 32 KiB.
uint8_t g_hash_chunk[HASH_CHUNK];
// Holds what the global signature covers: MINISIGN_SIG_SIZE bytes of the signature followed by the
// comment text.
uint8_t g_comment_message[MINISIGN_SIG_SIZE + MINISIGN_TRUSTED_COMMENT_MAX];

// The global signature covers sig->signature followed by the comment bytes (without their NUL)
// under the same key. A length outside 0 to MINISIGN_TRUSTED_COMMENT_MAX - 1 is refused before any
// copy, so the message never overruns g_comment_message.
int verify_comment(const minisign_signature* sig, const minisign_public_key* key) {
    int n = sig->trusted_comment_length;
    if (n < 0 || n >= MINISIGN_TRUSTED_COMMENT_MAX) {
        return MINISIGN_BAD_COMMENT_SIGNATURE;
    }
    memcpy(g_comment_message, sig->signature, MINISIGN_SIG_SIZE);
    memcpy(g_comment_message + MINISIGN_SIG_SIZE, sig->trusted_comment, static_cast<size_t>(n));
    return crypto_sign_ed25519_verify_detached(
               sig->global_signature, g_comment_message,
               static_cast<unsigned long long>(MINISIGN_SIG_SIZE + n), key->key) == 0
               ? MINISIGN_GOOD
               : MINISIGN_BAD_COMMENT_SIGNATURE;
}

// Restarts only after EINTR; any other error, or end of file, is returned as read gave it.
ssize_t read_retry(int fd, void* buf, size_t size) {
    for (;;) {
        ssize_t got = read(fd, buf, size);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

} // namespace

#if UT_OWN_STACK_GUARD
#include <sys/auxv.h>
#include <sys/mman.h>

// The stack-protector guard of the product's programs on 32-bit ARM, where
// the C library keeps its own in the dynamic loader (see CMakeLists.txt):
// linked with --wrap=__stack_chk_guard, every function of the program,
// libsodium's included, reads it. Set before main from the kernel's random
// bytes for this process (AT_RANDOM, which the C library's guard comes from
// too); it never changes afterwards. It lies among the data that the dynamic
// loader makes read-only once the program is relocated (RELRO, with
// -z relro -z now), before any constructor runs: the constructor opens its
// page for the one write and closes it again, so that no later write, a
// stray one through an overflow included, can change the guard.
#if UT_RELRO
#define UT_STACK_GUARD_SECTION __attribute__((section(".data.rel.ro.ut_stack_guard")))
#else
#define UT_STACK_GUARD_SECTION
#endif
extern "C" {
// This starting value remains when AT_RANDOM is missing or the page cannot be made writable.
UT_STACK_GUARD_SECTION uintptr_t __wrap___stack_chk_guard =
    0xff0a0000u; // stops string copies before a random value
}

namespace {

// No guard of its own: it changes the value that its return would check.
__attribute__((constructor, no_stack_protector)) void set_stack_guard() {
    // AT_RANDOM points at the 16 random bytes the kernel places for each process; the first
    // sizeof(uintptr_t) of them are taken.
    const void* random = reinterpret_cast<const void*>(getauxval(AT_RANDOM));
    if (random == nullptr) {
        return;
    }
    uintptr_t value;
    memcpy(&value, random, sizeof(value));
    // A zero low byte, as the C library's guard has: string copies stop.
    value &= ~static_cast<uintptr_t>(0xff);
#if UT_RELRO
    // mprotect works on whole pages, so the guard's address is rounded down: with 4096-byte pages,
    // 0x12345678 gives 0x12345000. 4096 is used when sysconf gives no positive size.
    const long page_size = sysconf(_SC_PAGESIZE);
    const uintptr_t page_mask = static_cast<uintptr_t>(page_size > 0 ? page_size : 4096) - 1;
    void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(&__wrap___stack_chk_guard) &
                                         ~page_mask);
    if (mprotect(page, page_mask + 1, PROT_READ | PROT_WRITE) != 0) {
        return; // the fixed guard stays
    }
    __wrap___stack_chk_guard = value;
    // Back to read-only at once, so the page is writable only for the single store.
    mprotect(page, page_mask + 1, PROT_READ);
#else
    __wrap___stack_chk_guard = value;
#endif
}

} // namespace
#endif

// Returns the number of bytes written, or -1 for a length not a multiple of 4, a character outside
// A-Z a-z 0-9 + /, misplaced padding, nonzero padding bits, or output beyond size; empty text
// gives 0. Example "TWE=": T=19, W=22, E=4 and '=' as 0 with pad 1 make group 0x4D6100, whose low
// byte is zero, so two bytes 0x4D 0x61 come out.
int minisign_base64_decode(const char* text, int length, uint8_t* out, int size) {
    if (length < 0 || length % 4 != 0) {
        return -1;
    }
    int written = 0;
    for (int at = 0; at < length; at += 4) {
        int values[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[at + k];
            int v;
            if (c >= 'A' && c <= 'Z') {
                v = c - 'A';
            } else if (c >= 'a' && c <= 'z') {
                v = c - 'a' + 26;
            } else if (c >= '0' && c <= '9') {
                v = c - '0' + 52;
            } else if (c == '+') {
                v = 62;
            } else if (c == '/') {
                v = 63;
            } else if (c == '=' && at + 4 == length && k >= 2) {
                v = 0;
                ++pad;
            } else {
                return -1;
            }
            // Padding only at the very end: "x=" never before a character.
            if (pad > 0 && c != '=') {
                return -1;
            }
            values[k] = v;
        }
        const uint32_t group =
            static_cast<uint32_t>(values[0]) << 18 | static_cast<uint32_t>(values[1]) << 12 |
            static_cast<uint32_t>(values[2]) << 6 | static_cast<uint32_t>(values[3]);
        // Bits that the padding drops must be zero, so each text has one
        // meaning.
        if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0)) {
            // "TWF=" fails here: F=5 leaves 0x40 in the low byte that the padding drops.
            return -1;
        }
        const int bytes = 3 - pad;
        // Checked per group before any of its bytes are stored, so out never receives more than
        // size bytes.
        if (written + bytes > size) {
            return -1;
        }
        for (int k = 0; k < bytes; ++k) {
            // k=0 takes bits 23-16, k=1 bits 15-8, k=2 bits 7-0.
            out[written++] = static_cast<uint8_t>(group >> (16 - 8 * k));
        }
    }
    return written;
}

// Writes standard base64 with '=' padding and a closing NUL; returns the length without the NUL,
// or -1 when out cannot hold need + 1 bytes. Example: 42 bytes need 44 / 3 * 4 = 56 characters, so
// size must be at least 57; 74 bytes need 100.
int minisign_base64_encode(const uint8_t* data, int length, char* out, int size) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const int need = (length + 2) / 3 * 4;
    if (length < 0 || need + 1 > size) {
        return -1;
    }
    int w = 0;
    for (int at = 0; at < length; at += 3) {
        const int left = length - at;
        uint32_t group = static_cast<uint32_t>(data[at]) << 16;
        if (left > 1) {
            group |= static_cast<uint32_t>(data[at + 1]) << 8;
        }
        if (left > 2) {
            group |= data[at + 2];
        }
        out[w++] = alphabet[(group >> 18) & 63];
        out[w++] = alphabet[(group >> 12) & 63];
        // A last group of one byte gives two characters and "==", of two bytes three characters
        // and "=".
        out[w++] = left > 1 ? alphabet[(group >> 6) & 63] : '=';
        out[w++] = left > 2 ? alphabet[group & 63] : '=';
    }
    out[w] = '\0';
    return w;
}

// Decodes the second line of a key-file text without looking at its first line or its algorithm;
// returns the decoder's byte count, or -1, also when the text has fewer than two lines.
int minisign_decode_key_line(const char* text, int length, uint8_t* out, int size) {
    line_view lines[2];
    if (text == nullptr || length <= 0 || !split_lines(text, length, lines, 2)) {
        return -1;
    }
    return minisign_base64_decode(lines[1].start, lines[1].length, out, size);
}

// On success only key_id and key of out are filled; on failure *why names the step that refused
// the text and out is left as it was.
int minisign_parse_public_key(const char* text, int length, minisign_public_key* out, int* why) {
    line_view lines[2];
    if (text == nullptr || length <= 0 || !split_lines(text, length, lines, 2)) {
        *why = MINISIGN_REASON_KEY_LINES;
        return 0;
    }
    if (!starts_with(lines[0], UNTRUSTED_PREFIX)) {
        *why = MINISIGN_REASON_NO_UNTRUSTED_COMMENT;
        return 0;
    }
    minisign_public_key_blob blob;
    // The blob's layout is read straight from the decoded bytes, so the line must decode to
    // exactly sizeof(blob).
    if (!decode_exact(lines[1], reinterpret_cast<uint8_t*>(&blob), sizeof(blob))) {
        *why = MINISIGN_REASON_KEY_LINE;
        return 0;
    }
    // Only "Ed" keys are taken; the comparison covers every byte of the algorithm field.
    if (memcmp(blob.algorithm, "Ed", sizeof(blob.algorithm)) != 0) {
        *why = MINISIGN_REASON_KEY_ALGORITHM;
        return 0;
    }
    memcpy(out->key_id, blob.key_id, MINISIGN_KEY_ID_SIZE);
    memcpy(out->key, blob.key, MINISIGN_KEY_SIZE);
    return 1;
}

// Expects four lines: comment, signature blob, "trusted comment: " line, global signature. Checks
// run in line order, so *why names the first problem found; on failure out may already hold the
// prehashed flag and the global signature.
int minisign_parse_signature(const char* text, int length, minisign_signature* out, int* why) {
    line_view lines[4];
    if (text == nullptr || length <= 0 || !split_lines(text, length, lines, 4)) {
        *why = MINISIGN_REASON_SIGNATURE_LINES;
        return 0;
    }
    if (!starts_with(lines[0], UNTRUSTED_PREFIX)) {
        *why = MINISIGN_REASON_NO_UNTRUSTED_COMMENT;
        return 0;
    }
    minisign_signature_blob blob;
    if (!decode_exact(lines[1], reinterpret_cast<uint8_t*>(&blob), sizeof(blob))) {
        *why = MINISIGN_REASON_SIGNATURE_LINE;
        return 0;
    }
    // "ED" marks a signature over the BLAKE2b hash of the data; "Ed" is the legacy form, still
    // parsed so that callers can name it.
    if (memcmp(blob.algorithm, "ED", sizeof(blob.algorithm)) == 0) {
        out->prehashed = 1;
    } else if (memcmp(blob.algorithm, "Ed", sizeof(blob.algorithm)) == 0) {
        out->prehashed = 0;
    } else {
        *why = MINISIGN_REASON_SIGNATURE_ALGORITHM;
        return 0;
    }
    if (!starts_with(lines[2], TRUSTED_PREFIX)) {
        *why = MINISIGN_REASON_NO_TRUSTED_COMMENT;
        return 0;
    }
    const int prefix = static_cast<int>(strlen(TRUSTED_PREFIX));
    const int comment = lines[2].length - prefix;
    // minisign reads the whole line, prefix and line end included, into
    // its buffer of this size.
    if (lines[2].length + 2 > MINISIGN_TRUSTED_COMMENT_MAX) {
        *why = MINISIGN_REASON_COMMENT_TOO_LONG;
        return 0;
    }
    if (!decode_exact(lines[3], out->global_signature, MINISIGN_SIG_SIZE)) {
        *why = MINISIGN_REASON_GLOBAL_SIGNATURE_LINE;
        return 0;
    }
    memcpy(out->key_id, blob.key_id, MINISIGN_KEY_ID_SIZE);
    memcpy(out->signature, blob.signature, MINISIGN_SIG_SIZE);
    // Copied without prefix or line end and NUL-terminated, so trusted_comment_length bytes are
    // exactly what verify_comment checks.
    memcpy(out->trusted_comment, lines[2].start + prefix, static_cast<size_t>(comment));
    out->trusted_comment[comment] = '\0';
    out->trusted_comment_length = comment;
    return 1;
}

// Two upper-case hex digits per byte, last byte first, so the id reads as a little-endian number:
// an eight-byte id 01 02 ... 08 gives "0807060504030201".
void minisign_key_id_text(const uint8_t key_id[MINISIGN_KEY_ID_SIZE],
                          char out[MINISIGN_KEY_ID_TEXT_SIZE]) {
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < MINISIGN_KEY_ID_SIZE; ++i) {
        const uint8_t b = key_id[MINISIGN_KEY_ID_SIZE - 1 - i];
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 15];
    }
    out[MINISIGN_KEY_ID_TEXT_SIZE - 1] = '\0';
}

const char* minisign_reason_text(int reason) {
    // Ties the count written in the ring-full text to the ring's capacity: changing the limit
    // breaks the build until the words change too.
    static_assert(MINISIGN_KEYRING_MAX == 256, "the words name the limit");
    switch (reason) {
    case MINISIGN_REASON_MISSING:
        return "no such file";
    case MINISIGN_REASON_LINK:
        return "a symbolic link";
    case MINISIGN_REASON_UNREADABLE:
        return "unreadable";
    case MINISIGN_REASON_NOT_REGULAR:
        return "not a regular file";
    case MINISIGN_REASON_TOO_LARGE:
        return "too large";
    case MINISIGN_REASON_NAME_TOO_LONG:
        return "file name too long";
    case MINISIGN_REASON_PATH_TOO_LONG:
        return "path too long";
    case MINISIGN_REASON_KEY_LINES:
        return "fewer than two lines";
    case MINISIGN_REASON_SIGNATURE_LINES:
        return "fewer than four lines";
    case MINISIGN_REASON_NO_UNTRUSTED_COMMENT:
        return "no untrusted comment line";
    case MINISIGN_REASON_KEY_LINE:
        return "the key line is not the base64 of 42 bytes";
    case MINISIGN_REASON_KEY_ALGORITHM:
        return "unknown key algorithm";
    case MINISIGN_REASON_SIGNATURE_LINE:
        return "the signature line is not the base64 of 74 bytes";
    case MINISIGN_REASON_SIGNATURE_ALGORITHM:
        return "unknown signature algorithm";
    case MINISIGN_REASON_NO_TRUSTED_COMMENT:
        return "no trusted comment line";
    case MINISIGN_REASON_COMMENT_TOO_LONG:
        return "trusted comment too long";
    case MINISIGN_REASON_GLOBAL_SIGNATURE_LINE:
        return "the global signature line is not the base64 of 64 bytes";
    case MINISIGN_REASON_LEGACY:
        return "legacy signature: sign without -l";
    case MINISIGN_REASON_HIDDEN_NAME:
        return "a hidden name";
    case MINISIGN_REASON_NOT_PUB:
        return "the name does not end in .pub";
    case MINISIGN_REASON_RING_FULL:
        return "too many keys: the board takes 256";
    // Any code without words, MINISIGN_REASON_NONE among them, gives "".
    default:
        return "";
    }
}

// Rests on the order of the reason codes: those from MISSING up to, not including, FIRST_TEXT
// concern reaching or reading a file, the rest its name or contents.
int minisign_reason_is_file(int reason) {
    return reason >= MINISIGN_REASON_MISSING && reason < MINISIGN_REASON_FIRST_TEXT ? 1 : 0;
}

// Reads a whole file of at most size bytes into buf without adding a NUL; no_follow 1 asks
// open_if_regular not to follow a symbolic link. *length stays 0 unless the read succeeds.
int minisign_read_small_file(const char* path, int no_follow, char* buf, int size, int* length,
                             int* why) {
    *length = 0;
    // Looked at before it is opened: a device node, a FIFO or a folder by
    // that name (a stick's, say) is never opened.
    mode_t found = 0;
    scoped_fd fd(open_if_regular(path, O_RDONLY, no_follow ? 0 : 1, &found));
    if (!fd) {
        // found stays 0 when nothing could be examined, and errno then chooses: ENOENT missing,
        // ELOOP a link, anything else unreadable. A regular file that still failed to open is
        // unreadable; a folder, FIFO or device is not regular.
        if (found == 0) {
            *why = errno == ENOENT  ? MINISIGN_REASON_MISSING
                   : errno == ELOOP ? MINISIGN_REASON_LINK
                                    : MINISIGN_REASON_UNREADABLE;
        } else if (S_ISLNK(found)) {
            *why = MINISIGN_REASON_LINK;
        } else {
            *why = S_ISREG(found) ? MINISIGN_REASON_UNREADABLE : MINISIGN_REASON_NOT_REGULAR;
        }
        return 0;
    }
    int have = 0;
    for (;;) {
        // With size 4096, a file of 4096 bytes fills buf, the extra read gets 0 and it succeeds;
        // one of 4097 bytes gets a byte and fails as too large.
        if (have == size) {
            // One byte more tells a file of exactly size bytes from a longer one.
            char extra;
            ssize_t more = read_retry(fd.get(), &extra, 1);
            if (more != 0) {
                *why = more > 0 ? MINISIGN_REASON_TOO_LARGE : MINISIGN_REASON_UNREADABLE;
                return 0;
            }
            break;
        }
        // Short reads are fine: the loop asks again for what is left until end of file or a full
        // buffer.
        ssize_t got = read_retry(fd.get(), buf + have, static_cast<size_t>(size - have));
        if (got < 0) {
            *why = MINISIGN_REASON_UNREADABLE;
            return 0;
        }
        if (got == 0) {
            break;
        }
        have += static_cast<int>(got);
    }
    *length = have;
    return 1;
}

// Parses straight into the next free slot; count grows only on success, so a failed file leaves
// the ring's size as it was and its slot is overwritten by the next key. The text buffer is
// function-static, and key files are followed through symbolic links.
int minisign_add_key_file(const char* path, minisign_keyring* ring, int* why) {
    if (ring->count >= MINISIGN_KEYRING_MAX) {
        *why = MINISIGN_REASON_RING_FULL;
        return 0;
    }
    static char text[MINISIGN_KEY_FILE_MAX];
    int length = 0;
    if (!minisign_read_small_file(path, 0, text, sizeof(text), &length, why) ||
        !minisign_parse_public_key(text, length, &ring->keys[ring->count], why)) {
        return 0;
    }
    ++ring->count;
    return 1;
}

int minisign_key_file_name(const char* name, int* why) {
    const size_t n = strlen(name);
    // Hidden names are refused before the suffix test, so ".pub" reports a hidden name.
    if (name[0] == '.') {
        *why = MINISIGN_REASON_HIDDEN_NAME;
        return 0;
    }
    // At least one character must come before the suffix, which matches in any case: "a.PUB"
    // passes, "a.pubx" does not.
    if (n < 5 || strcasecmp(name + n - 4, ".pub") != 0) {
        *why = MINISIGN_REASON_NOT_PUB;
        return 0;
    }
    return 1;
}

// Returns 0 only when the folder cannot be opened, otherwise 1 whatever the entries gave. Keys are
// added in readdir order, which POSIX leaves unspecified. Every entry not added, wrongly named
// ones included, goes to on_skipped with its path, whether its name looked like a key, and the
// reason.
int minisign_add_key_folder(const char* folder, minisign_keyring* ring,
                            void (*on_skipped)(const char* path, int named_as_key, int why)) {
    scoped_dir dir(opendir(folder));
    if (!dir) {
        return 0;
    }
    const size_t folder_length = strlen(folder);
    // "keys/" and "keys" both give "keys/name".
    const char* slash = folder_length > 0 && folder[folder_length - 1] == '/' ? "" : "/";
    while (struct dirent* e = readdir(dir.get())) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
            continue;
        }
        char path[512];
        // Keeps this value when the name passes, so only a failed name check, the path test or a
        // failed key file changes it.
        int why = MINISIGN_REASON_PATH_TOO_LONG;
        const int named_as_key = minisign_key_file_name(e->d_name, &why);
        // A path cut at 511 characters is reported with its cut text and never opened.
        if (snprintf(path, sizeof(path), "%s%s%s", folder, slash, e->d_name) >=
            static_cast<int>(sizeof(path))) {
            why = MINISIGN_REASON_PATH_TOO_LONG;
        } else if (named_as_key && minisign_add_key_file(path, ring, &why)) {
            continue;
        }
        if (on_skipped != nullptr) {
            on_skipped(path, named_as_key, why);
        }
    }
    return 1;
}

// Returns the first index above after whose key id matches, or -1; -1 as after starts at index 0,
// and passing the last result continues the search, as the checks below loop.
int minisign_find_key(const minisign_keyring* ring, const uint8_t key_id[MINISIGN_KEY_ID_SIZE],
                      int after) {
    for (int i = after + 1; i < ring->count; ++i) {
        if (memcmp(ring->keys[i].key_id, key_id, MINISIGN_KEY_ID_SIZE) == 0) {
            return i;
        }
    }
    return -1;
}

// Legacy signatures are not checked at all. Otherwise the data's 64-byte BLAKE2b hash must verify
// under key, and then the comment signature decides the verdict.
int minisign_verify_buffer(const uint8_t* data, uint64_t length, const minisign_signature* sig,
                           const minisign_public_key* key) {
    if (!sig->prehashed) {
        return MINISIGN_LEGACY;
    }
    uint8_t hash[crypto_generichash_blake2b_BYTES_MAX];
    crypto_generichash_blake2b(hash, sizeof(hash), data, length, nullptr, 0);
    const int good =
        crypto_sign_ed25519_verify_detached(sig->signature, hash, sizeof(hash), key->key) == 0;
    return good ? verify_comment(sig, key) : MINISIGN_BAD_SIGNATURE;
}

int minisign_verify_file(const char* path, const minisign_signature* sig,
                         const minisign_public_key* key) {
    if (!sig->prehashed) {
        return MINISIGN_LEGACY;
    }
    // O_NONBLOCK keeps the open from waiting on a FIFO; the regular-file test uses the opened
    // descriptor, so it concerns the very file that is then read.
    scoped_fd fd(open_path(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return MINISIGN_UNREADABLE;
    }
    crypto_generichash_blake2b_state state;
    crypto_generichash_blake2b_init(&state, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX);
    for (;;) {
        ssize_t got = read_retry(fd.get(), g_hash_chunk, sizeof(g_hash_chunk));
        if (got < 0) {
            return MINISIGN_UNREADABLE;
        }
        if (got == 0) {
            break;
        }
        crypto_generichash_blake2b_update(&state, g_hash_chunk,
                                          static_cast<unsigned long long>(got));
    }
    uint8_t hash[crypto_generichash_blake2b_BYTES_MAX];
    crypto_generichash_blake2b_final(&state, hash, sizeof(hash));
    const int good =
        crypto_sign_ed25519_verify_detached(sig->signature, hash, sizeof(hash), key->key) == 0;
    return good ? verify_comment(sig, key) : MINISIGN_BAD_SIGNATURE;
}

// hash must be the one the signature was made over. With no key of the signature's id the result
// is MINISIGN_UNKNOWN_KEY; otherwise the first key that verifies wins, else the last key's verdict
// is returned. A signature that is not prehashed gives MINISIGN_UNREADABLE here, but
// minisign_check_package answers MINISIGN_LEGACY before calling this.
int minisign_check_hash(const uint8_t hash[MINISIGN_HASH_SIZE], const minisign_signature* sig,
                        const minisign_keyring* ring, int* key_index) {
    *key_index = -1;
    if (!sig->prehashed) {
        return MINISIGN_UNREADABLE;
    }
    int verdict = MINISIGN_UNKNOWN_KEY;
    for (int at = minisign_find_key(ring, sig->key_id, -1); at >= 0;
         at = minisign_find_key(ring, sig->key_id, at)) {
        const minisign_public_key* key = &ring->keys[at];
        verdict = crypto_sign_ed25519_verify_detached(sig->signature, hash, MINISIGN_HASH_SIZE,
                                                      key->key) == 0
                      ? verify_comment(sig, key)
                      : MINISIGN_BAD_SIGNATURE;
        if (verdict == MINISIGN_GOOD) {
            *key_index = at;
            return verdict;
        }
    }
    return verdict;
}

int minisign_check_file(const char* path, const minisign_signature* sig,
                        const minisign_keyring* ring, int* key_index) {
    *key_index = -1;
    int at = minisign_find_key(ring, sig->key_id, -1);
    if (at < 0) {
        return MINISIGN_UNKNOWN_KEY;
    }
    int verdict = MINISIGN_UNKNOWN_KEY;
    // Two trusted files may carry the same key id: any of them may vouch.
    for (; at >= 0; at = minisign_find_key(ring, sig->key_id, at)) {
        // Each candidate key reads and hashes the whole file again.
        verdict = minisign_verify_file(path, sig, &ring->keys[at]);
        // Unreadable and legacy results do not depend on the key, so the next key would give the
        // same.
        if (verdict == MINISIGN_GOOD || verdict == MINISIGN_UNREADABLE ||
            verdict == MINISIGN_LEGACY) {
            *key_index = verdict == MINISIGN_GOOD ? at : -1;
            return verdict;
        }
    }
    return verdict;
}

// 1 when package plus MINISIGN_SIGNATURE_SUFFIX fit into size bytes with their NUL; otherwise out
// holds a cut name and 0 is returned.
int minisign_signature_path(const char* package, char* out, int size) {
    return snprintf(out, static_cast<size_t>(size), "%s" MINISIGN_SIGNATURE_SUFFIX, package) < size
               ? 1
               : 0;
}

// Read without following a symbolic link, into a function-static buffer. A missing file gives
// MINISIGN_NO_SIGNATURE, any other read or parse failure MINISIGN_MALFORMED with *why saying
// which; MINISIGN_GOOD here means only that the file parsed.
int minisign_load_signature(const char* signature_path, minisign_signature* sig, int* why) {
    *why = MINISIGN_REASON_NONE;
    static char text[MINISIGN_SIGNATURE_FILE_MAX];
    int length = 0;
    if (!minisign_read_small_file(signature_path, 1, text, sizeof(text), &length, why)) {
        return *why == MINISIGN_REASON_MISSING ? MINISIGN_NO_SIGNATURE : MINISIGN_MALFORMED;
    }
    return minisign_parse_signature(text, length, sig, why) ? MINISIGN_GOOD : MINISIGN_MALFORMED;
}

// Runs the whole check and fills out for minisign_verdict_text. A null signature_path stands for a
// name too long to build; a non-null hash is used instead of reading path. Order: empty ring,
// signature path, loading, legacy form, then the keys.
int minisign_check_package(const minisign_keyring* ring, const char* signature_path,
                           const char* path, const uint8_t* hash, minisign_outcome* out) {
    // Reset first, so every early return leaves an empty key id and no key index.
    out->why = MINISIGN_REASON_NONE;
    out->key_index = -1;
    out->has_key_id = 0;
    out->key_id[0] = '\0';
    if (ring->count == 0) {
        out->verdict = MINISIGN_NO_KEYS;
        return out->verdict;
    }
    if (signature_path == nullptr) {
        out->verdict = MINISIGN_MALFORMED;
        out->why = MINISIGN_REASON_NAME_TOO_LONG;
        return out->verdict;
    }
    out->verdict = minisign_load_signature(signature_path, &out->signature, &out->why);
    if (out->verdict != MINISIGN_GOOD) {
        return out->verdict;
    }
    out->has_key_id = 1;
    // Recorded before any key lookup, so the unknown-key and bad-signature texts can name the id.
    minisign_key_id_text(out->signature.key_id, out->key_id);
    if (!out->signature.prehashed) {
        out->verdict = MINISIGN_LEGACY;
    } else if (hash != nullptr) {
        out->verdict = minisign_check_hash(hash, &out->signature, ring, &out->key_index);
    } else {
        out->verdict = minisign_check_file(path, &out->signature, ring, &out->key_index);
    }
    return out->verdict;
}

// Words outcome into out, cut to size, and returns out for use inside a format call. A null
// signature_file or keys_folder leaves that part out. Any verdict not listed, MINISIGN_UNREADABLE
// among them, reads as a failure to read the package copy.
const char* minisign_verdict_text(const minisign_outcome* outcome, const char* signature_file,
                                  const char* keys_folder, char* out, int size) {
    const size_t n = static_cast<size_t>(size);
    const char* id = outcome->key_id;
    switch (outcome->verdict) {
    case MINISIGN_GOOD:
        snprintf(out, n, "good signature by key id %s", id);
        break;
    case MINISIGN_NO_KEYS:
        if (keys_folder != nullptr) {
            snprintf(out, n, "no valid key in %s", keys_folder);
        } else {
            snprintf(out, n, "no valid key on the board");
        }
        break;
    case MINISIGN_NO_SIGNATURE:
        snprintf(out, n, "no signature file%s%s", signature_file != nullptr ? ": " : "",
                 signature_file != nullptr ? signature_file : "");
        break;
    case MINISIGN_MALFORMED:
        snprintf(out, n, "malformed signature file: %s%s%s",
                 signature_file != nullptr ? signature_file : "",
                 signature_file != nullptr ? ": " : "", minisign_reason_text(outcome->why));
        break;
    case MINISIGN_UNKNOWN_KEY:
        snprintf(out, n, "no trusted key with key id %s", id);
        break;
    case MINISIGN_BAD_SIGNATURE:
        snprintf(out, n, "bad signature by key id %s", id);
        break;
    case MINISIGN_BAD_COMMENT_SIGNATURE:
        snprintf(out, n, "bad trusted-comment signature by key id %s", id);
        break;
    case MINISIGN_LEGACY:
        snprintf(out, n, "%s (key id %s)", minisign_reason_text(MINISIGN_REASON_LEGACY), id);
        break;
    default:
        snprintf(out, n, "cannot read the package copy");
        break;
    }
    return out;
}
