/*
 * Decides whether a signed package's trusted comment lets this board take it in, and reads and
 * writes the small files behind that decision. The board file gives the board's id, type and which
 * of target and sequence it requires; the ledger keeps the highest sequence taken in per key id;
 * the retired list removes key ids from a keyring. policy_parse_fields splits the tab-separated
 * comment, and parts that are not exact fields are checked for look-alike field words.
 * policy_decide then matches the boards and types fields against the board and checks the sequence
 * against the ledger, writing the outcome and its words into a policy_decision. The ledger is
 * written back through policy_format_ledger and a durable replace.
 */
#include "package_policy.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "../base/durable_file.h"
#include "../base/scoped_handle.h"
#include "../base/text_escape.h"
#include "../base/text_scan.h"

namespace {

// Formats the reason into why and always returns 0, so a parser can end with `return fail(...)`;
// policy_byte_order_mark negates it to report 1.
__attribute__((format(printf, 3, 4))) int fail(char* why, int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(why, static_cast<size_t>(size), format, args);
    va_end(args);
    return 0;
}

// CR counts as a blank, so trimming a line of a CRLF file drops its line end.
int is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

int is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

} // namespace

// A name is 1 to POLICY_VALUE_SIZE - 1 bytes of A-Z a-z 0-9 . _ -, which lets a caller copy it
// with its NUL into a buffer of POLICY_VALUE_SIZE.
int policy_is_name(const char* text, int length) {
    if (length < 1 || length >= POLICY_VALUE_SIZE) {
        return 0;
    }
    for (int i = 0; i < length; ++i) {
        if (!is_name_char(text[i])) {
            return 0;
        }
    }
    return 1;
}

namespace {

// The lengths are compared first, so memcmp never reads past the end of either text.
int equals(const char* text, int length, const char* word) {
    return static_cast<int>(strlen(word)) == length &&
           memcmp(text, word, static_cast<size_t>(length)) == 0;
}

// Cuts [*start, *start + *length) of its blanks and CRs at both ends.
void trim(const char** start, int* length) {
    while (*length > 0 && is_blank((*start)[0])) {
        ++*start;
        --*length;
    }
    while (*length > 0 && is_blank((*start)[*length - 1])) {
        --*length;
    }
}

// A list "A,B,C" of names, none empty.
int is_name_list(const char* text, int length) {
    // Each item up to the next comma must be a name: "A,,B", ",A" and "A," all fail on an empty
    // item, and an empty list fails on its one empty item.
    int at = 0;
    for (;;) {
        int end = at;
        while (end < length && text[end] != ',') {
            ++end;
        }
        if (!policy_is_name(text + at, end - at)) {
            return 0;
        }
        if (end == length) {
            return 1;
        }
        at = end + 1;
    }
}

// Exact, case-sensitive match of one item; with at <= length an empty list still yields one empty
// item, which callers avoid by refusing an empty name first.
int list_holds(const char* list, int length, const char* name) {
    const int n = static_cast<int>(strlen(name));
    int at = 0;
    while (at <= length) {
        int end = at;
        while (end < length && list[end] != ',') {
            ++end;
        }
        if (end - at == n && memcmp(list + at, name, static_cast<size_t>(n)) == 0) {
            return 1;
        }
        at = end + 1;
    }
    return 0;
}

// The "require" value: "target", "sequence", or both, separated by ",".
int parse_require(const char* text, int length, board_identity* out) {
    // Words are trimmed, so "target, sequence" is taken; the flags start at 0 from the memset in
    // policy_parse_board_file, and a word seen twice, an empty word or any other word returns 0.
    int at = 0;
    for (;;) {
        int end = at;
        while (end < length && text[end] != ',') {
            ++end;
        }
        const char* word = text + at;
        int word_length = end - at;
        trim(&word, &word_length);
        if (equals(word, word_length, "target") && !out->require_target) {
            out->require_target = 1;
        } else if (equals(word, word_length, "sequence") && !out->require_sequence) {
            out->require_sequence = 1;
        } else {
            return 0;
        }
        if (end == length) {
            return 1;
        }
        at = end + 1;
    }
}

// A list for a person: at most 120 bytes of it, cut with "...".
void shown_list(const char* list, int length, char* out, int size) {
    // 120 bytes plus "..." and the NUL fit raw's 128; the escape then makes bytes that cannot be
    // shown readable.
    char raw[128];
    const int n = length < 120 ? length : 120;
    memcpy(raw, list, static_cast<size_t>(n));
    snprintf(raw + n, sizeof(raw) - static_cast<size_t>(n), "%s", length > n ? "..." : "");
    escape_text(raw, out, size);
}

// Upper-case digits only, matching minisign_key_id_text; "0a" is refused.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The key id as minisign prints it (16 upper-case hex digits) back to bytes.
int parse_key_id(const char* text, uint8_t key_id[MINISIGN_KEY_ID_SIZE]) {
    // The first pair of digits is the most significant byte of a little-endian number, so it goes
    // last: "0102030405060708" gives key_id[7] = 0x01 and key_id[0] = 0x08. Reads exactly 16
    // characters; callers check the length first.
    for (int i = 0; i < MINISIGN_KEY_ID_SIZE; ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return 0;
        }
        key_id[MINISIGN_KEY_ID_SIZE - 1 - i] = static_cast<uint8_t>(high << 4 | low);
    }
    return 1;
}

// Appends a formatted piece to a text of `size` bytes.
__attribute__((format(printf, 3, 4))) void append(char* out, int size, const char* format, ...) {
    // A text already full (strlen + 1 >= size) is left as it is; otherwise vsnprintf cuts the
    // piece to the room left.
    const size_t used = strlen(out);
    if (used + 1 >= static_cast<size_t>(size)) {
        return;
    }
    va_list args;
    va_start(args, format);
    vsnprintf(out + used, static_cast<size_t>(size) - used, format, args);
    va_end(args);
}

