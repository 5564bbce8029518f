/*
 * Parses and writes the text of a usb_tools receipt. A receipt_reader walks the lines in order and
 * moves from head to rows to log as row lines and the log title appear. receipt_read_line sorts
 * each line into a receipt_line whose pieces point into the caller's text, so that text must
 * outlive them. receipt_head_take gathers head lines into a receipt_head, and receipt_read_head
 * runs the whole loop over a buffer through receipt_next_line. The *_value functions format head
 * values from the board file and ledger, and the *_text functions turn those values back into file
 * text.
 */
#include "receipt_format.h"

#include <stdio.h>
#include <string.h>

#include "minisign.h"

namespace {

// The reader's part only moves forward: head to rows when a row is read, head or rows to log at
// the log title, and nothing leads back.
enum { PART_HEAD, PART_ROWS, PART_LOG };

// 1 only for an exact match of the whole piece. The piece need not be NUL-terminated, since only
// length bytes are compared.
int is(const char* line, int length, const char* text) {
    const int n = static_cast<int>(strlen(text));
    return length == n && memcmp(line, text, static_cast<size_t>(n)) == 0;
}

// Like is, but the piece may run on past the prefix. A piece shorter than the prefix never
// matches.
int starts_with(const char* line, int length, const char* prefix) {
    const int n = static_cast<int>(strlen(prefix));
    return length >= n && memcmp(line, prefix, static_cast<size_t>(n)) == 0;
}

receipt_text piece(const char* start, int length) {
    receipt_text t = {start, length};
    return t;
}

// "row N: <CODE> NAME: OUTCOME", where the outcome holds no colon and the
// name may hold any.
int read_row(const char* line, int length, receipt_line* out) {
    // Number, name and outcome are filled only on a match. On 0, out may already hold a code, and
    // the caller goes on to treat the line as something else.
    if (!starts_with(line, length, "row ")) {
        return 0;
    }
    int at = 4;
    int number = 0;
    const int digits_from = at;
    // At most nine digits are taken, so number stays below 10^9 and cannot overflow an int. A
    // tenth digit is then met by the ": <" test, and the line is no row.
    while (at < length && line[at] >= '0' && line[at] <= '9' && at - digits_from < 9) {
        number = number * 10 + (line[at] - '0');
        ++at;
    }
    if (at == digits_from || !starts_with(line + at, length - at, ": <")) {
        return 0;
    }
    at += 3;
    // The code runs to the first '>', so it can hold none itself and may be empty ("<>").
    const char* close =
        static_cast<const char*>(memchr(line + at, '>', static_cast<size_t>(length - at)));
    if (close == nullptr) {
        return 0;
    }
    out->code = piece(line + at, static_cast<int>(close - (line + at)));
    at = static_cast<int>(close - line) + 1;
    if (!starts_with(line + at, length - at, " ")) {
        return 0;
    }
    ++at;
    // The name and the outcome are split at the last colon on the line, which must be followed by
    // a space. For "row 2: <0002> a: b: exit status 3" the name is "a: b" and the outcome is "exit
    // status 3". If the last colon has no space after it, the line is refused rather than split at
    // an earlier one.
    int colon = length - 1;
    while (colon >= at && line[colon] != ':') {
        --colon;
    }
    if (colon < at || colon + 1 >= length || line[colon + 1] != ' ') {
        return 0;
    }
    out->number = number;
    out->name = piece(line + at, colon - at);
    out->outcome = piece(line + colon + 2, length - colon - 2);
    return 1;
}

} // namespace

void receipt_reader_start(receipt_reader* reader) {
    reader->part = PART_HEAD;
}

