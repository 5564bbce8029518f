// Packages for one board, once: the trusted comment's fields, the board
// file, the ledger (parsers, writer), the decision, and the board's check
// and ledger write around them.
#include <fcntl.h>
#include <sodium.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "common/log/log_c.h"
#include "common/signing/package_policy.h"
#include "common/signing/receipt_format.h"
#include "src/data_ut.h"
#include "src/start_task/board_policy.h"
#include "src/start_task/intake.h"
#include "src/start_task/receipt.h"
#include "src/start_task/signature_check.h"
#include "test_support.h"

namespace {

using ut_test::read_file;
using ut_test::write_file;

// Written into both the public key blob and every signature blob in BoardPolicy, so each ledger
// line, note and receipt those tests expect names this key id; its hex form there lists the bytes
// from last to first.
const uint8_t kKeyId[8] = {1, 2, 3, 4, 5, 6, 7, 8}; // "0807060504030201"
// A second key id with its own ledger line; it shows that the sequences of different key ids are
// kept apart.
const uint8_t kOtherKeyId[8] = {9, 9, 9, 9, 9, 9, 9, 9};

// Copies the parser's reason into a std::string, so the tables can check that the reason starts
// with an expected text; the buffer starts empty, so why is empty unless the parser writes a
// reason.
int parse_fields(const std::string& comment, comment_fields* out, std::string* why) {
    char reason[POLICY_TEXT_SIZE] = "";
    // The test inputs are short, so narrowing the size to int loses nothing.
    const int ok = policy_parse_fields(comment.data(), static_cast<int>(comment.size()), out,
                                       reason, sizeof(reason));
    *why = reason;
    return ok;
}

// Same wrapper for the board file parser: the reason buffer starts empty and is handed back as a
// std::string.
int parse_board(const std::string& text, board_identity* out, std::string* why) {
    char reason[POLICY_TEXT_SIZE] = "";
    const int ok = policy_parse_board_file(text.data(), static_cast<int>(text.size()), out, reason,
                                           sizeof(reason));
    *why = reason;
    return ok;
}

// Same wrapper for the ledger parser; the caller passes the global g_ledger, which is too large
// for the stack.
int parse_ledger(const std::string& text, sequence_ledger* out, std::string* why) {
    char reason[POLICY_TEXT_SIZE] = "";
    const int ok = policy_parse_ledger(text.data(), static_cast<int>(text.size()), out, reason,
                                       sizeof(reason));
    *why = reason;
    return ok;
}

// A parsed list is a pointer into the comment plus a length, and it is not NUL-terminated, so the
// string is built from the length; a null pointer means the field was absent and is shown as "-"
// to match the tables.
std::string list_of(const char* list, int length) {
    return list == nullptr ? "-" : std::string(list, static_cast<size_t>(length));
}

// Shared by LedgerReadAndWrittenBack and Decision; each resets it before use (a parse or count =
// 0), so the order in which the tests run does not matter.
sequence_ledger g_ledger; // 4 KB: kept off the stack

} // namespace