// Every refusal sets taken to 0 and replaces the reason; the summary is left as it stands.
__attribute__((format(printf, 2, 3))) void refuse(policy_decision* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(out->reason, sizeof(out->reason), format, args);
    va_end(args);
    out->taken = 0;
}

// One target field (boards or types) against this board's value. 1 when it
// is listed (the summary says so); 0 when refused.
int match_target(const char* field, const char* list, int length, const char* mine,
                 const char* this_board_is, const char* missing, policy_decision* out) {
    // The shown list is formed before either branch since both refusals and the summary name it.
    char shown[POLICY_TEXT_SIZE];
    shown_list(list, length, shown, sizeof(shown));
    // An empty id or type (no board file, or one without that key) refuses any package that names
    // a target of that kind.
    if (mine[0] == '\0') {
        refuse(out, "made for %s %s; this board has no %s", field, shown, missing);
        return 0;
    }
    if (!list_holds(list, length, mine)) {
        refuse(out, "made for %s %s; this board %s %s", field, shown, this_board_is, mine);
        return 0;
    }
    append(out->summary, sizeof(out->summary), "%s%s %s: this board %s %s",
           out->summary[0] != '\0' ? "; " : "", field, shown, this_board_is, mine);
    return 1;
}

// The next of a comment's fields, which tabs separate: 0 once there is none.
int next_field(const char* comment, int length, int* at, const char** field, int* n) {
    // at starts at 0 and ends one past the last tab, so a text with k tabs yields k + 1 fields; an
    // empty comment yields one empty field and a trailing tab yields an empty last field.
    if (*at > length) {
        return 0;
    }
    int end = *at;
    while (end < length && comment[end] != '\t') {
        ++end;
    }
    *field = comment + *at;
    *n = end - *at;
    *at = end + 1;
    return 1;
}

// The words that name a field the board reads, and the field each names.
struct field_word {
    // The word as it is looked for after folding to lower case.
    const char* word;
    // The field the word should have been written as.
    const char* field;
    const char* placeholder; // the value of the fix, when none is seen
};
// Short forms ("board", "type", "seq") are caught as well as the field names, since each would
// leave a field unread.
const field_word FIELD_WORDS[] = {
    {"boards", "boards", "<id>"}, {"board", "boards", "<id>"},     {"types", "types", "<type>"},
    {"type", "types", "<type>"},  {"sequence", "sequence", "<n>"}, {"seq", "sequence", "<n>"},
};

// One code point of UTF-8 at text[at]: its length in bytes (1 for a byte
// that starts no sequence, read as U+FFFD). An overlong form counts as the
// letter it spells, so that it cannot hide a field word.
int next_code_point(const char* text, int length, int at, uint32_t* out) {
    // ASCII is taken as it is; other bytes go to utf8_decode, bounded by the end of the text, and
    // an invalid sequence consumes one byte so the scan always moves on.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(text) + at;
    if (b[0] < 0x80) {
        *out = b[0];
        return 1;
    }
    const int n = utf8_decode(b, reinterpret_cast<const unsigned char*>(text) + length, out);
    if (n == 0) {
        *out = 0xFFFD;
        return 1;
    }
    return n;
}

// Letters that look like the Latin ones of the field words: Cyrillic and
// Greek capitals and small letters.
const struct {
    uint32_t code_point;
    char letter;
} LOOK_ALIKES[] = {
    {0x0391, 'a'}, {0x0392, 'b'}, {0x0395, 'e'}, {0x039F, 'o'}, {0x03A1, 'p'}, {0x03A4, 't'},
    {0x03A5, 'y'}, {0x03B1, 'a'}, {0x03BF, 'o'}, {0x03C1, 'p'}, {0x03C5, 'u'}, {0x0405, 's'},
    {0x0410, 'a'}, {0x0412, 'b'}, {0x0415, 'e'}, {0x041E, 'o'}, {0x0420, 'p'}, {0x0421, 'c'},
    {0x0422, 't'}, {0x0423, 'y'}, {0x0430, 'a'}, {0x0435, 'e'}, {0x043E, 'o'}, {0x0440, 'p'},
    {0x0441, 'c'}, {0x0443, 'y'}, {0x0455, 's'}, {0x0501, 'd'}, {0x051B, 'q'},
};

// Both values are below 'a', so neither can be mistaken for a folded letter.
enum { FOLD_BOUNDARY = 0, FOLD_INVISIBLE = -1 };

// A code point as the field words are looked for: a Latin letter in lower
// case (also from its fullwidth form or a look-alike), FOLD_INVISIBLE for a
// character that shows nothing (it neither ends nor adds to a word), or
// FOLD_BOUNDARY.
int fold(uint32_t cp) {
    // Digits, punctuation and blanks all fall through to FOLD_BOUNDARY, so "seq5" ends the word
    // "seq" at the 5.
    if (cp >= 'A' && cp <= 'Z') {
        return static_cast<int>(cp - 'A' + 'a');
    }
    if (cp >= 'a' && cp <= 'z') {
        return static_cast<int>(cp);
    }
    if (cp >= 0xFF21 && cp <= 0xFF3A) {
        return static_cast<int>(cp - 0xFF21 + 'a');
    }
    if (cp >= 0xFF41 && cp <= 0xFF5A) {
        return static_cast<int>(cp - 0xFF41 + 'a');
    }
    if (cp == 0x00AD || cp == 0x034F || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) ||
        (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF) {
        return FOLD_INVISIBLE;
    }
    // A linear scan of the look-alike table; Latin fullwidth letters were handled above by range.
    for (const auto& l : LOOK_ALIKES) {
        if (l.code_point == cp) {
            return l.letter;
        }
    }
    return FOLD_BOUNDARY;
}