void receipt_read_line(receipt_reader* reader, const char* line, int length, receipt_line* out) {
    // Every piece starts null and level starts as '\0', so a field that the line's kind does not
    // fill reads as absent.
    memset(out, 0, sizeof(*out));
    out->kind = RECEIPT_LINE_BLANK;
    // The order of the tests matters. The title is known only in the head. The log title and row
    // lines are tried before the empty-line and part tests, so a row line met in the head switches
    // the part to rows.
    if (reader->part == PART_HEAD && is(line, length, RECEIPT_TITLE)) {
        out->kind = RECEIPT_LINE_TITLE;
        return;
    }
    if (reader->part != PART_LOG && is(line, length, RECEIPT_LOG_TITLE)) {
        reader->part = PART_LOG;
        out->kind = RECEIPT_LINE_LOG_TITLE;
        return;
    }
    // Once the reader is in the log, a line shaped like a row or like the log title is kept as a
    // log line.
    if (reader->part != PART_LOG && read_row(line, length, out)) {
        reader->part = PART_ROWS;
        out->kind = RECEIPT_LINE_ROW;
        return;
    }
    // An empty line is blank in every part, even between a row's output lines.
    if (length == 0) {
        return;
    }
    if (reader->part == PART_ROWS) {
        // A script's output stands below its row, each line led by "    | ".
        // The prefix's last space may have been lost by an editor.
        out->kind = RECEIPT_LINE_OUTPUT;
        // prefix is 5, the prefix less its last space. "    | report" yields "report", and "    |"
        // alone yields an empty value. Any other line, such as "    |x", is taken whole as output.
        int prefix = static_cast<int>(strlen(RECEIPT_OUTPUT_PREFIX)) - 1;
        if (!starts_with(line, length, RECEIPT_OUTPUT_PREFIX) &&
            !(length == prefix && starts_with(line, length, "    |"))) {
            out->value = piece(line, length);
            return;
        }
        // Here only the full prefix is longer than 5, so this steps past its last space.
        if (prefix < length) {
            ++prefix;
        }
        out->value = piece(line + prefix, length - prefix);
        return;
    }
    if (reader->part == PART_HEAD) {
        // The split is at the first ": " from index 1 on, so the key is never empty and the value
        // may hold further ": ". A head line with none is left blank.
        for (int i = 1; i + 1 < length; ++i) {
            if (line[i] == ':' && line[i + 1] == ' ') {
                out->kind = RECEIPT_LINE_HEAD;
                out->key = piece(line, i);
                out->value = piece(line + i + 2, length - i - 2);
                return;
            }
        }
        return;
    }
    out->kind = RECEIPT_LINE_LOG;
    out->value = piece(line, length);
    // The level letter of a log line: "[E]", "[W]", "[I]" or "[D]".
    for (int i = 0; i + 2 < length; ++i) {
        // strchr also finds the string's terminating NUL, so '\0' would pass the first test and
        // the second keeps it out. Only the first bracketed letter on the line counts.
        if (line[i] == '[' && line[i + 2] == ']' && strchr("EWID", line[i + 1]) != nullptr &&
            line[i + 1] != '\0') {
            out->level = line[i + 1];
            break;
        }
    }
}

// These are exact matches of the whole outcome: "exit status 0 " with a trailing space, or "Done",
// is not good.
int receipt_outcome_good(const receipt_text* outcome) {
    return is(outcome->start, outcome->length, "exit status 0") ||
           is(outcome->start, outcome->length, "done");
}

namespace {

// A missing line (null start) is never a board id.
int is_board_id(const receipt_text* t) {
    return t->start != nullptr && policy_is_name(t->start, t->length);
}

// A key id as minisign prints it: 16 hex digits, upper case.
int is_key_id(const char* text, int length) {
    // The text size counts the NUL, so length must be one less. Lower-case hex digits are refused.
    if (length != MINISIGN_KEY_ID_TEXT_SIZE - 1) {
        return 0;
    }
    for (int i = 0; i < length; ++i) {
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'F'))) {
            return 0;
        }
    }
    return 1;
}

// Copies [start, start + length) into out; 0 when it does not fit.
int copy_piece(const char* start, int length, char* out, int size) {
    // length must leave a byte for the NUL, so a size of 17 holds at most 16 bytes. A zero length
    // gives an empty string.
    if (length < 0 || length >= size) {
        return 0;
    }
    memcpy(out, start, static_cast<size_t>(length));
    out[length] = '\0';
    return 1;
}

} // namespace

// The state is tested first, so board is read only when the file was read. A null why is printed
// as nothing.
void receipt_board_value(int board_state, const board_identity* board, const char* why, char* out,
                         int size) {
    const size_t n = static_cast<size_t>(size);
    if (board_state == POLICY_FILE_BROKEN) {
        snprintf(out, n, RECEIPT_BOARD_UNKNOWN "%s", why != nullptr ? why : "");
    } else if (board_state != POLICY_FILE_READ) {
        snprintf(out, n, "%s", RECEIPT_NO_BOARD_FILE);
    } else if (board->id[0] == '\0') {
        snprintf(out, n, "%s", RECEIPT_NO_ID);
    } else {
        snprintf(out, n, "%s", board->id);
    }
}