// Each accepted comment has its boards, types and sequence checked; each refused one has only the
// start of its reason checked. The refusals show that any spelling near a field name (case,
// spaces, a CR, look-alike characters, the singular, space-separated fields) is an error, not free
// text.
TEST(PackagePolicy, CommentFields) {
    const struct {
        const char* comment;
        int ok;
        const char* boards; // "-": absent
        const char* types;
        long long sequence; // 0: absent
        const char* why;
    } cases[] = {
        {"timestamp:1796988095\tfile:command.f\thashed", 1, "-", "-", 0, ""},
        {"release 7", 1, "-", "-", 0, ""},
        {"", 1, "-", "-", 0, ""},
        {"boards:RX-00042\tsequence:7", 1, "RX-00042", "-", 7, ""},
        {"timestamp:1\tfile:f\thashed\tboards:A,B.c_d\ttypes:recorder-v2", 1, "A,B.c_d",
         "recorder-v2", 0, ""},
        {"sequence:9223372036854775807", 1, "-", "-", 9223372036854775807LL, ""},
        {"sequence:4294967297", 1, "-", "-", 4294967297LL, ""},
        {"unknown:x\tboardsx:1\tsequences:2\tboarding:3", 1, "-", "-", 0, ""},
        // Free text, minisign's fields, other fields: nothing that names a
        // field the board reads.
        {"update for the recorders in hall 3\tnote:keyboard, prototypes", 1, "-", "-", 0, ""},
        {"file:onboard.f\ttypeset:1\tsubsequence:2", 1, "-", "-", 0, ""},
        // minisign's name of the file signed, when it is a plain name.
        {"timestamp:1\tfile:board_type-2.f\thashed", 1, "-", "-", 0, ""},
        {"file:x=boards:RX-9", 0, "", "", 0, "\"file:x=boards:RX-9\" names the field boards"},
        // A field the board reads, written in any other form, would leave
        // the package for any board, any number of times: refused, with the
        // fix.
        {"timestamp:1\tBoards:RX-1\tSequence:5", 0, "", "", 0,
         "\"Boards:RX-1\" names the field boards, but not as the board reads it: write "
         "boards:RX-1, tab-separated from the other fields (free text must not use the word "
         "\"boards\")"},
        {" boards:RX-1", 0, "", "", 0, "\" boards:RX-1\" names the field boards"},
        {"boards :RX-1", 0, "", "", 0, "\"boards :RX-1\" names the field boards"},
        {"board:RX-1", 0, "", "", 0,
         "\"board:RX-1\" names the field boards, but not as the "
         "board reads it: write boards:RX-1,"},
        {"TYPES:x", 0, "", "", 0, "\"TYPES:x\" names the field types"},
        {"type:x", 0, "", "", 0, "\"type:x\" names the field types"},
        {"seq:5", 0, "", "", 0,
         "\"seq:5\" names the field sequence, but not as the board reads "
         "it: write sequence:5,"},
        {"boards:A\t Seq :5", 0, "", "", 0, "\" Seq :5\" names the field sequence"},
        {"boards:A\tsequence\r:5", 0, "", "", 0, "\"sequence\\x0d:5\" names the field sequence"},
        {"boards = RX-99999", 0, "", "", 0,
         "\"boards = RX-99999\" names the field boards, but "
         "not as the board reads it: write boards:RX-99999,"},
        {"timestamp:1 file:command.f boards:RX-9 sequence:3", 0, "", "", 0,
         "\"timestamp:1 file:command.f boards:RX-9 sequence:3\" names the field boards, but not "
         "as the board reads it: write boards:RX-9,"},
        {"boards\xef\xbc\x9aRX-9", 0, "", "", 0,
         "\"boards<U+FF1A>RX-9\" names the field boards, but not as the board reads it: write "
         "boards:RX-9,"},
        {"bo\xe2\x80\x8b"
         "ards:RX-9",
         0, "", "", 0, "\"bo<U+200B>ards:RX-9\" names the field"},
        {"b\xd0\xbe"
         "ards:RX-9",
         0, "", "", 0, "\"b<U+043E>ards:RX-9\" names the field boards"},
        {"\xef\xbd\x82oards:RX-9", 0, "", "", 0, "\"<U+FF42>oards:RX-9\" names the field boards"},
        {"sequence = \xef\xbc\x95", 0, "", "", 0,
         "\"sequence = <U+FF15>\" names the field sequence, but not as the board reads it: write "
         "sequence:<n>,"},
        {"release 7 for board RX-9", 0, "", "", 0,
         "\"release 7 for board RX-9\" names the field boards, but not as the board reads it: "
         "write boards:RX-9,"},
        {"boards:A,B\tfile:x boards:C", 0, "", "", 0, "\"file:x boards:C\" names the field"},
        {"boards:", 0, "", "", 0, "the field boards is not a list of names"},
        {"types:a,,b", 0, "", "", 0, "the field types is not a list of names"},
        {"boards:a,", 0, "", "", 0, "the field boards is not a list of names"},
        {"boards:a b", 0, "", "", 0, "the field boards is not a list of names"},
        {"boards:a\tboards:b", 0, "", "", 0, "the field boards is given twice"},
        {"boards:x\ttypes:y\ttypes:y", 0, "", "", 0, "the field types is given twice"},
        {"sequence:7\tsequence:8", 0, "", "", 0, "the field sequence is given twice"},
        {"sequence:", 0, "", "", 0, "the field sequence is not a number"},
        {"sequence:0", 0, "", "", 0, "the field sequence is not a number"},
        {"sequence:07", 0, "", "", 0, "the field sequence is not a number"},
        {"sequence:-1", 0, "", "", 0, "the field sequence is not a number"},
        {"sequence:+1", 0, "", "", 0, "the field sequence is not a number"},
        {"sequence: 1", 0, "", "", 0, "the field sequence is not a number"},
        {"sequence:9223372036854775808", 0, "", "", 0, "the field sequence is not a number"},
        {"sequence:18446744073709551617", 0, "", "", 0, "the field sequence is not a number"},
        {"sequence:12x", 0, "", "", 0, "the field sequence is not a number"},
    };
    // SCOPED_TRACE puts the comment into any failure message, so a failing row of the table can be
    // found.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        comment_fields f;
        std::string why;
        // f is checked within this same iteration, while this copy still holds the bytes its list
        // pointers refer to.
        const std::string comment = c.comment; // the lists point into it
        // ASSERT, not EXPECT: with the wrong verdict, f may be unset and the field checks below
        // would read it.
        ASSERT_EQ(parse_fields(comment, &f, &why), c.ok) << why;
        if (!c.ok) {
            // find(...) == 0 means the reason starts with the expected text; several expected
            // texts stop partway, for example after "write boards:RX-1,", so the rest of the hint
            // may change.
            EXPECT_EQ(why.find(c.why), 0u) << why;
            continue;
        }
        EXPECT_EQ(list_of(f.boards, f.boards_length), c.boards);
        EXPECT_EQ(list_of(f.types, f.types_length), c.types);
        // A sequence of 0 works as the table's "absent" mark only because "sequence:0" is itself
        // refused, so no accepted comment can carry 0.
        EXPECT_EQ(f.has_sequence, c.sequence != 0);
        // The accepted range runs from 1 to 9223372036854775807, the largest long long; the next
        // value up is refused, so the cast from the table's long long never changes a value.
        EXPECT_EQ(f.sequence, static_cast<uint64_t>(c.sequence));
    }
    // A name of 63 characters is one, 64 are not.
    comment_fields f;
    std::string why;
    EXPECT_TRUE(parse_fields("boards:" + std::string(63, 'a'), &f, &why));
    EXPECT_FALSE(parse_fields("boards:" + std::string(64, 'a'), &f, &why));
}

// A board file is lines of "key = value" with the lowercase keys id, type and require. Spaces and
// tabs around the key and value, CRLF line ends, blank lines and a missing final newline are
// accepted. A value must be one word with no '/' or '='. require takes target and/or sequence,
// each once. Reasons start with the line number.
TEST(PackagePolicy, BoardFile) {
    const struct {
        const char* text;
        int ok;
        const char* id;
        const char* type;
        int require_target;
        int require_sequence;
        const char* why;
    } cases[] = {
        {"", 1, "", "", 0, 0, ""},
        {"id = RX-00042\ntype = recorder-v2\n", 1, "RX-00042", "recorder-v2", 0, 0, ""},
        {"  id=RX-00042 \r\n\r\n\ttype =recorder-v2", 1, "RX-00042", "recorder-v2", 0, 0, ""},
        {"require = target, sequence\n", 1, "", "", 1, 1, ""},
        {"require = sequence\nid = a\n", 1, "a", "", 0, 1, ""},
        {"require=target\n", 1, "", "", 1, 0, ""},
        {"ID = RX\n", 0, "", "", 0, 0, "line 1: unknown key"},
        {"id = a\nname = b\n", 0, "", "", 0, 0, "line 2: unknown key"},
        {"# a comment\n", 0, "", "", 0, 0, "line 1: not \"key = value\""},
        {"id = a\nid = a\n", 0, "", "", 0, 0, "line 2: a key given twice"},
        {"id =\n", 0, "", "", 0, 0, "line 1: bad value"},
        {"id = RX 42\n", 0, "", "", 0, 0, "line 1: bad value"},
        {"id = RX/42\n", 0, "", "", 0, 0, "line 1: bad value"},
        {"type = a=b\n", 0, "", "", 0, 0, "line 1: bad value"},
        {"require = targets\n", 0, "", "", 0, 0, "line 1: require takes"},
        {"require = target, target\n", 0, "", "", 0, 0, "line 1: require takes"},
        {"require = target,\n", 0, "", "", 0, 0, "line 1: require takes"},
        {"require =\n", 0, "", "", 0, 0, "line 1: require takes"},
    };
    // SCOPED_TRACE names the board file text of the failing row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        board_identity b;
        std::string why;
        // ASSERT stops at a wrong verdict, because the fields of b are only meaningful after a
        // successful parse.
        ASSERT_EQ(parse_board(c.text, &b, &why), c.ok) << why;
        if (!c.ok) {
            EXPECT_EQ(why.find(c.why), 0u) << why;
            continue;
        }
        // A key that is not given leaves its field as an empty string, as the empty text and the
        // require-only rows show.
        EXPECT_STREQ(b.id, c.id);
        EXPECT_STREQ(b.type, c.type);
        EXPECT_EQ(b.require_target, c.require_target);
        EXPECT_EQ(b.require_sequence, c.require_sequence);
    }
    board_identity b;
    std::string why;
    // id takes up to 63 characters, the same limit the trusted comment puts on a board name.
    EXPECT_TRUE(parse_board("id = " + std::string(63, 'x'), &b, &why));
    EXPECT_FALSE(parse_board("id = " + std::string(64, 'x'), &b, &why));
    // The length 8 keeps the NUL inside the string; the plain literal would end at the NUL and
    // pass only "id = a", which is accepted.
    EXPECT_FALSE(parse_board(std::string("id = a\0b", 8), &b, &why));
}