// A part of a comment for a person: printable ASCII as it is, "\" and
// control bytes as "\xNN", any other character as "<U+XXXX>" (a look-alike
// of ":" or an invisible blank shows what it is). At most 80 characters.
void shown_part(const char* part, int n, char* out, int size) {
    // shown counts code points, not bytes, so a part of 80 multi-byte characters is cut at the
    // same point as 80 ASCII ones.
    out[0] = '\0';
    int shown = 0;
    for (int at = 0; at < n && shown < 80; ++shown) {
        uint32_t cp;
        at += next_code_point(part, n, at, &cp);
        // The backslash is escaped so that a literal "\x41" in the text cannot be confused with
        // the escape of a control byte.
        if (cp >= 0x20 && cp < 0x7F && cp != '\\') {
            append(out, size, "%c", static_cast<char>(cp));
        } else if (cp < 0x80) {
            append(out, size, "\\x%02x", static_cast<unsigned>(cp));
        } else {
            append(out, size, "<U+%04X>", static_cast<unsigned>(cp));
        }
    }
    if (shown == 80) {
        append(out, size, "...");
    }
}

// The value written after a field word in [at, n): separators and blanks
// of any kind skipped, then the characters a value of the field is made of.
void value_after(const char* part, int n, int at, const char* field, char* out, int size) {
    // A sequence value is read as digits only; boards and types values also keep commas, so "board
    // = A,B" suggests boards:A,B.
    const int digits_only = strcmp(field, "sequence") == 0;
    // Skips anything that is not an ASCII name character, including "=", ":", no-break spaces and
    // look-alike colons.
    while (at < n) {
        uint32_t cp;
        const int len = next_code_point(part, n, at, &cp);
        if (cp < 0x80 && is_name_char(static_cast<char>(cp))) {
            break;
        }
        at += len;
    }
    // The value is cut at POLICY_VALUE_SIZE - 1 bytes so it fits out with its NUL.
    int end = at;
    while (end < n && end - at < POLICY_VALUE_SIZE - 1 &&
           (digits_only ? part[end] >= '0' && part[end] <= '9'
                        : is_name_char(part[end]) || part[end] == ',')) {
        ++end;
    }
    snprintf(out, static_cast<size_t>(size), "%.*s", end - at, part + at);
}

// minisign's "file:" with the name of the file signed, which may well hold
// a word ("file:board_update.f"): a name of printable ASCII without a
// blank, ":" or "=" reads as no field, and is not looked through.
int is_plain_file_field(const char* part, int n) {
    // "file:" with nothing after it is not plain and is looked through like any text.
    if (n <= 5 || memcmp(part, "file:", 5) != 0) {
        return 0;
    }
    // A blank, control byte, non-ASCII byte, ":" or "=" in the name sends the whole part to
    // check_free_text, so "file:x board=RX-1" is still caught.
    for (int i = 5; i < n; ++i) {
        const char c = part[i];
        if (c <= ' ' || c >= 0x7F || c == ':' || c == '=') {
            return 0;
        }
    }
    return 1;
}

// A part of a comment that is not a field the board reads, looked through
// for a word that names one ("boards = RX-1", "Board:", "SEQ 5", "boards\u00a0:")
// in any letter case, fullwidth or look-alike letters, invisible characters
// inside: 0 with the reason and the fix when there is one.
int check_free_text(const char* part, int n, char* why, int why_size) {
    // Holds the folded word; only its first 12 letters are kept.
    char word[12];
    int word_length = 0;
    // One step past the end feeds a blank so the last word is compared too.
    for (int at = 0; at <= n;) {
        uint32_t cp = ' ';
        // at moves before the compare, so at - len below is the position of the boundary that
        // ended the word.
        const int len = at < n ? next_code_point(part, n, at, &cp) : 1;
        at += len;
        const int c = fold(cp);
        // An invisible character neither ends the word nor adds to it.
        if (c == FOLD_INVISIBLE) {
            continue;
        }
        if (c != FOLD_BOUNDARY) {
            // A longer word keeps counting, so its length matches no field word and equals refuses
            // it on length alone.
            if (word_length < static_cast<int>(sizeof(word))) {
                word[word_length] = static_cast<char>(c);
            }
            ++word_length;
            continue;
        }
        // Example: "Board = RX-1" folds to "board", ended by the blank; it matches {"board",
        // "boards"}, and value_after skips " = " to give "write boards:RX-1".
        for (const field_word& f : FIELD_WORDS) {
            if (word_length > 0 && equals(word, word_length, f.word)) {
                char shown[POLICY_TEXT_SIZE];
                char value[POLICY_VALUE_SIZE];
                shown_part(part, n, shown, sizeof(shown));
                // The value is looked for from the boundary onwards, so a colon or blank right
                // after the word is skipped as a separator.
                value_after(part, n, at - len, f.field, value, sizeof(value));
                return fail(why, why_size,
                            "\"%s\" names the field %s, but not as the board reads it: write "
                            "%s:%s, tab-separated from the other fields (free text must not "
                            "use the word \"%s\")",
                            shown, f.field, f.field, value[0] != '\0' ? value : f.placeholder,
                            f.word);
            }
        }
        word_length = 0;
    }
    return 1;
}