void receipt_board_file_value(int board_state, const board_identity* board, const char* why,
                              char* out, int size) {
    const size_t n = static_cast<size_t>(size);
    if (board_state == POLICY_FILE_BROKEN) {
        snprintf(out, n, RECEIPT_CANNOT_BE_USED "%s", why != nullptr ? why : "");
        return;
    }
    if (board_state != POLICY_FILE_READ) {
        snprintf(out, n, "%s", RECEIPT_NONE);
        return;
    }
    // Both flags give "target, sequence", and neither flag leaves the require piece out.
    const char* require = board->require_target && board->require_sequence ? "target, sequence"
                          : board->require_target                          ? "target"
                          : board->require_sequence                        ? "sequence"
                                                                           : nullptr;
    const char* pieces[][2] = {
        {"id", board->id[0] != '\0' ? board->id : nullptr},
        {"type", board->type[0] != '\0' ? board->type : nullptr},
        {"require", require},
    };
    out[0] = '\0';
    size_t used = 0;
    // Pieces with no value are left out, and "; " goes only between written pieces. snprintf
    // returns the length it wanted, so once a piece is cut, used reaches n and no later piece is
    // written.
    for (const auto& p : pieces) {
        if (p[1] != nullptr && used < n) {
            used += static_cast<size_t>(
                snprintf(out + used, n - used, "%s%s = %s", used > 0 ? "; " : "", p[0], p[1]));
        }
    }
    // Nothing written means a read file with no id, no type and no require, which is shown as
    // "empty".
    if (used == 0) {
        snprintf(out, n, "%s", RECEIPT_EMPTY);
    }
}

void receipt_ledger_value(int ledger_state, const sequence_ledger* ledger,
                          const uint8_t key_id[MINISIGN_KEY_ID_SIZE], const char* why, char* out,
                          int size) {
    const size_t n = static_cast<size_t>(size);
    char id[MINISIGN_KEY_ID_TEXT_SIZE];
    // The id text is made in every state, though only the two read-state lines print it.
    minisign_key_id_text(key_id, id);
    if (ledger_state == POLICY_FILE_BROKEN) {
        snprintf(out, n, RECEIPT_CANNOT_BE_USED "%s", why != nullptr ? why : "");
        return;
    }
    // policy_ledger_find is called only for a read ledger. A negative index means the ledger has
    // no line for this key id.
    const int at = ledger_state == POLICY_FILE_READ ? policy_ledger_find(ledger, key_id) : -1;
    if (ledger_state != POLICY_FILE_READ) {
        snprintf(out, n, "%s", RECEIPT_NONE);
    } else if (at < 0) {
        snprintf(out, n, RECEIPT_NO_LINE_FOR "%s", id);
    } else {
        // The sequence is printed as an unsigned decimal after a single space, the form that
        // receipt_ledger_text splits after the id's 16 characters.
        snprintf(out, n, "%s %llu", id,
                 static_cast<unsigned long long>(ledger->lines[at].sequence));
    }
}

int receipt_board_file_text(const receipt_text* value, char* out, int size) {
    const char* v = value->start;
    const int length = value->length;
    // A null start means the head had no such line.
    if (v == nullptr) {
        return -1;
    }
    const int cannot = static_cast<int>(strlen(RECEIPT_CANNOT_BE_USED));
    // The fixed values are tried before the split, so "none", "empty" and a reason never reach the
    // line split below. A reason longer than out fails with -1.
    if (is(v, length, RECEIPT_NONE)) {
        return copy_piece(v, 0, out, size) ? POLICY_FILE_ABSENT : -1;
    }
    if (starts_with(v, length, RECEIPT_CANNOT_BE_USED)) {
        return copy_piece(v + cannot, length - cannot, out, size) ? POLICY_FILE_BROKEN : -1;
    }
    if (is(v, length, RECEIPT_EMPTY)) {
        return copy_piece(v, 0, out, size) ? POLICY_FILE_READ : -1;
    }
    // "key = value; key = value": a line each. No value of a board file
    // holds "; ".
    int used = 0;
    for (int at = 0; at < length;) {
        int end = at;
        // A ';' not followed by a space stays inside the value. "id = RX-00042; type =
        // recorder-v2" becomes "id = RX-00042\ntype = recorder-v2\n".
        while (end < length && !(v[end] == ';' && end + 1 < length && v[end + 1] == ' ')) {
            ++end;
        }
        // Room is kept for the piece, its LF and one more byte, so after each line used stays
        // below size and the NUL after the loop fits. The check after the loop catches only a loop
        // that never ran with a size of 0 or less.
        if (used + (end - at) + 2 > size) {
            return -1;
        }
        memcpy(out + used, v + at, static_cast<size_t>(end - at));
        used += end - at;
        out[used++] = '\n';
        // This steps over the "; ". At the end of the value, the loop stops.
        at = end < length ? end + 2 : end;
    }
    if (used >= size) {
        return -1;
    }
    out[used] = '\0';
    return POLICY_FILE_READ;
}