// A board file saved with a byte-order mark (as Notepad saves it) is refused
// as such, never as an unknown key or a NUL byte; a mark's bytes elsewhere
// are an ordinary bad value.
TEST(PackagePolicy, BoardFileWithAByteOrderMark) {
    const std::string utf8 = "starts with a byte-order mark: save it as plain text without one";
    const std::string utf16 = "starts with a UTF-16 byte-order mark";
    // text is a std::string so that the UTF-16 rows can hold NUL bytes.
    const struct {
        std::string text;
        const char* why; // null: no mark
    } cases[] = {
        {"\xEF\xBB\xBFid = RX-00042\n", utf8.c_str()},
        {"\xEF\xBB\xBF", utf8.c_str()},
        {std::string("\xFF\xFEi\0d\0 \0=\0 \0a\0\n\0", 16), utf16.c_str()},
        {std::string("\xFE\xFF\0i\0d\0 \0=\0 \0a\0\n", 16), utf16.c_str()},
        {"\xEF\xBB", nullptr},
        {"id = RX\xEF\xBB\xBF\n", nullptr},
        {"id = RX-00042\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char reason[POLICY_TEXT_SIZE] = "";
        // Checks the mark on its own, before any board-file parsing, and fills reason when a mark
        // is found.
        const int mark = policy_byte_order_mark(c.text.data(), static_cast<int>(c.text.size()),
                                                reason, sizeof(reason));
        EXPECT_EQ(mark, c.why != nullptr) << reason;
        board_identity b;
        std::string why;
        const int ok = parse_board(c.text, &b, &why);
        if (c.why != nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(why.find(c.why), 0u) << why;
            // The board file parser gives exactly the reason that policy_byte_order_mark gives, so
            // the person reading it sees one message for a marked file.
            EXPECT_EQ(why, reason);
        } else {
            // Without a mark at the start, the text may still be refused, as the row with the mark
            // inside a value is, but never for a byte-order mark.
            EXPECT_EQ(why.find("byte-order mark"), std::string::npos) << why;
        }
    }
}

// The ledger has one line per key id, "<16 hex digits> <decimal sequence>\n". The test checks that
// parse followed by format gives back the same bytes, that set changes a line in place, and that
// every other form, a second line for one key id, or more lines than the board takes are refused.
TEST(PackagePolicy, LedgerReadAndWrittenBack) {
    std::string why;
    // Sequences above 2^32 keep all their 64 bits (on the 32-bit board too).
    const std::string text = "0807060504030201 4294967297\n"
                             "0909090909090909 9223372036854775807\n";
    ASSERT_TRUE(parse_ledger(text, &g_ledger, &why)) << why;
    ASSERT_EQ(g_ledger.count, 2);
    // policy_ledger_find returns the index of the key id's line in lines.
    EXPECT_EQ(g_ledger.lines[policy_ledger_find(&g_ledger, kKeyId)].sequence, 4294967297ull);
    EXPECT_EQ(g_ledger.lines[policy_ledger_find(&g_ledger, kOtherKeyId)].sequence,
              9223372036854775807ull);
    char out[POLICY_LEDGER_FILE_MAX];
    // The writer returns the number of bytes it wrote; matching the input's size and bytes shows
    // it writes the same form the parser reads.
    ASSERT_EQ(policy_format_ledger(&g_ledger, out, sizeof(out)), static_cast<int>(text.size()));
    EXPECT_EQ(std::string(out), text);
    // Setting a key id that already has a line changes that line in place, so count stays 2.
    ASSERT_TRUE(policy_ledger_set(&g_ledger, kKeyId, 4294967298ull));
    EXPECT_EQ(g_ledger.count, 2);
    policy_format_ledger(&g_ledger, out, sizeof(out));
    // 28 bytes is the first line: 16 hex digits, a space, the 10 digits of 4294967298 and the
    // newline; the key id keeps its place as the first line.
    EXPECT_EQ(std::string(out).substr(0, 28), "0807060504030201 4294967298\n");

    const struct {
        const char* text;
        const char* why;
    } bad[] = {
        {"0807060504030201 7", "line 1: no line end"},
        {"0807060504030201 7\n\n", "line 2: not"},
        {"0807060504030201  7\n", "line 1: not"},
        {"0807060504030201 0\n", "line 1: not"},
        {"0807060504030201 x\n", "line 1: not"},
        {"0807060504030201 7 \n", "line 1: not"},
        {"0807060504030201 7\r\n", "line 1: not"},
        {"080706050403020a 7\n", "line 1: not"},
        {"08070605040302 7\n", "line 1: not"},
        {"0807060504030201 9223372036854775808\n", "line 1: not"},
        {"0807060504030201 7\n0807060504030201 8\n", "line 2: a key id given twice"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        // Every malformed text is refused, and the reason starts with its line number.
        EXPECT_FALSE(parse_ledger(c.text, &g_ledger, &why));
        EXPECT_EQ(why.find(c.why), 0u) << why;
    }
    // An empty ledger is valid and holds no lines; a parse replaces what g_ledger held before.
    EXPECT_TRUE(parse_ledger("", &g_ledger, &why));
    EXPECT_EQ(g_ledger.count, 0);

    // Full: as many lines as the board takes keys, then no new key id.
    std::string full;
    // Builds a ledger with exactly POLICY_LEDGER_LINES lines, using the ids 1 upward. None of them
    // equals kKeyId, so kKeyId is new to this ledger.
    for (int i = 0; i < POLICY_LEDGER_LINES; ++i) {
        char line[64];
        // %016X gives exactly 16 uppercase hex digits, the form the parser reads.
        snprintf(line, sizeof(line), "%016X 1\n", i + 1);
        full += line;
    }
    ASSERT_TRUE(parse_ledger(full, &g_ledger, &why)) << why;
    // When the ledger is full, a key id without a line cannot be added; set returns false rather
    // than overwrite another line.
    EXPECT_FALSE(policy_ledger_set(&g_ledger, kKeyId, 5));
    // One line more than the board takes is refused with this exact reason, which names 256 as the
    // limit.
    EXPECT_FALSE(parse_ledger(full + "0807060504030201 1\n", &g_ledger, &why));
    EXPECT_EQ(why, "more than 256 lines");
    // Parsed again, because the refused parse before it leaves no promise about g_ledger's
    // contents.
    ASSERT_TRUE(parse_ledger(full, &g_ledger, &why));
    // A full ledger still fits in POLICY_LEDGER_FILE_MAX, and the writer gives back exactly the
    // bytes that were read.
    ASSERT_EQ(policy_format_ledger(&g_ledger, out, sizeof(out)), static_cast<int>(full.size()));
}

// policy_decide takes the trusted comment, the signing key id, the state and contents of the board
// file, and the state and contents of the ledger. It fills a decision: taken with a summary, or
// refused with a reason. The ledger counts only when the comment has a sequence, and a board file
// that cannot be used refuses every package.
TEST(PackagePolicy, Decision) {
    board_identity board{};
    snprintf(board.id, sizeof(board.id), "RX-00042");
    snprintf(board.type, sizeof(board.type), "recorder-v2");
    // bare stands for a board file that names no id and no type, so any boards or types field
    // cannot match it.
    board_identity bare{};
    // requiring demands both a target (boards or types) and a sequence in every trusted comment.
    board_identity requiring = board;
    requiring.require_target = 1;
    requiring.require_sequence = 1;
    // The ledger is the file's global, which is too large for the stack.
    sequence_ledger& ledger = g_ledger;
    ledger.count = 0;
    // With 5 recorded for kKeyId, 6 is above it and is taken, while 5 and 4 are refused.
    policy_ledger_set(&ledger, kKeyId, 5);
    const char* absent = nullptr;
    const struct {
        const char* name;
        const char* comment;
        const board_identity* board; // null: no board file
        // Either POLICY_FILE_READ or POLICY_FILE_BROKEN, for the ledger.
        int ledger_state;
        const char* reason; // null: taken in
        // Checked only for the rows that are taken.
        const char* summary;
    } cases[] = {
        {"no fields", "timestamp:1\tfile:f\thashed", &board, POLICY_FILE_READ, absent, ""},
        {"no fields, no board file", "release 7", nullptr, POLICY_FILE_BROKEN, absent, ""},
        {"listed board", "boards:RX-00040,RX-00042", &board, POLICY_FILE_READ, absent,
         "boards RX-00040,RX-00042: this board is RX-00042"},
        {"another board", "boards:RX-00040,RX-00041", &board, POLICY_FILE_READ,
         "made for boards RX-00040,RX-00041; this board is RX-00042", ""},
        {"a prefix of the id is not the id", "boards:RX-0004", &board, POLICY_FILE_READ,
         "made for boards RX-0004; this board is RX-00042", ""},
        {"letter case counts", "boards:rx-00042", &board, POLICY_FILE_READ,
         "made for boards rx-00042; this board is RX-00042", ""},
        {"board without an id", "boards:RX-00042", &bare, POLICY_FILE_READ,
         "made for boards RX-00042; this board has no id", ""},
        {"no board file", "types:recorder-v2", nullptr, POLICY_FILE_READ,
         "made for types recorder-v2; this board has no type", ""},
        {"listed type", "types:recorder-v1,recorder-v2", &board, POLICY_FILE_READ, absent,
         "types recorder-v1,recorder-v2: this board is of type recorder-v2"},
        {"both must match", "boards:RX-00042\ttypes:recorder-v1", &board, POLICY_FILE_READ,
         "made for types recorder-v1; this board is of type recorder-v2", ""},
        {"sequence above", "sequence:6", &board, POLICY_FILE_READ, absent,
         "sequence 6: above 5 taken in before"},
        {"the same sequence", "sequence:5", &board, POLICY_FILE_READ,
         "sequence 5 of key id 0807060504030201; this board has taken in 5", ""},
        {"a lower sequence", "sequence:4", &board, POLICY_FILE_READ,
         "sequence 4 of key id 0807060504030201; this board has taken in 5", ""},
        {"broken ledger, sequenced", "sequence:6", &board, POLICY_FILE_BROKEN,
         "sequence 6 of key id 0807060504030201: the ledger /var/lib/usb_tools/ledger cannot be "
         "used: line 1: not",
         ""},
        {"broken ledger, unsequenced", "boards:RX-00042", &board, POLICY_FILE_BROKEN, absent,
         "boards RX-00042: this board is RX-00042"},
        {"malformed field", "boards:RX-00042\tsequence:x", &board, POLICY_FILE_READ,
         "malformed trusted comment: the field sequence is not a number", ""},
        {"require, none", "timestamp:1", &requiring, POLICY_FILE_READ,
         "no boards or types named; this board requires a target", ""},
        {"require, no sequence", "types:recorder-v2", &requiring, POLICY_FILE_READ,
         "no sequence; this board requires one", ""},
        {"require, both", "types:recorder-v2\tsequence:6", &requiring, POLICY_FILE_READ, absent,
         "types recorder-v2: this board is of type recorder-v2; sequence 6: above 5 taken in "
         "before"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        policy_decision d;
        const std::string comment = c.comment;
        policy_decide(comment.data(), static_cast<int>(comment.size()), kKeyId,
                      c.board != nullptr ? POLICY_FILE_READ : POLICY_FILE_ABSENT, c.board, nullptr,
                      c.ledger_state, &ledger, "line 1: not", &d);
        // taken must be set exactly when no reason is expected.
        EXPECT_EQ(d.taken, c.reason == nullptr);
        if (c.reason != nullptr) {
            // The reason only has to start with the expected text; the broken-ledger reason goes
            // on past the given error text.
            EXPECT_EQ(std::string(d.reason).find(c.reason), 0u) << d.reason;
        } else {
            EXPECT_STREQ(d.summary, c.summary);
        }
    }
    // Another key id: its own line, none yet.
    policy_decision d;
    // 10 is the length of "sequence:1". kOtherKeyId has no line in the ledger, so its first
    // sequence is taken; the ledger's error text is null because the ledger was read.
    policy_decide("sequence:1", 10, kOtherKeyId, POLICY_FILE_ABSENT, nullptr, nullptr,
                  POLICY_FILE_READ, &ledger, nullptr, &d);
    EXPECT_TRUE(d.taken);
    EXPECT_STREQ(d.summary, "sequence 1: the first of its key id on this board");
    // The decision marks a taken package as sequenced, which is what a later write of the ledger
    // uses.
    EXPECT_EQ(d.sequenced, 1);
    // A full ledger: a new key id's sequence is refused, a known one's taken.
    ledger.count = 0;
    for (int i = 0; i < POLICY_LEDGER_LINES; ++i) {
        uint8_t id[8] = {static_cast<uint8_t>(i), 0xAA};
        policy_ledger_set(&ledger, id, 3);
    }
    // kKeyId would need a new line in a full ledger, so its sequence is refused even though 1 is
    // its first sequence.
    policy_decide("sequence:1", 10, kKeyId, POLICY_FILE_ABSENT, nullptr, nullptr, POLICY_FILE_READ,
                  &ledger, nullptr, &d);
    EXPECT_FALSE(d.taken);
    EXPECT_STREQ(d.reason,
                 "sequence 1 of key id 0807060504030201: the ledger is full (256 key ids)");
    // This id is one of those filled above, at sequence 3; 4 is above 3 and only changes its
    // existing line, so it is taken while the ledger is full.
    const uint8_t known[8] = {7, 0xAA};
    policy_decide("sequence:4", 10, known, POLICY_FILE_ABSENT, nullptr, nullptr, POLICY_FILE_READ,
                  &ledger, nullptr, &d);
    EXPECT_TRUE(d.taken) << d.reason;
    // A broken board file refuses every signed package.
    policy_decide("release 7", 9, kKeyId, POLICY_FILE_BROKEN, nullptr, "line 2: unknown key",
                  POLICY_FILE_READ, &ledger, nullptr, &d);
    EXPECT_FALSE(d.taken);
    EXPECT_STREQ(d.reason, "board file /etc/usb_tools/board: line 2: unknown key");
}

// policy_comment_text turns the tab-separated fields into "name value" pieces joined by ", ". A
// numeric timestamp is shown as a UTC date and time; any other timestamp, including one too long
// to convert, is kept as written. Control bytes and the backslash are shown as \x escapes. Free
// text and an empty comment come out unchanged.
TEST(PackagePolicy, CommentForAPerson) {
    const struct {
        const char* comment;
        const char* text;
    } cases[] = {
        {"timestamp:1796988095\tfile:command.f\thashed",
         "timestamp 2026-12-11 11:21:35 UTC, file command.f"},
        {"release 7", "release 7"},
        {"boards:RX-00042\tsequence:7", "boards RX-00042, sequence 7"},
        {"timestamp:x\tfile:a\x01"
         "b\\c",
         "timestamp x, file a\\x01b\\x5cc"},
        {"timestamp:99999999999999\tx", "timestamp 99999999999999, x"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char out[POLICY_TEXT_SIZE];
        // strlen is enough, because none of these comments holds a NUL byte.
        policy_comment_text(c.comment, static_cast<int>(strlen(c.comment)), out, sizeof(out));
        EXPECT_STREQ(out, c.text) << c.comment;
    }
}

// The timestamp alone (the receipt's "signature timestamp:"): the first
// field of that name, read as policy_comment_text reads it.
TEST(PackagePolicy, CommentTimestamp) {
    // Only the first timestamp field counts: when it cannot be read, a valid one after it is not
    // used, as the "timestamp:x" row shows.
    const struct {
        const char* comment;
        const char* date; // null: none
    } cases[] = {
        {"timestamp:1796988095\tfile:command.f\thashed", "2026-12-11 11:21:35 UTC"},
        {"file:command.f\ttimestamp:1796988095", "2026-12-11 11:21:35 UTC"},
        {"timestamp:4102444800", "2100-01-01 00:00:00 UTC"},
        {"release 7", nullptr},
        {"timestamp:x\ttimestamp:1796988095", nullptr},
        {"timestamp:99999999999999", nullptr},
        {"timestamp:", nullptr},
        {"xtimestamp:1796988095", nullptr},
    };
    for (const auto& c : cases) {
        // "untouched" is placed in out beforehand; the output is compared only when a date was
        // found.
        char out[POLICY_TEXT_SIZE] = "untouched";
        const int found = policy_comment_timestamp(c.comment, static_cast<int>(strlen(c.comment)),
                                                   out, sizeof(out));
        EXPECT_EQ(found, c.date != nullptr) << c.comment;
        if (c.date != nullptr) {
            EXPECT_STREQ(out, c.date) << c.comment;
        }
    }
}

// The board's check with a board file and a ledger in a test's folder.
class BoardPolicy : public ut_test::TempDirTest {
  protected:
    // Every test gets its own folders for the stick's copy, the temporary copy, the keys and the
    // board file, plus a fixed key pair. The public key is written in minisign's public key form,
    // and the policy is pointed at a board file and a ledger folder inside the test's folder.
    void SetUp() override {
        ut_test::TempDirTest::SetUp();
        log_everything_in_one_file();
        for (const char* d : {"stick", "temp", "keys", "etc"}) {
            mkdir(path(d).c_str(), 0700);
        }
        // A fixed seed gives the same key pair on every run.
        for (int i = 0; i < 32; ++i) {
            seed_[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        crypto_sign_seed_keypair(pk_, sk_, seed_);
        // Minisign's public key blob: the "Ed" tag, the 8-byte key id (that of kKeyId) and the
        // 32-byte public key, 42 bytes in all.
        uint8_t blob[42] = {'E', 'd', 1, 2, 3, 4, 5, 6, 7, 8};
        memcpy(blob + 10, pk_, 32);
        char line[80];
        minisign_base64_encode(blob, 42, line, sizeof(line));
        write_file(path("keys/board.pub"), std::string("untrusted comment: k\n") + line + "\n");
        // Both copies hold the bytes that check() signs, so the signature matches whichever copy
        // is verified.
        write_file(path("stick/command.f"), "package");
        write_file(path("temp/command.f"), "package");
        // The board file and the ledger folder do not exist yet; each test makes what it needs.
        set_package_policy_paths(path("etc/board").c_str(), folder("ledger").c_str());
    }
    void TearDown() override {
        // Points the policy away from this test's folder before it is deleted, so later tests
        // cannot read or write in it.
        set_package_policy_paths("/nonexistent/board", "/nonexistent/ledger/");
        ut_test::TempDirTest::TearDown();
    }
    // Signs "package" with this comment and checks it as the board does.
    int check(const std::string& comment) {
        // A prehashed minisign signature blob: the "ED" tag, the key id and the Ed25519 signature
        // of the 64-byte BLAKE2b hash of the content, 74 bytes in all.
        uint8_t blob[74] = {'E', 'D', 1, 2, 3, 4, 5, 6, 7, 8};
        uint8_t hash[64];
        crypto_generichash(hash, 64, reinterpret_cast<const uint8_t*>("package"), 7, nullptr, 0);
        crypto_sign_detached(blob + 10, nullptr, hash, 64, sk_);
        // The global signature covers the signature bytes followed by the trusted comment; this is
        // what binds the comment, and with it the policy fields, to the package.
        std::string message(reinterpret_cast<const char*>(blob + 10), 64);
        message += comment;
        uint8_t global[64];
        crypto_sign_detached(global, nullptr, reinterpret_cast<const uint8_t*>(message.data()),
                             message.size(), sk_);
        char sig_line[128];
        char global_line[128];
        minisign_base64_encode(blob, 74, sig_line, sizeof(sig_line));
        minisign_base64_encode(global, 64, global_line, sizeof(global_line));
        // The .minisig file has four lines: the untrusted comment, the signature, the trusted
        // comment and the global signature.
        write_file(path("stick/command.f.minisig"), std::string("untrusted comment: s\n") +
                                                        sig_line + "\ntrusted comment: " + comment +
                                                        "\n" + global_line + "\n");
        // Runs the board's signature and policy check against the key folder, the stick's copy and
        // the temporary copy, and returns its verdict.
        return check_package_signature_with(folder("keys").c_str(), path("stick/command.f").c_str(),
                                            path("temp/command.f").c_str());
    }
    uint8_t seed_[32];
    uint8_t pk_[32];
    // libsodium's secret key of 64 bytes, which holds the seed and the public key.
    uint8_t sk_[64];
};

// Uses a sequence above 2^32, so the ledger's 64-bit values are checked all the way through the
// board's check and write.
TEST_F(BoardPolicy, SequenceIsSpentOnceTheLedgerIsWritten) {
    write_file(path("etc/board"), "id = RX-00042\n");
    // Checked, but not committed: nothing spent.
    ASSERT_EQ(check("boards:RX-00042\tsequence:4294967301"), 1) << signature_note();
    // The check alone leaves the sequence pending and writes nothing, which is why the same
    // sequence can be checked again just below.
    EXPECT_FALSE(ut_test::exists(path("ledger/ledger")));
    ASSERT_EQ(check("boards:RX-00042\tsequence:4294967301"), 1) << signature_note();
    // Committed: the folder is made, the ledger holds it, mode 0600.
    ASSERT_EQ(commit_package_sequence(), 1);
    EXPECT_EQ(read_file(path("ledger/ledger")), "0807060504030201 4294967301\n");
    struct stat st;
    ASSERT_EQ(stat(path("ledger/ledger").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(ut_test::exists(path("ledger/ledger.tmp")));
    EXPECT_EQ(std::string(signature_note()),
              "key id 0807060504030201, boards RX-00042, sequence 4294967301; boards RX-00042: "
              "this board is RX-00042; sequence 4294967301: the first of its key id on this "
              "board; sequence 4294967301 taken in; it will not run again on this board");
    // A second commit writes nothing more.
    EXPECT_EQ(commit_package_sequence(), 1);

    // The recorded sequence itself is now refused; only a higher one is taken.
    EXPECT_EQ(check("sequence:4294967301"), 0);
    EXPECT_STREQ(signature_note(), "refused: sequence 4294967301 of key id 0807060504030201; "
                                   "this board has taken in 4294967301");
    // One above the recorded value is taken, and its commit replaces the key id's line.
    EXPECT_EQ(check("sequence:4294967302"), 1);
    ASSERT_EQ(commit_package_sequence(), 1);
    EXPECT_EQ(read_file(path("ledger/ledger")), "0807060504030201 4294967302\n");
    // Unsequenced packages leave the ledger alone.
    EXPECT_EQ(check("release 8"), 1);
    EXPECT_EQ(commit_package_sequence(), 1);
    EXPECT_EQ(read_file(path("ledger/ledger")), "0807060504030201 4294967302\n");

    const std::vector<std::string> log = ut_test::log_messages();
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "[I] sequence 4294967301 of key id 0807060504030201 taken in; it will "
                         "not run again on this board"),
              1);
}

// A ledger that cannot be used refuses only sequenced packages. A board file that cannot be used
// refuses every package.
TEST_F(BoardPolicy, LedgerThatCannotBeReadOrWrittenFailsClosed) {
    // Unreadable (malformed): sequenced packages refused, others run.
    mkdir(path("ledger").c_str(), 0700);
    write_file(path("ledger/ledger"), "garbage\n");
    // The reason names the board's fixed ledger path, not the test's folder, followed by the parse
    // error.
    EXPECT_EQ(check("sequence:1"), 0);
    EXPECT_STREQ(signature_note(),
                 "refused: sequence 1 of key id 0807060504030201: the ledger "
                 "/var/lib/usb_tools/ledger cannot be used: line 1: not \"<key id> <sequence>\"");
    EXPECT_EQ(check("release 1"), 1);
    // A folder others can write.
    unlink(path("ledger/ledger").c_str());
    // A ledger folder writable by others is refused even though the ledger file itself is gone.
    chmod(path("ledger").c_str(), 0777);
    EXPECT_EQ(check("sequence:1"), 0);
    EXPECT_NE(std::string(signature_note()).find("can be written by others than root"),
              std::string::npos);
    // Cannot be written: the ledger's name is a folder.
    chmod(path("ledger").c_str(), 0700);
    // A folder standing at ledger.tmp does not affect the check, which does not write, but the
    // commit fails and turns the note into a refusal.
    mkdir(path("ledger/ledger.tmp").c_str(), 0700);
    EXPECT_EQ(check("sequence:1"), 1);
    EXPECT_EQ(commit_package_sequence(), 0);
    EXPECT_EQ(std::string(signature_note())
                  .find("refused: sequence 1 of key id "
                        "0807060504030201: the ledger cannot be written: "
                        "cannot remove "),
              0u)
        << signature_note();
    // A board file that is malformed refuses every signed package.
    write_file(path("etc/board"), "id = a\nid = b\n");
    // Even a comment with no fields is refused once the board file is malformed.
    EXPECT_EQ(check("release 1"), 0);
    EXPECT_STREQ(signature_note(),
                 ("refused: board file /etc/usb_tools/board: line 2: a key given twice"));
    // A link as the board file is refused, not followed.
    unlink(path("etc/board").c_str());
    write_file(path("elsewhere"), "id = RX-00042\n");
    // The link points at a well-formed board file, so the refusal comes only from its being a
    // link.
    ASSERT_EQ(symlink(path("elsewhere").c_str(), path("etc/board").c_str()), 0);
    EXPECT_EQ(check("release 1"), 0);
    EXPECT_STREQ(signature_note(), "refused: board file /etc/usb_tools/board: a symbolic link");
}

// What stands at the ledger's name or its folder's is never read or written
// through: a link or a FIFO at the ledger's name refuses sequenced packages;
// a link at its folder's refuses every package, as the list of retired keys
// there cannot be read. What the link points at stays as it was.
TEST_F(BoardPolicy, LedgerThatIsALinkOrAFifoIsNotUsed) {
    const struct {
        const char* name;
        const char* at;     // "ledger" (the file) or "folder" (its folder)
        const char* stands; // "link" or "fifo"
        const char* start;  // the note's beginning
        const char* reason; // the end of the note
    } cases[] = {
        {"the ledger a link", "ledger", "link",
         "refused: sequence 2 of key id 0807060504030201: the ledger ",
         "cannot be used: a symbolic link"},
        {"the ledger a FIFO", "ledger", "fifo",
         "refused: sequence 2 of key id 0807060504030201: the ledger ",
         "cannot be used: not a regular file"},
        {"the folder a link", "folder", "link", "refused: the list of retired keys ",
         "ledger is not a folder"},
    };
    const std::string elsewhere = "0807060504030201 1\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // mkdir fails harmlessly from the second pass on, because real is kept; real/ledger is
        // rewritten each time.
        mkdir(path("real").c_str(), 0700);
        write_file(path("real/ledger"), elsewhere);
        const bool folder_case = strcmp(c.at, "folder") == 0;
        if (folder_case) {
            // The ledger folder itself is a link; the list of retired keys kept there cannot be
            // read, so even the key check refuses.
            ASSERT_EQ(symlink(path("real").c_str(), path("ledger").c_str()), 0);
        } else {
            mkdir(path("ledger").c_str(), 0700);
            if (strcmp(c.stands, "link") == 0) {
                ASSERT_EQ(symlink(path("real/ledger").c_str(), path("ledger/ledger").c_str()), 0);
            } else {
                // A FIFO at the ledger's name must be refused as not a regular file, not opened as
                // a ledger.
                ASSERT_EQ(mkfifo(path("ledger/ledger").c_str(), 0600), 0);
            }
        }
        EXPECT_EQ(check("sequence:2"), 0);
        const std::string note = signature_note();
        EXPECT_EQ(note.find(c.start), 0u) << note;
        EXPECT_NE(note.find(c.reason), std::string::npos) << note;
        // Nothing pending: a commit writes nothing anywhere.
        EXPECT_EQ(commit_package_sequence(), 1);
        // The file the links point at keeps its bytes, and no temporary is made beside it.
        EXPECT_EQ(read_file(path("real/ledger")), elsewhere);
        EXPECT_FALSE(ut_test::exists(path("real/ledger.tmp")));
        // Removes the link, or the file and its folder, so the next case starts with no ledger.
        if (folder_case) {
            unlink(path("ledger").c_str());
        } else {
            unlink(path("ledger/ledger").c_str());
            rmdir(path("ledger").c_str());
        }
    }
    // Links put at the ledger's and its temporary's names after the check:
    // the write replaces them and leaves their targets alone.
    ASSERT_EQ(check("sequence:2"), 1) << signature_note();
    mkdir(path("ledger").c_str(), 0700);
    write_file(path("real/temp"), "kept\n");
    ASSERT_EQ(symlink(path("real/ledger").c_str(), path("ledger/ledger").c_str()), 0);
    ASSERT_EQ(symlink(path("real/temp").c_str(), path("ledger/ledger.tmp").c_str()), 0);
    // The commit replaces the links at both names with a regular file; it does not write through
    // either link.
    ASSERT_EQ(commit_package_sequence(), 1) << signature_note();
    EXPECT_EQ(read_file(path("real/ledger")), elsewhere);
    EXPECT_EQ(read_file(path("real/temp")), "kept\n");
    struct stat st;
    ASSERT_EQ(lstat(path("ledger/ledger").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The new ledger holds only the pending sequence; the targets' contents were not read into it.
    EXPECT_EQ(read_file(path("ledger/ledger")), "0807060504030201 2\n");
    EXPECT_FALSE(ut_test::exists(path("ledger/ledger.tmp")));
}

// The receipt of the intake now, as it would stand on the stick.
std::string receipt_now(const std::string& file) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    // receipt_emit is expected to return 1 for a complete write.
    EXPECT_EQ(receipt_emit(fd, 1), 1);
    close(fd);
    return read_file(file);
}

// A second intake in one process starts clean: the first one, ended midway
// (a stick pulled after its package verified, while a hash was being taken
// and a sequence was pending), leaves nothing to the second one's receipt,
// note, decision, ledger or verdict.
TEST_F(BoardPolicy, SecondIntakeInOneProcessStartsClean) {
    // The stick's path is the test's stick folder, so the receipt and the check use the files that
    // check() writes.
    snprintf(dev_path, sizeof(dev_path), "%s", folder("stick").c_str());
    write_file(path("etc/board"), "id = RX-00042\n");
    intake_begin(8);
    cur_state = STATE_TASK_SEARCH;
    LOG_MSG(LVL_INFO, "a line of the first intake");
    // A package size recorded in the first intake; the second intake's receipt must show it as not
    // read.
    receipt_package_found(1234);
    ASSERT_EQ(check("boards:RX-00042\tsequence:7"), 1) << signature_note();
    work_list.count = 1;
    snprintf(work_list.rows[0].state, sizeof(work_list.rows[0].state), "0001");
    snprintf(work_list.rows[0].name, sizeof(work_list.rows[0].name), "first.sh");
    // A hash is begun and fed but never finished, to leave the hashing state half done when the
    // intake ends.
    package_hash_begin();
    package_hash_feed(nullptr, reinterpret_cast<const unsigned char*>("other"), 5);
    const std::string first = receipt_now(path("first.txt"));
    ASSERT_NE(first.find("a line of the first intake"), std::string::npos) << first;
    // The first receipt must hold the first intake's data, or the checks on the second one would
    // prove nothing.
    ASSERT_NE(first.find(RECEIPT_KEY_ID_KEY ": 0807060504030201"), std::string::npos) << first;
    intake_end();

    // A new board id, so the second receipt's board line shows the board file is read again.
    write_file(path("etc/board"), "id = RX-00043\n");
    intake_begin(8);
    // intake_begin resets the signature note to "not checked" and empties the work list.
    EXPECT_STREQ(signature_note(), "not checked");
    EXPECT_EQ(work_list.count, 0);
    LOG_MSG(LVL_INFO, "a line of the second intake");
    const std::string second = receipt_now(path("second.txt"));
    EXPECT_EQ(second.find("a line of the first intake"), std::string::npos) << second;
    EXPECT_NE(second.find("a line of the second intake"), std::string::npos) << second;
    EXPECT_NE(second.find(RECEIPT_BOARD_KEY ": RX-00043\n"), std::string::npos) << second;
    EXPECT_NE(second.find(RECEIPT_PACKAGE_SIZE_KEY ": " RECEIPT_NOT_READ "\n"), std::string::npos)
        << second;
    EXPECT_NE(second.find(RECEIPT_SIGNATURE_KEY ": not checked\n"), std::string::npos) << second;
    EXPECT_EQ(second.find(RECEIPT_KEY_ID_KEY), std::string::npos) << second;
    EXPECT_EQ(second.find("first.sh"), std::string::npos) << second;
    // The first intake's sequence is not written by the second one.
    EXPECT_EQ(commit_package_sequence(), 1);
    EXPECT_FALSE(ut_test::exists(path("ledger/ledger")));
    // The hash left half-taken is not the second package's verdict.
    EXPECT_EQ(check("release 8"), 1) << signature_note();
    intake_end();
    // Resets the globals this test set, so later tests start from the same state as before it.
    cur_state = 0;
    dev_path[0] = '\0';
}

namespace {

// One file-level object too large for the stack, reused by every case of the retired-keys test.
retired_keys g_retired; // 2 KB: kept off the stack
minisign_keyring g_retired_ring;

// Callback for policy_drop_retired: context is the std::string collecting each dropped key id
// followed by a space.
void count_dropped(const char* key_id, void* context) {
    static_cast<std::string*>(context)->append(key_id).append(" ");
}

} // namespace

// A retired-keys list has one key id per line, optionally followed by a space and free text. Lines
// starting with '#' and blank lines are skipped, and a key id given again counts once. Every line
// needs its newline. A CR, a leading space or an id that is not 16 hex digits is refused with its
// line number.
TEST(PackagePolicy, RetiredKeysListedByIdLeaveTheRing) {
    const struct {
        const char* text;
        int ok;
        int count;
        const char* why; // the reason's beginning when not ok
    } cases[] = {
        {"", 1, 0, ""},
        {"0807060504030201\n", 1, 1, ""},
        {"# retired keys\n\n0807060504030201 retired 2026-12-13, leaked\n", 1, 1, ""},
        // A key id listed again is the same key id.
        {"0807060504030201\n0807060504030201 again\n", 1, 1, ""},
        {"0807060504030201\n0909090909090909\n", 1, 2, ""},
        {"0807060504030201", 0, 0, "line 1: no line end"},
        {"080706050403020a\n", 0, 0, "line 1: not a key id"},
        {"08070605040302\n", 0, 0, "line 1: not a key id"},
        {"0807060504030201x\n", 0, 0, "line 1: not a key id"},
        {"0807060504030201\r\n", 0, 0, "line 1: not a key id"},
        {" 0807060504030201\n", 0, 0, "line 1: not a key id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char why[POLICY_TEXT_SIZE] = "";
        EXPECT_EQ(policy_parse_retired(c.text, static_cast<int>(strlen(c.text)), &g_retired, why,
                                       sizeof(why)),
                  c.ok);
        if (c.ok) {
            EXPECT_EQ(g_retired.count, c.count);
        } else {
            EXPECT_EQ(std::string(why).find(c.why), 0u) << why;
        }
    }
    // A line longer than POLICY_RETIRED_LINE_MAX is refused even though it starts with a valid key
    // id.
    std::string long_line = "0807060504030201 " + std::string(POLICY_RETIRED_LINE_MAX, 'x') + "\n";
    char why[POLICY_TEXT_SIZE] = "";
    EXPECT_FALSE(policy_parse_retired(long_line.data(), static_cast<int>(long_line.size()),
                                      &g_retired, why, sizeof(why)));

    // The ring keeps its other keys in order; the retired ones are named.
    const char* list = "0807060504030201\n";
    ASSERT_TRUE(
        policy_parse_retired(list, static_cast<int>(strlen(list)), &g_retired, why, sizeof(why)));
    // The ring holds kOtherKeyId, kKeyId and kOtherKeyId again; the third is marked by key[0] = 7,
    // so its place after the drop can be checked.
    g_retired_ring.count = 3;
    memcpy(g_retired_ring.keys[0].key_id, kOtherKeyId, MINISIGN_KEY_ID_SIZE);
    memcpy(g_retired_ring.keys[1].key_id, kKeyId, MINISIGN_KEY_ID_SIZE);
    memcpy(g_retired_ring.keys[2].key_id, kOtherKeyId, MINISIGN_KEY_ID_SIZE);
    g_retired_ring.keys[2].key[0] = 7;
    std::string dropped;
    // Returns 1 and calls the callback once, for the single retired key id found in the ring.
    EXPECT_EQ(policy_drop_retired(&g_retired_ring, &g_retired, count_dropped, &dropped), 1);
    EXPECT_EQ(dropped, "0807060504030201 ");
    ASSERT_EQ(g_retired_ring.count, 2);
    // -1 from minisign_find_key means kKeyId no longer stands in the ring.
    EXPECT_EQ(minisign_find_key(&g_retired_ring, kKeyId, -1), -1);
    // The key that came after the dropped one moves down one place, so the remaining keys keep
    // their order.
    EXPECT_EQ(g_retired_ring.keys[1].key[0], 7);
    // policy_key_retired answers from the parsed list alone, without the ring.
    EXPECT_TRUE(policy_key_retired(&g_retired, kKeyId));
    EXPECT_FALSE(policy_key_retired(&g_retired, kOtherKeyId));
}