// 1 for a field ("name:value") that nothing reads: neither the board
// (boards, types, sequence) nor minisign (timestamp, file). Its name in
// [*name, *name + *length). Text without a ":" is no field.
int is_unread_field(const char* field, int n, const char** name, int* length) {
    // Only the first colon splits name and value; a part with an empty name (":x") counts as an
    // unread field with an empty name.
    const char* colon = static_cast<const char*>(memchr(field, ':', static_cast<size_t>(n)));
    if (colon == nullptr) {
        return 0;
    }
    *name = field;
    *length = static_cast<int>(colon - field);
    // Only these exact lower-case names are read; "Boards:x" is listed as unread here, though
    // policy_parse_fields refuses it first.
    static const char* const READ[] = {"boards", "types", "sequence", "timestamp", "file"};
    for (const char* known : READ) {
        if (equals(field, *length, known)) {
            return 0;
        }
    }
    return 1;
}

// Links are never followed (no_follow 1). A missing file is POLICY_FILE_ABSENT, kept apart from a
// file that exists but cannot be used, which is POLICY_FILE_BROKEN with the reader's words in why.
int read_bounded(const char* path, char* buf, int size, int* length, char* why, int why_size) {
    int reason = MINISIGN_REASON_NONE;
    if (minisign_read_small_file(path, 1, buf, size, length, &reason)) {
        return POLICY_FILE_READ;
    }
    if (reason == MINISIGN_REASON_MISSING) {
        return POLICY_FILE_ABSENT;
    }
    fail(why, why_size, "%s", minisign_reason_text(reason));
    return POLICY_FILE_BROKEN;
}

// One of the board's files (the board file, the ledger, the retired keys),
// read whole into text (size bytes) and given to its parser: a
// POLICY_FILE_* state.
template <typename Parsed>
int read_policy_file(const char* path, char* text, int size, Parsed* out,
                     int (*parse)(const char*, int, Parsed*, char*, int), char* why, int why_size) {
    // The parser runs only on a file that was read; an absent or broken state is passed on as it
    // is.
    int length = 0;
    const int state = read_bounded(path, text, size, &length, why, why_size);
    if (state != POLICY_FILE_READ) {
        return state;
    }
    return parse(text, length, out, why, why_size) ? POLICY_FILE_READ : POLICY_FILE_BROKEN;
}

} // namespace

// Returns 1 with words in why when the text starts with a UTF-8 or a UTF-16 byte-order mark, else
// 0 and why untouched. UTF-16 is named apart since it is not UTF-8 at all.
int policy_byte_order_mark(const char* text, int length, char* why, int why_size) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(text);
    if (length >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        return !fail(why, why_size,
                     "starts with a byte-order mark: save it as plain text without one");
    }
    if (length >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
        return !fail(why, why_size,
                     "starts with a UTF-16 byte-order mark: it is UTF-16 text; save it as plain "
                     "text (UTF-8) without a byte-order mark");
    }
    return 0;
}

int policy_parse_board_file(const char* text, int length, board_identity* out, char* why,
                            int why_size) {
    // The memset leaves id, type and both require flags empty, which parse_require needs to catch
    // a repeated word.
    memset(out, 0, sizeof(*out));
    if (policy_byte_order_mark(text, length, why, why_size)) {
        return 0;
    }
    int seen_id = 0;
    int seen_type = 0;
    int seen_require = 0;
    int line = 0;
    // Lines end in LF; at may step one past length after the last line, which ends the loop.
    for (int at = 0; at < length;) {
        ++line;
        int end = at;
        while (end < length && text[end] != '\n') {
            if (text[end] == '\0') {
                return fail(why, why_size, "line %d: a NUL byte", line);
            }
            ++end;
        }
        const char* start = text + at;
        int n = end - at;
        at = end + 1;
        trim(&start, &n);
        if (n == 0) {
            continue;
        }
        // The first "=" splits the line, so "id = a=b" gives the value "a=b", which policy_is_name
        // then refuses.
        const char* equal = static_cast<const char*>(memchr(start, '=', static_cast<size_t>(n)));
        if (equal == nullptr) {
            return fail(why, why_size, "line %d: not \"key = value\"", line);
        }
        const char* key = start;
        int key_length = static_cast<int>(equal - start);
        const char* value = equal + 1;
        int value_length = n - key_length - 1;
        trim(&key, &key_length);
        trim(&value, &value_length);
        int* seen;
        if (equals(key, key_length, "id")) {
            seen = &seen_id;
        } else if (equals(key, key_length, "type")) {
            seen = &seen_type;
        } else if (equals(key, key_length, "require")) {
            seen = &seen_require;
        } else {
            return fail(why, why_size, "line %d: unknown key (only id, type and require)", line);
        }
        // A key given twice is refused rather than letting the later line win.
        if (*seen) {
            return fail(why, why_size, "line %d: a key given twice", line);
        }
        *seen = 1;
        // require sets flags, not a name, so it skips the name check and the copy.
        if (seen == &seen_require) {
            if (!parse_require(value, value_length, out)) {
                return fail(why, why_size, "line %d: require takes target, sequence or both", line);
            }
            continue;
        }
        // policy_is_name bounds value_length below POLICY_VALUE_SIZE before the copy into id or
        // type.
        if (!policy_is_name(value, value_length)) {
            return fail(why, why_size, "line %d: bad value (1 to 63 of A-Z a-z 0-9 . _ -)", line);
        }
        // Only id and type reach here, since require continued above and unknown keys returned.
        char* target = seen == &seen_id ? out->id : out->type;
        memcpy(target, value, static_cast<size_t>(value_length));
        target[value_length] = '\0';
    }
    return 1;
}

// No sign, no blanks, no leading zero; this refuses "0" and "007", so every accepted value is at
// least 1.
int policy_parse_sequence(const char* text, int length, uint64_t* out) {
    if (length < 1 || length > 19 || text[0] == '0') {
        return 0;
    }
    uint64_t value = 0;
    for (int i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return 0;
        }
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    // 19 digits never wrap 64 bits; the top half is not a signed number.
    if (value > 0x7FFFFFFFFFFFFFFFull) {
        return 0;
    }
    *out = value;
    return 1;
}