int receipt_ledger_text(const receipt_text* value, char* out, int size,
                        char key_id[MINISIGN_KEY_ID_TEXT_SIZE]) {
    const char* v = value->start;
    const int length = value->length;
    if (v == nullptr) {
        return -1;
    }
    const int cannot = static_cast<int>(strlen(RECEIPT_CANNOT_BE_USED));
    const int no_line = static_cast<int>(strlen(RECEIPT_NO_LINE_FOR));
    // key_id is cleared before any return, so it reads "" on every path that names none.
    key_id[0] = '\0';
    if (is(v, length, RECEIPT_NONE)) {
        return copy_piece(v, 0, out, size) ? POLICY_FILE_ABSENT : -1;
    }
    if (starts_with(v, length, RECEIPT_CANNOT_BE_USED)) {
        return copy_piece(v + cannot, length - cannot, out, size) ? POLICY_FILE_BROKEN : -1;
    }
    const int id_length = MINISIGN_KEY_ID_TEXT_SIZE - 1;
    if (starts_with(v, length, RECEIPT_NO_LINE_FOR)) {
        // Exactly 16 upper-case hex digits must follow the prefix. Anything else, trailing text
        // included, gives -1.
        if (!is_key_id(v + no_line, length - no_line)) {
            return -1;
        }
        // id_length bytes go into a buffer of MINISIGN_KEY_ID_TEXT_SIZE, so the copy always fits
        // and its result is not checked.
        copy_piece(v + no_line, id_length, key_id, MINISIGN_KEY_ID_TEXT_SIZE);
        return copy_piece(v, 0, out, size) ? POLICY_FILE_READ : -1;
    }
    // "<KEY ID> <SEQUENCE>", the ledger's own line: its parser judges the
    // rest.
    if (length > id_length && v[id_length] == ' ' && is_key_id(v, id_length)) {
        copy_piece(v, id_length, key_id, MINISIGN_KEY_ID_TEXT_SIZE);
    }
    // Room for the value, an LF and the NUL.
    if (length + 2 > size) {
        return -1;
    }
    memcpy(out, v, static_cast<size_t>(length));
    out[length] = '\n';
    out[length + 1] = '\0';
    return POLICY_FILE_READ;
}

void receipt_head_start(receipt_head* head) {
    memset(head, 0, sizeof(*head));
}

// Lines of other kinds are passed over, and so are head keys without a slot, such as "daemon
// running for".
void receipt_head_take(receipt_head* head, const receipt_line* line) {
    if (line->kind != RECEIPT_LINE_HEAD) {
        return;
    }
    const struct {
        const char* key;
        receipt_text* value;
    } slots[] = {
        {RECEIPT_BOARD_KEY, &head->board},
        {RECEIPT_BOARD_FILE_KEY, &head->board_file},
        {RECEIPT_HOST_KEY, &head->host},
        {RECEIPT_VERSION_KEY, &head->version},
        {RECEIPT_TIME_KEY, &head->time},
        {RECEIPT_PACKAGE_KEY, &head->package},
        {RECEIPT_PACKAGE_SIZE_KEY, &head->package_size},
        {RECEIPT_PACKAGE_CHECKSUM_KEY, &head->package_checksum},
        {RECEIPT_SIGNATURE_KEY, &head->signature},
        {RECEIPT_KEY_ID_KEY, &head->key_id},
        {RECEIPT_TIMESTAMP_KEY, &head->timestamp},
        {RECEIPT_SEQUENCE_KEY, &head->sequence},
        {RECEIPT_LEDGER_KEY, &head->ledger},
    };
    for (const auto& slot : slots) {
        if (is(line->key.start, line->key.length, slot.key)) {
            // Only an empty slot is filled, so of a repeated key the first line wins. The slot
            // takes the piece (pointer and length) into the caller's text.
            if (slot.value->start == nullptr) {
                *slot.value = line->value;
            }
            return;
        }
    }
}