// boards and types are left pointing into comment, not copied, so comment must outlive out.
int policy_parse_fields(const char* comment, int length, comment_fields* out, char* why,
                        int why_size) {
    memset(out, 0, sizeof(*out));
    const char* field;
    int n;
    for (int at = 0; next_field(comment, length, &at, &field, &n);) {
        // Every part is a field the board reads, spelt exactly so, or text
        // that names none: minisign's own fields, free text. A field meant
        // but spelt otherwise would leave the package for every board, any
        // number of times.
        const char* colon = static_cast<const char*>(memchr(field, ':', static_cast<size_t>(n)));
        // A part without a colon has its whole length as its name, which no field name equals only
        // if it is text.
        const int name_length = colon != nullptr ? static_cast<int>(colon - field) : n;
        if (colon == nullptr ||
            !(equals(field, name_length, "boards") || equals(field, name_length, "types") ||
              equals(field, name_length, "sequence"))) {
            // A part that is not an exact field is either a plain minisign "file:" name or free
            // text that must name no field; the first field word found refuses the whole comment.
            if (!is_plain_file_field(field, n) && !check_free_text(field, n, why, why_size)) {
                return 0;
            }
            continue;
        }
        const char* value = colon + 1;
        const int value_length = n - name_length - 1;
        if (equals(field, name_length, "boards") || equals(field, name_length, "types")) {
            // Only "boards" and "types" reach here, and of those only "boards" starts with 'b'.
            const int boards = field[0] == 'b';
            const char** list = boards ? &out->boards : &out->types;
            if (*list != nullptr) {
                return fail(why, why_size, "the field %s is given twice",
                            boards ? "boards" : "types");
            }
            if (!is_name_list(value, value_length)) {
                return fail(why, why_size,
                            "the field %s is not a list of names (1 to 63 of A-Z a-z 0-9 . _ -, "
                            "separated by \",\"; the fields separated by tabs)",
                            boards ? "boards" : "types");
            }
            *list = value;
            (boards ? out->boards_length : out->types_length) = value_length;
        } else if (equals(field, name_length, "sequence")) {
            // Checked before the value, so a second sequence is refused even when both parse.
            if (out->has_sequence) {
                return fail(why, why_size, "the field sequence is given twice");
            }
            if (!policy_parse_sequence(value, value_length, &out->sequence)) {
                return fail(why, why_size,
                            "the field sequence is not a number from 1 to 9223372036854775807 (the "
                            "fields separated by tabs)");
            }
            out->has_sequence = 1;
        }
    }
    return 1;
}

namespace {

// The line of text that begins at *at: its start and length (without the
// line end), and *at moved past the line end; 0 when the text ends before
// one.
int take_line(const char* text, int length, int* at, const char** start, int* n) {
    // Every line must end in LF; a last line without one returns 0, which the parsers report as
    // "no line end".
    const char* end =
        static_cast<const char*>(memchr(text + *at, '\n', static_cast<size_t>(length - *at)));
    if (end == nullptr) {
        return 0;
    }
    *start = text + *at;
    *n = static_cast<int>(end - *start);
    *at += *n + 1;
    return 1;
}

} // namespace

// The text is "<16 upper-case hex digits> <sequence>" per line, nothing else: no blank lines, no
// comments, no CR.
int policy_parse_ledger(const char* text, int length, sequence_ledger* out, char* why,
                        int why_size) {
    out->count = 0;
    int line = 0;
    for (int at = 0; at < length;) {
        ++line;
        const char* start = nullptr;
        int n = 0;
        if (!take_line(text, length, &at, &start, &n)) {
            return fail(why, why_size, "line %d: no line end", line);
        }
        uint8_t key_id[MINISIGN_KEY_ID_SIZE];
        uint64_t sequence = 0;
        // n >= 18 leaves room for the 16 digits, the blank and at least one digit;
        // policy_parse_sequence then takes the rest of the line, so trailing text fails.
        if (n < 18 || start[16] != ' ' || !parse_key_id(start, key_id) ||
            !policy_parse_sequence(start + 17, n - 17, &sequence)) {
            return fail(why, why_size, "line %d: not \"<key id> <sequence>\"", line);
        }
        // A repeated key id is checked before the count, so a duplicate is named as such even in a
        // full ledger.
        if (policy_ledger_find(out, key_id) >= 0) {
            return fail(why, why_size, "line %d: a key id given twice", line);
        }
        if (out->count >= POLICY_LEDGER_LINES) {
            return fail(why, why_size, "more than %d lines", POLICY_LEDGER_LINES);
        }
        memcpy(out->lines[out->count].key_id, key_id, MINISIGN_KEY_ID_SIZE);
        out->lines[out->count].sequence = sequence;
        ++out->count;
    }
    return 1;
}

// Lines are key ids, optionally followed by a blank and a note; blank lines and lines starting
// with '#' are skipped.
int policy_parse_retired(const char* text, int length, retired_keys* out, char* why, int why_size) {
    out->count = 0;
    int line = 0;
    for (int at = 0; at < length;) {
        ++line;
        const char* start = nullptr;
        int n = 0;
        if (!take_line(text, length, &at, &start, &n)) {
            return fail(why, why_size, "line %d: no line end", line);
        }
        // The length bound holds for comments and blank lines too, since it is checked before they
        // are skipped.
        if (n > POLICY_RETIRED_LINE_MAX) {
            return fail(why, why_size, "line %d: longer than %d characters", line,
                        POLICY_RETIRED_LINE_MAX);
        }
        if (n == 0 || start[0] == '#') {
            continue;
        }
        uint8_t key_id[MINISIGN_KEY_ID_SIZE];
        // Exactly 16 digits, or 16 digits then a blank; "0123456789ABCDEF1" fails on the
        // seventeenth character.
        if (n < 16 || (n > 16 && start[16] != ' ') || !parse_key_id(start, key_id)) {
            return fail(why, why_size,
                        "line %d: not a key id of 16 upper-case hex digits (as the log prints "
                        "it), alone or followed by a blank and a note",
                        line);
        }
        // A key id listed twice is kept once and does not count against POLICY_RETIRED_KEYS.
        if (policy_key_retired(out, key_id)) {
            continue;
        }
        if (out->count >= POLICY_RETIRED_KEYS) {
            return fail(why, why_size, "more than %d key ids", POLICY_RETIRED_KEYS);
        }
        memcpy(out->key_ids[out->count++], key_id, MINISIGN_KEY_ID_SIZE);
    }
    return 1;
}

// A linear scan; an empty list retires nothing.
int policy_key_retired(const retired_keys* retired, const uint8_t key_id[MINISIGN_KEY_ID_SIZE]) {
    for (int i = 0; i < retired->count; ++i) {
        if (memcmp(retired->key_ids[i], key_id, MINISIGN_KEY_ID_SIZE) == 0) {
            return 1;
        }
    }
    return 0;
}

// Compacts the ring in place, keeping the order of the keys that stay, and returns the number
// dropped. on_dropped, when given, gets each dropped key id as minisign prints it.
int policy_drop_retired(minisign_keyring* ring, const retired_keys* retired,
                        void (*on_dropped)(const char* key_id, void* context), void* context) {
    int kept = 0;
    for (int i = 0; i < ring->count; ++i) {
        if (!policy_key_retired(retired, ring->keys[i].key_id)) {
            // kept never passes i, so a key is only copied over a slot already read.
            ring->keys[kept++] = ring->keys[i];
            continue;
        }
        if (on_dropped != nullptr) {
            char id[MINISIGN_KEY_ID_TEXT_SIZE];
            minisign_key_id_text(ring->keys[i].key_id, id);
            on_dropped(id, context);
        }
    }
    const int dropped = ring->count - kept;
    ring->count = kept;
    return dropped;
}

// Writes one "<key id> <sequence>" line per entry in ledger order, the form policy_parse_ledger
// reads, as long as each sequence is one policy_parse_sequence accepts. Returns the length, or -1
// when size is under 1 or a line does not fit.
int policy_format_ledger(const sequence_ledger* ledger, char* out, int size) {
    int used = 0;
    if (size < 1) {
        return -1;
    }
    out[0] = '\0';
    for (int i = 0; i < ledger->count; ++i) {
        char id[MINISIGN_KEY_ID_TEXT_SIZE];
        minisign_key_id_text(ledger->lines[i].key_id, id);
        const int n = snprintf(out + used, static_cast<size_t>(size - used), "%s %llu\n", id,
                               static_cast<unsigned long long>(ledger->lines[i].sequence));
        // snprintf returning n >= the room left means the line was cut; the whole ledger is then
        // refused rather than written short.
        if (n < 0 || n >= size - used) {
            return -1;
        }
        used += n;
    }
    return used;
}

// The index of the key id's line, or -1; key ids are unique, since the parser refuses duplicates
// and policy_ledger_set updates in place.
int policy_ledger_find(const sequence_ledger* ledger, const uint8_t key_id[MINISIGN_KEY_ID_SIZE]) {
    for (int i = 0; i < ledger->count; ++i) {
        if (memcmp(ledger->lines[i].key_id, key_id, MINISIGN_KEY_ID_SIZE) == 0) {
            return i;
        }
    }
    return -1;
}

// Updates the key id's line or appends one; returns 0 only when the key id is new and the ledger
// holds POLICY_LEDGER_LINES lines. It sets the sequence given, higher or not.
int policy_ledger_set(sequence_ledger* ledger, const uint8_t key_id[MINISIGN_KEY_ID_SIZE],
                      uint64_t sequence) {
    int at = policy_ledger_find(ledger, key_id);
    if (at < 0) {
        if (ledger->count >= POLICY_LEDGER_LINES) {
            return 0;
        }
        at = ledger->count++;
        memcpy(ledger->lines[at].key_id, key_id, MINISIGN_KEY_ID_SIZE);
    }
    ledger->lines[at].sequence = sequence;
    return 1;
}

namespace {

// The names shown in refusal reasons; policy_name_files replaces them, and only the reason texts
// of this file read them.
char g_board_file_name[1024] = POLICY_BOARD_FILE;
char g_ledger_name[1024] = POLICY_LEDGER_FOLDER POLICY_LEDGER_NAME;

} // namespace

// A null name restores the default; a longer name is cut at 1023 bytes.
void policy_name_files(const char* board_file, const char* ledger) {
    snprintf(g_board_file_name, sizeof(g_board_file_name), "%s",
             board_file != nullptr ? board_file : POLICY_BOARD_FILE);
    snprintf(g_ledger_name, sizeof(g_ledger_name), "%s",
             ledger != nullptr ? ledger : POLICY_LEDGER_FOLDER POLICY_LEDGER_NAME);
}