int receipt_head_older(const receipt_head* head) {
    // A receipt of an older daemon is known only by its missing "host:" line.
    return head->host.start == nullptr;
}

int receipt_head_names_board(const receipt_head* head) {
    return !receipt_head_older(head) && is_board_id(&head->board);
}

int receipt_head_package_size(const receipt_head* head, int64_t* size) {
    const receipt_text* t = &head->package_size;
    // At most 18 digits are taken, so value stays below 10^18 and cannot overflow int64_t. "none",
    // "not read", an empty value or a sign gives 0.
    if (t->start == nullptr || t->length < 1 || t->length > 18) {
        return 0;
    }
    int64_t value = 0;
    for (int i = 0; i < t->length; ++i) {
        if (t->start[i] < '0' || t->start[i] > '9') {
            return 0;
        }
        value = value * 10 + (t->start[i] - '0');
    }
    *size = value;
    return 1;
}

// Worked example: 266712 s is 3 d (259200), 2 h (7200), 5 min (300) and 12 s, printed "3 d 2 h 5
// min 12 s". 3600 gives "1 h", since zero parts are dropped.
void receipt_duration_text(int64_t seconds, char* out, int size) {
    const int64_t parts[] = {seconds / 86400, seconds % 86400 / 3600, seconds % 3600 / 60,
                             seconds % 60};
    const char* units[] = {"d", "h", "min", "s"};
    const size_t n = static_cast<size_t>(size);
    size_t used = 0;
    out[0] = '\0';
    for (int i = 0; i < 4; ++i) {
        // The seconds part is printed even when zero if nothing came before it. Once a part is
        // cut, used is n or more and nothing more is written.
        if ((parts[i] > 0 || (i == 3 && used == 0)) && used < n) {
            used +=
                static_cast<size_t>(snprintf(out + used, n - used, "%s%lld %s", used > 0 ? " " : "",
                                             static_cast<long long>(parts[i]), units[i]));
        }
    }
}

int receipt_next_line(receipt_reader* reader, const char* text, int length, int* at,
                      receipt_line* out) {
    // *at is the offset of the next line, and the function returns 0 once it reaches the end.
    if (*at >= length) {
        return 0;
    }
    const char* start = text + *at;
    const char* end =
        static_cast<const char*>(memchr(start, '\n', static_cast<size_t>(length - *at)));
    int n = end != nullptr ? static_cast<int>(end - start) : length - *at;
    *at += n + 1;
    // A CR before the LF is dropped, so CRLF text reads like LF text.
    if (n > 0 && start[n - 1] == '\r') {
        --n;
    }
    receipt_read_line(reader, start, n, out);
    return 1;
}

// Every line is read to the end, but only lines the reader sorts as head lines reach head, and
// head's pieces point into text. The result is 1 when the title stood in the head part.
int receipt_read_head(const char* text, int length, receipt_head* head) {
    receipt_head_start(head);
    receipt_reader reader;
    receipt_reader_start(&reader);
    receipt_line line;
    int found = 0;
    for (int at = 0; receipt_next_line(&reader, text, length, &at, &line);) {
        found |= line.kind == RECEIPT_LINE_TITLE;
        receipt_head_take(head, &line);
    }
    return found;
}

int receipt_read_file(const char* path, char* buf, int size, int* length, const char** why) {
    // Read as the board reads its own small files: only a regular file is
    // opened (a link to one is followed), bounded by size.
    int reason = MINISIGN_REASON_NONE;
    // why is set only on failure, from the reason code that the read reported.
    if (!minisign_read_small_file(path, 0, buf, size, length, &reason)) {
        *why = minisign_reason_text(reason);
        return 0;
    }
    return 1;
}