namespace {

// policy_decide on the fields the board reads.
void decide_on_fields(const char* comment, int comment_length,
                      const uint8_t key_id[MINISIGN_KEY_ID_SIZE], int board_state,
                      const board_identity* board, const char* board_why, int ledger_state,
                      const sequence_ledger* ledger, const char* ledger_why, policy_decision* out) {
    // Every field of out is reset first, so a decision never carries text from an earlier one.
    out->taken = 1;
    out->reason[0] = '\0';
    out->summary[0] = '\0';
    out->sequenced = 0;
    out->sequence = 0;
    // A board file that exists but is broken refuses every package, whatever the comment says.
    if (board_state == POLICY_FILE_BROKEN) {
        refuse(out, "board file %s: %s", g_board_file_name, board_why != nullptr ? board_why : "");
        return;
    }
    // An absent board file, or none given, acts as a board with no id, no type and no
    // requirements.
    static const board_identity none = {};
    if (board_state != POLICY_FILE_READ || board == nullptr) {
        board = &none;
    }
    comment_fields fields;
    char why[POLICY_TEXT_SIZE];
    if (!policy_parse_fields(comment, comment_length, &fields, why, sizeof(why))) {
        refuse(out, "malformed trusted comment: %s", why);
        return;
    }
    // require = target is met by either field; a package naming neither is refused.
    if (board->require_target && fields.boards == nullptr && fields.types == nullptr) {
        refuse(out, "no boards or types named; this board requires a target");
        return;
    }
    if (board->require_sequence && !fields.has_sequence) {
        refuse(out, "no sequence; this board requires one");
        return;
    }
    // Both fields must match when both are given; boards is checked first, so its refusal is the
    // one reported.
    if ((fields.boards != nullptr && !match_target("boards", fields.boards, fields.boards_length,
                                                   board->id, "is", "id", out)) ||
        (fields.types != nullptr && !match_target("types", fields.types, fields.types_length,
                                                  board->type, "is of type", "type", out))) {
        return;
    }
    // A package without a sequence is decided here, ledger or not.
    if (!fields.has_sequence) {
        return;
    }
    out->sequenced = 1;
    out->sequence = fields.sequence;
    const unsigned long long sequence = static_cast<unsigned long long>(fields.sequence);
    char id[MINISIGN_KEY_ID_TEXT_SIZE];
    minisign_key_id_text(key_id, id);
    // A broken or missing ledger refuses only packages that carry a sequence; unsequenced ones
    // were taken above.
    if (ledger_state == POLICY_FILE_BROKEN || ledger == nullptr) {
        refuse(out, "sequence %llu of key id %s: the ledger %s cannot be used: %s", sequence, id,
               g_ledger_name, ledger_why != nullptr ? ledger_why : "not read");
        return;
    }
    // With no ledger given, the sequence is noted but not checked.
    if (ledger_state == POLICY_FILE_NOT_GIVEN) {
        append(out->summary, sizeof(out->summary), "%ssequence %llu: not checked against a ledger",
               out->summary[0] != '\0' ? "; " : "", sequence);
        return;
    }
    const int at = policy_ledger_find(ledger, key_id);
    // Equal counts as taken already: with 5 recorded, sequence 5 is refused and 6 is taken.
    if (at >= 0 && ledger->lines[at].sequence >= fields.sequence) {
        refuse(out, "sequence %llu of key id %s; this board has taken in %llu", sequence, id,
               static_cast<unsigned long long>(ledger->lines[at].sequence));
        return;
    }
    // A new key id needs a free line to be recorded, so a full ledger refuses it. The ledger is
    // not changed here; out->sequenced and out->sequence carry what to record.
    if (at < 0 && ledger->count >= POLICY_LEDGER_LINES) {
        refuse(out, "sequence %llu of key id %s: the ledger is full (%d key ids)", sequence, id,
               POLICY_LEDGER_LINES);
        return;
    }
    if (at >= 0) {
        append(out->summary, sizeof(out->summary), "%ssequence %llu: above %llu taken in before",
               out->summary[0] != '\0' ? "; " : "", sequence,
               static_cast<unsigned long long>(ledger->lines[at].sequence));
    } else {
        append(out->summary, sizeof(out->summary),
               "%ssequence %llu: the first of its key id on this board",
               out->summary[0] != '\0' ? "; " : "", sequence);
    }
}

} // namespace

// Lists the names of fields nothing reads, each cut to 64 bytes and escaped, separated by ", ".
// Returns their count even when out was too small to hold them all.
int policy_unread_fields(const char* comment, int length, char* out, int size) {
    if (size > 0) {
        out[0] = '\0';
    }
    int count = 0;
    const char* field;
    int n;
    for (int at = 0; next_field(comment, length, &at, &field, &n);) {
        const char* name;
        int name_length;
        if (!is_unread_field(field, n, &name, &name_length)) {
            continue;
        }
        char raw[POLICY_TEXT_SIZE];
        char shown[4 * POLICY_TEXT_SIZE];
        snprintf(raw, sizeof(raw), "%.*s", name_length < 64 ? name_length : 64, name);
        escape_text(raw, shown, sizeof(shown));
        append(out, size, "%s%s", count > 0 ? ", " : "", shown);
        ++count;
    }
    return count;
}

// The unread fields are added to the summary only when the package was taken; a refusal keeps its
// reason alone.
void policy_decide(const char* comment, int comment_length,
                   const uint8_t key_id[MINISIGN_KEY_ID_SIZE], int board_state,
                   const board_identity* board, const char* board_why, int ledger_state,
                   const sequence_ledger* ledger, const char* ledger_why, policy_decision* out) {
    decide_on_fields(comment, comment_length, key_id, board_state, board, board_why, ledger_state,
                     ledger, ledger_why, out);
    // A package taken in tells which of its fields nothing read.
    char unread[POLICY_TEXT_SIZE];
    if (out->taken && policy_unread_fields(comment, comment_length, unread, sizeof(unread)) > 0) {
        append(out->summary, sizeof(out->summary), "%sfields not read by the board: %s",
               out->summary[0] != '\0' ? "; " : "", unread);
    }
}

namespace {

// Seconds since 1970 as a UTC date and time; 0 for what is no number of
// seconds before the year 10000.
int timestamp_text(const char* value, int length, char* out, int size) {
    uint64_t seconds = 0;
    struct tm utc;
    // policy_parse_sequence refuses 0 and leading zeros; 253402300800 is the first second of the
    // year 10000, where the four-digit %Y format would stop.
    if (!policy_parse_sequence(value, length, &seconds) || seconds >= 253402300800ull) {
        return 0;
    }
    const time_t t = static_cast<time_t>(seconds);
    return gmtime_r(&t, &utc) != nullptr &&
           strftime(out, static_cast<size_t>(size), "%Y-%m-%d %H:%M:%S UTC", &utc) > 0;
}

} // namespace

// Only the first timestamp field is read; if it is not a valid time the result is 0 even when a
// later one is.
int policy_comment_timestamp(const char* comment, int length, char* out, int size) {
    const char* field;
    int n;
    for (int at = 0; next_field(comment, length, &at, &field, &n);) {
        // n > 10 skips an empty "timestamp:".
        if (n > 10 && memcmp(field, "timestamp:", 10) == 0) {
            return timestamp_text(field + 10, n - 10, out, size);
        }
    }
    return 0;
}

// Each field is cut to 300 bytes, its first colon shown as a blank ("file:x.f" becomes "file
// x.f"), escaped and joined with ", ". The "hashed" field and empty fields are left out.
void policy_comment_text(const char* comment, int length, char* out, int size) {
    if (size < 1) {
        return;
    }
    out[0] = '\0';
    const char* field;
    int n;
    for (int at = 0; next_field(comment, length, &at, &field, &n);) {
        if (equals(field, n, "hashed") || n == 0) {
            continue;
        }
        char raw[POLICY_TEXT_SIZE];
        snprintf(raw, sizeof(raw), "%.*s", n < 300 ? n : 300, field);
        char* colon = strchr(raw, ':');
        char date[POLICY_VALUE_SIZE];
        // A timestamp that converts is shown as a date; otherwise it is shown as raw text like any
        // field.
        if (colon != nullptr && colon - raw == 9 && memcmp(raw, "timestamp", 9) == 0 &&
            timestamp_text(colon + 1, static_cast<int>(strlen(colon + 1)), date, sizeof(date))) {
            snprintf(raw, sizeof(raw), "timestamp %s", date);
            colon = nullptr;
        }
        if (colon != nullptr) {
            *colon = ' ';
        }
        char shown[4 * POLICY_TEXT_SIZE];
        escape_text(raw, shown, sizeof(shown));
        append(out, size, "%s%s", out[0] != '\0' ? ", " : "", shown);
    }
}

// The text buffer is on the stack, sized by POLICY_BOARD_FILE_MAX; out is cleared first so a
// failed read leaves an empty identity.
int policy_read_board_file(const char* path, board_identity* out, char* why, int why_size) {
    memset(out, 0, sizeof(*out));
    char text[POLICY_BOARD_FILE_MAX];
    return read_policy_file(path, text, sizeof(text), out, policy_parse_board_file, why, why_size);
}

int policy_read_ledger(const char* path, sequence_ledger* out, char* why, int why_size) {
    out->count = 0;
    // The buffer is static, so every call of this function shares it.
    static char text[POLICY_LEDGER_FILE_MAX];
    return read_policy_file(path, text, sizeof(text), out, policy_parse_ledger, why, why_size);
}

// The retired list also reads through a shared static buffer; out->count starts at 0 so a failed
// read leaves nothing retired.
int policy_read_retired(const char* path, retired_keys* out, char* why, int why_size) {
    out->count = 0;
    static char text[POLICY_RETIRED_FILE_MAX];
    return read_policy_file(path, text, sizeof(text), out, policy_parse_retired, why, why_size);
}

// folder is joined to name with no separator, so it carries its own trailing slash; the temporary
// is the same path with ".tmp" added.
int policy_write_ledger(const char* folder, const char* name, const sequence_ledger* ledger,
                        char* why, int why_size) {
    static char text[POLICY_LEDGER_FILE_MAX];
    // The text is formed before any file is touched, so a ledger that does not fit writes nothing.
    const int length = policy_format_ledger(ledger, text, sizeof(text));
    char path[256];
    char temp[256];
    if (length < 0 ||
        snprintf(path, sizeof(path), "%s%s", folder, name) >= static_cast<int>(sizeof(path)) ||
        snprintf(temp, sizeof(temp), "%s%s.tmp", folder, name) >= static_cast<int>(sizeof(temp))) {
        return fail(why, why_size, "name or text too long");
    }
    // A temporary left by a power cut is removed, never opened through.
    switch (replace_durably_with(path, temp, folder, 0600, text, static_cast<size_t>(length))) {
    // Each failing step names the file it concerns, with errno as it stands after the call.
    case DURABLE_DONE:
        return 1;
    case DURABLE_REMOVE:
        return fail(why, why_size, "cannot remove %s: %s", temp, strerror(errno));
    case DURABLE_CREATE:
        return fail(why, why_size, "cannot create %s: %s", temp, strerror(errno));
    case DURABLE_WRITE:
        return fail(why, why_size, "cannot write %s: %s", temp, strerror(errno));
    case DURABLE_SYNC:
        return fail(why, why_size, "cannot sync %s: %s", temp, strerror(errno));
    case DURABLE_RENAME:
        return fail(why, why_size, "cannot rename %s: %s", temp, strerror(errno));
    // Any other outcome is reported as a failed sync of the final path.
    default:
        return fail(why, why_size, "cannot sync %s%s: %s", folder, name, strerror(errno));
    }
}
