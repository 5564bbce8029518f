// The receipt on the stick: the log part taken from the log call's tap, the
// rows' outcomes, and the writing through a temporary name.

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/log/log_c.h"
#include "common/signing/receipt_format.h"
#include "common/test_utility/scramble.h"
#include "src/data_ut.h"
#include "src/start_task/receipt.h"
#include "test_support.h"

using ut_test::exists;
using ut_test::list_dir;
using ut_test::read_file;
using ut_test::split_lines;
using ut_test::write_file;

namespace {

// Fixture giving each test a "stick" folder inside its temporary folder as dev_path, an empty work
// list, the USB search phase and a fresh receipt; TearDown puts every global it touched back, so a
// tap, source or phase set by one test cannot reach the next.
class Receipt : public ut_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // An assertion in SetUp ends the test before its body runs, so no test writes a receipt to
        // a stick folder that is not there.
        ASSERT_EQ(mkdir(path("stick").c_str(), 0755), 0);
        // Formatting through "%s" bounds the copy by dev_path's size; a longer folder is cut
        // short, never written past the array.
        snprintf(dev_path, sizeof(dev_path), "%s", folder("stick").c_str());
        work_list.count = 0;
        // The receipt's log part keeps only lines logged in start-up phases, so each test starts
        // inside one; the tests below switch cur_state to decide which lines qualify.
        cur_state = STATE_USB_SEARCH;
        // The number given here comes back as the head's "version: 8" line in the tests below.
        receipt_begin(8);
    }
    void TearDown() override {
        // The tap, the signature source and the policy source are globals holding function
        // pointers; they are cleared before the temporary folder goes, so nothing points at this
        // test's state afterwards.
        log_set_tap(nullptr);
        receipt_set_signature_source(nullptr);
        receipt_set_policy_source(nullptr);
        cur_state = 0;
        dev_path[0] = '\0';
        work_list.count = 0;
        TempDirTest::TearDown();
    }
    // RECEIPT_FILE_NAME is a string literal, so it joins "stick/" at compile time.
    std::string receipt_path() const { return path("stick/" RECEIPT_FILE_NAME); }
    std::string receipt() const { return read_file(receipt_path()); }
    // The lines after "log:".
    std::vector<std::string> log_part() const {
        std::vector<std::string> lines = split_lines(receipt());
        auto at = std::find(lines.begin(), lines.end(), "log:");
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
        // returning void; a missing "log:" line is still reported, and an empty part is returned.
        EXPECT_NE(at, lines.end());
        return at == lines.end() ? std::vector<std::string>{}
                                 : std::vector<std::string>(at + 1, lines.end());
    }
};

// A log line without its time stamp (the first 23 characters).
std::string after_stamp(const std::string& line) {
    // A stamp such as "10.12.2026 16:12:21 682" is 23 characters; a line no longer than that is
    // returned whole rather than cut to nothing.
    return line.size() > 23 ? line.substr(23) : line;
}

// Six lines reach the log file, but the receipt keeps only three: the info and warning lines and
// the error of the execute phase; the debug line, the line of the GET_SETTINGS phase and the line
// logged after the write are left out.
TEST_F(Receipt, LogPartHoldsLevels1To3OfTheStartUpPhaseWhateverTheSettingsSay) {
    // Level 4 lets even the debug line into the log file, so its absence from the receipt shows
    // the receipt filters on its own terms.
    write_file(path(LOG_SETTINGS_FILE), "level = 4\nmax_size = 5mb\n");
    LOG_MSG(LVL_INFO, "USB_SEARCH PART");
    cur_state = STATE_TASK_SEARCH;
    LOG_MSG(LVL_WARNING, "a warning");
    LOG_MSG(LVL_DEBUG, "a debug line");
    cur_state = STATE_TASK_EXECUTE;
    LOG_MSG(LVL_ERROR, "an error");
    cur_state = STATE_GET_SETTINGS;
    LOG_MSG(LVL_ERROR, "a line of the service phase");
    cur_state = STATE_TASK_SEARCH;
    // With 0 the package counts as refused (see the head tests below); 1 means the receipt was
    // written.
    ASSERT_EQ(receipt_write(0), 1);
    // Logged after the receipt is on the stick, so it can only be in the log file.
    LOG_MSG(LVL_ERROR, "a line after the receipt");

    std::vector<std::string> file_lines;
    for (const std::string& line : split_lines(ut_test::all_log_text())) {
        // A log line has its 23-character stamp followed by " [", which sets the file's lines
        // apart from any other text all_log_text returns.
        if (line.find(" [") == 23) {
            file_lines.push_back(line);
        }
    }
    // All six messages, the debug line included, because of level 4.
    ASSERT_EQ(file_lines.size(), 6u);
    // The very lines of the log file, time stamps aside.
    std::vector<std::string> part = log_part();
    ASSERT_EQ(part.size(), 3u);
    EXPECT_EQ(after_stamp(part[0]), after_stamp(file_lines[0]));
    EXPECT_EQ(after_stamp(part[1]), after_stamp(file_lines[1]));
    // file_lines[2] is the debug line, which the receipt skips, so the receipt's third line
    // matches the file's fourth.
    EXPECT_EQ(after_stamp(part[2]), after_stamp(file_lines[3]));
    EXPECT_NE(part[2].find("[E] "), std::string::npos);
}

// Level 1 keeps only errors: the info line reaches no log message the helper collects, yet it
// still appears in the receipt's log part.
TEST_F(Receipt, ErrorsOnlySettingsStillGiveTheInformationLines) {
    write_file(path(LOG_SETTINGS_FILE), "level = 1\n");
    LOG_MSG(LVL_INFO, "usb detected");
    ASSERT_EQ(receipt_write(0), 1);
    EXPECT_EQ(ut_test::log_messages(), std::vector<std::string>{});
    std::vector<std::string> part = log_part();
    ASSERT_EQ(part.size(), 1u);
    EXPECT_NE(part[0].find("[I] "), std::string::npos);
    // 14 is the length of "] usb detected", so the line must end with the message right after a
    // closing bracket.
    EXPECT_EQ(part[0].substr(part[0].size() - 14), "] usb detected");
}

// The argument carries CR, LF and ESC and tries to pass as a second dated log line; the receipt
// shows each control byte as \xNN on the one line and drops only the format's final line end.
TEST_F(Receipt, ControlBytesOfAMessageAreShownAndItsLineEndLeftOut) {
    write_file(path(LOG_SETTINGS_FILE), "level = 1\n");
    LOG_MSG(LVL_ERROR, "name: %s\n", "a\r\n10.12.2026 forged [I] line\x1b[2J");
    ASSERT_EQ(receipt_write(0), 1);
    std::vector<std::string> part = log_part();
    ASSERT_EQ(part.size(), 1u);
    // CR becomes \x0d, LF \x0a and ESC \x1b; the printable "[2J" after ESC stays as it is, and the
    // trailing "\n" of the format is gone.
    const std::string tail = "name: a\\x0d\\x0a10.12.2026 forged [I] line\\x1b[2J";
    ASSERT_GT(part[0].size(), tail.size());
    EXPECT_EQ(part[0].substr(part[0].size() - tail.size()), tail);
}

// Logs twice as many 300-character messages as the log part can hold; whole lines are kept until
// the part is full, and one closing line counts the rest.
TEST_F(Receipt, FullLogPartKeepsWholeLinesAndCountsTheOthers) {
    write_file(path(LOG_SETTINGS_FILE), "level = 0\n");
    const std::string long_text(300, 'x');
    // Were RECEIPT_LOG_SIZE 6000, this would be 40 messages of 300 bytes, about twice the part's
    // size.
    const int lines = 2 * RECEIPT_LOG_SIZE / 300;
    for (int i = 0; i < lines; ++i) {
        LOG_MSG(LVL_INFO, "%s", long_text.c_str());
    }
    // Short enough to fit in what is left, but it would make a gap.
    LOG_MSG(LVL_ERROR, "late");
    ASSERT_EQ(receipt_write(0), 1);
    std::vector<std::string> part = log_part();
    ASSERT_GE(part.size(), 2u);
    std::string last = part.back();
    part.pop_back();
    size_t bytes = 0;
    for (const std::string& line : part) {
        EXPECT_EQ(line.substr(line.size() - long_text.size()), long_text);
        // The +1 counts each line's LF, so bytes is what the kept lines take in the receipt.
        bytes += line.size() + 1;
    }
    EXPECT_LE(bytes, static_cast<size_t>(RECEIPT_LOG_SIZE));
    // Each line is the 300 x's plus stamp and tags, under 500 bytes, so a full part falls short of
    // the limit by less than one line.
    EXPECT_GT(bytes, static_cast<size_t>(RECEIPT_LOG_SIZE) - 500);
    // The +1 is the "late" line, which is left out as well.
    int left_out = lines + 1 - static_cast<int>(part.size());
    EXPECT_EQ(last, "log lines left out: " + std::to_string(left_out) +
                        " (the receipt's log part is full)");
}

// system() returns a raw wait status: "exit 3" gives one whose exit status is 3, and "kill -9 $$"
// makes the shell kill itself with signal 9; -1 stands for a command that could not be started.
TEST(ReceiptOutcome, TextOfEachOutcome) {
    int three = system("exit 3");
    int killed = system("kill -9 $$");
    struct Case {
        int outcome;
        int status;
        const char* text;
    } cases[] = {
        {RECEIPT_ROW_ENDED, 0, "exit status 0"},
        {RECEIPT_ROW_ENDED, three, "exit status 3"},
        {RECEIPT_ROW_ENDED, killed, "ended by signal 9"},
        {RECEIPT_ROW_ENDED, -1, "could not be started"},
        {RECEIPT_ROW_ENDED, system("exit 126"), "not executable (exit status 126)"},
        {RECEIPT_ROW_ENDED, system("exit 127"), "not found (exit status 127)"},
        {RECEIPT_ROW_DONE, 0, "done"},
        {RECEIPT_ROW_PASSED_OVER, 0, "passed over"},
        {RECEIPT_ROW_FAILED, 0, "failed"},
        {RECEIPT_ROW_NOT_RUN, 0, "not run"},
    };
    for (const Case& c : cases) {
        char text[64];
        // The outcome and the status choose the text together; for outcomes other than
        // RECEIPT_ROW_ENDED the status of 0 is not shown.
        receipt_outcome_text(c.outcome, c.status, text, sizeof(text));
        EXPECT_STREQ(text, c.text) << c.outcome << " " << c.status;
    }
}

// receipt_output_start returns the offset where the last max_lines lines begin: for "a\nb\nc\n"
// and 2 that is 2, leaving "b\nc\n"; a final line without LF still counts as a line, and "\n\n\n"
// with 2 starts at offset 1.
TEST(ReceiptOutput, StartOfTheLastLines) {
    struct Case {
        const char* text;
        int max_lines;
        const char* shown;
    } cases[] = {
        {"", 20, ""},
        {"one\n", 20, "one\n"},
        {"a\nb\nc\n", 2, "b\nc\n"},
        {"a\nb\nc", 2, "b\nc"},
        {"a\nb\nc\n", 3, "a\nb\nc\n"},
        {"\n\n\n", 2, "\n\n"},
        {"no line end at all", 1, "no line end at all"},
    };
    for (const Case& c : cases) {
        const int length = static_cast<int>(strlen(c.text));
        // The offset is added to the text, so an offset of 0 shows it whole and one equal to the
        // length shows "".
        EXPECT_STREQ(c.text + receipt_output_start(c.text, length, c.max_lines), c.shown) << c.text;
    }
}

// A signature note with a line end and a line made to look like a row; the receipt must keep it on
// the single "signature:" line.
const char* hostile_note() {
    return "key 7A3F\nrow 1: forged";
}

// Five rows with outcomes reported for four; the fifth, never reported, reads "not run"; row 1
// also carries output, of which only its last 20 lines are shown.
TEST_F(Receipt, HeaderAndRowsOfAPackageTakenIn) {
    write_file(path(LOG_SETTINGS_FILE), "level = 0\n");
    const char* rows[][2] = {{"0001", "a.sh"},
                             {"0003", "b.sh"},
                             {"0002", "remove_temp_folder"},
                             {"0001", "c\x1b.sh"},
                             {"0002", "remove_ut_update_file"}};
    work_list.count = 5;
    for (int i = 0; i < 5; ++i) {
        // The rows' state and name are fixed-size arrays, filled within their sizes.
        snprintf(work_list.rows[i].state, sizeof(work_list.rows[i].state), "%s", rows[i][0]);
        snprintf(work_list.rows[i].name, sizeof(work_list.rows[i].name), "%s", rows[i][1]);
    }
    receipt_row_ran(0, RECEIPT_ROW_ENDED, 0);
    // The script's output: its last 20 lines, control bytes escaped.
    std::string output;
    for (int i = 1; i <= 25; ++i) {
        output += "line " + std::to_string(i) + "\n";
    }
    // The length of 18 keeps the NUL inside the string; a C string would end there. The final LF
    // ends the line, while CR, tab, ESC and NUL are escaped.
    output += std::string("tab\there\x1b[2J\0nul\r\n", 18);
    // The output is passed with its length, so the NUL does not cut it short.
    receipt_row_output(0, output.data(), static_cast<int>(output.size()));
    receipt_row_ran(1, RECEIPT_ROW_PASSED_OVER, 0);
    receipt_row_ran(2, RECEIPT_ROW_DONE, 0);
    receipt_row_ran(3, RECEIPT_ROW_FAILED, 0);
    receipt_set_signature_source(hostile_note);
    // With 1 the package counts as taken in, so the rows are written.
    ASSERT_EQ(receipt_write(1), 1);

    std::vector<std::string> lines = split_lines(receipt());
    // Ten head lines, row 1, its 20 output lines, rows 2 to 5 and "log:": 36, with an empty log
    // part since nothing was logged.
    ASSERT_EQ(lines.size(), 36u);
    EXPECT_EQ(lines[11], "    | line 7");
    EXPECT_EQ(lines[29], "    | line 25");
    EXPECT_EQ(lines[30], "    | tab\\x09here\\x1b[2J\\x00nul\\x0d");
    // Removing the 20 output lines leaves the head and the rows at the indexes checked below.
    lines.erase(lines.begin() + 11, lines.begin() + 31);
    // Starts as "" so a failed gethostname still leaves a string to compare.
    char host[256] = "";
    gethostname(host, sizeof(host));
    // Without the policy's source, nothing of the board file was read; no
    // package was found.
    EXPECT_EQ(lines[0], "usb_tools receipt");
    EXPECT_EQ(lines[1], "board: not read");
    EXPECT_EQ(lines[2], "board file: not read");
    EXPECT_EQ(lines[3], std::string("host: ") + host);
    EXPECT_EQ(lines[4], "version: 8");
    EXPECT_EQ(lines[5].substr(0, 6), "time: ");
    // The time value is 23 characters, the same form as a log stamp.
    EXPECT_EQ(lines[5].size(), 6u + 23u);
    EXPECT_EQ(lines[6], "package: taken in");
    EXPECT_EQ(lines[7], "package size: not read");
    EXPECT_EQ(lines[8], "package checksum: not read");
    // The note's LF is shown as \x0a, so its "row 1: forged" part is not a line of its own.
    EXPECT_EQ(lines[9], "signature: key 7A3F\\x0arow 1: forged");
    EXPECT_EQ(lines[10], "row 1: <0001> a.sh: exit status 0");
    EXPECT_EQ(lines[11], "row 2: <0003> b.sh: passed over");
    EXPECT_EQ(lines[12], "row 3: <0002> remove_temp_folder: done");
    EXPECT_EQ(lines[13], "row 4: <0001> c\\x1b.sh: failed");
    EXPECT_EQ(lines[14], "row 5: <0002> remove_ut_update_file: not run");
    EXPECT_EQ(lines[15], "log:");

    // A refused package has no rows, whatever the table holds.
    ASSERT_EQ(receipt_write(0), 1);
    lines = split_lines(receipt());
    EXPECT_EQ(lines[6], "package: refused");
    EXPECT_EQ(lines[10], "log:");
}

// The facts the policy's source gives the next receipt.
receipt_policy_facts g_facts;
// receipt_set_policy_source takes a plain function with no context, so what it hands out lives in
// these file-scope variables.
sequence_ledger g_ledger;
void facts_source(receipt_policy_facts* out) {
    *out = g_facts;
    // The ledger pointer is set on every call, since a copy of g_facts alone would bring whatever
    // pointer g_facts held.
    out->ledger = &g_ledger;
}

// The head lines up to "log:", without "host:" and "time:".
std::vector<std::string> head_of(const std::string& text) {
    std::vector<std::string> head;
    for (const std::string& line : split_lines(text)) {
        if (line == "log:") {
            break;
        }
        if (line.rfind("host: ", 0) != 0 && line.rfind("time: ", 0) != 0) {
            head.push_back(line);
        }
    }
    return head;
}

TEST_F(Receipt, HeadNamesTheBoardThePackageAndTheLedger) {
    write_file(path(LOG_SETTINGS_FILE), "level = 1\n");
    receipt_set_policy_source(facts_source);
    const uint8_t key[MINISIGN_KEY_ID_SIZE] = {0x70, 0x6F, 0x5E, 0x4D, 0x2C, 0x9A, 0x1B, 0x3F};
    const uint8_t other[MINISIGN_KEY_ID_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8};
    g_ledger.count = 0;
    // Two ledger lines; the receipt must show only the line for the key that signed (sequence 5),
    // not the other key's 9.
    ASSERT_EQ(policy_ledger_set(&g_ledger, other, 9), 1);
    ASSERT_EQ(policy_ledger_set(&g_ledger, key, 5), 1);

    // A signed sequenced package, scrambled, on a board with a board file
    // and a ledger.
    std::string package(4000, 'x');
    std::string plain = package;
    // The first byte set to 1 marks the file as not a plain record, so its checksum is read
    // through the key stream.
    plain[0] = 1; // not a plain record: scrambled
    write_file(path("pkg"), plain);
    const unsigned char tail[2] = {static_cast<unsigned char>(plain[3998]),
                                   static_cast<unsigned char>(plain[3999])};
    unsigned char key_stream[2] = {0, 0};
    // Fills key_stream for the file's offsets 3998 and 3999; each of the last two bytes XORed with
    // it gives the expected checksum, printed with byte 3999 first.
    ASSERT_EQ(crypt_file_bytes(key_stream, 2, 3998, 4000), 1);
    char stored[16];
    snprintf(stored, sizeof(stored), "0x%02x%02x", tail[1] ^ key_stream[1],
             tail[0] ^ key_stream[0]);
    receipt_package_found(123);
    // The copied file's size, 4000, is what the head reports, not the 123 given when the package
    // was found.
    receipt_package_copied(path("pkg").c_str());
    g_facts = receipt_policy_facts{};
    g_facts.board_state = POLICY_FILE_READ;
    snprintf(g_facts.board.id, sizeof(g_facts.board.id), "RX-00042");
    snprintf(g_facts.board.type, sizeof(g_facts.board.type), "recorder-v2");
    g_facts.board.require_sequence = 1;
    g_facts.verified = 1;
    memcpy(g_facts.key_id, key, sizeof(key));
    snprintf(g_facts.timestamp, sizeof(g_facts.timestamp), "2026-12-11 11:21:35 UTC");
    snprintf(g_facts.sequence, sizeof(g_facts.sequence), "5");
    g_facts.ledger_state = POLICY_FILE_READ;
    receipt_set_signature_source(hostile_note);
    // Expects the key id as the key's bytes in hex, last byte first, and a ledger line for that
    // key only.
    ASSERT_EQ(receipt_write(0), 1);
    EXPECT_EQ(
        head_of(receipt()),
        (std::vector<std::string>{
            "usb_tools receipt", "board: RX-00042",
            "board file: id = RX-00042; type = recorder-v2; require = sequence", "version: 8",
            "package: refused", "package size: 4000", std::string("package checksum: ") + stored,
            "signature: key 7A3F\\x0arow 1: forged", "signature key id: 3F1B9A2C4D5E6F70",
            "signature timestamp: 2026-12-11 11:21:35 UTC", "signature sequence: 5",
            "ledger: 3F1B9A2C4D5E6F70 5"}));
    // The host name stands after the board's lines.
    EXPECT_EQ(split_lines(receipt())[3].rfind("host: ", 0), 0u);

    // Each other state of the board file and the ledger, and a package
    // found but not copied.
    receipt_set_signature_source(nullptr);
    // A fresh receipt drops the copied package, so with only found(99) the size is 99 and the
    // checksum "not read".
    receipt_begin(8);
    receipt_package_found(99);
    const struct {
        int board_state;
        const char* id;
        int ledger_state;
        int has_line;
        const char* board;
        const char* board_file;
        const char* ledger;
    } cases[] = {
        {POLICY_FILE_ABSENT, "", POLICY_FILE_ABSENT, 0,
         "board: no id: there is no board file /etc/usb_tools/board", "board file: none",
         "ledger: none"},
        {POLICY_FILE_READ, "", POLICY_FILE_READ, 0,
         "board: no id: the board file /etc/usb_tools/board names none", "board file: empty",
         "ledger: no line for key id 3F1B9A2C4D5E6F70"},
        {POLICY_FILE_BROKEN, "", POLICY_FILE_BROKEN, 1,
         "board: unknown: the board file /etc/usb_tools/board cannot be used: line 2: a key "
         "given twice",
         "board file: cannot be used: line 2: a key given twice",
         "ledger: cannot be used: line 1: no line end"},
    };
    // Each case sets new facts and empties the ledger; in the broken case the ledger holds a line
    // for the key, yet its broken state is what the receipt reports.
    for (const auto& c : cases) {
        g_facts = receipt_policy_facts{};
        g_facts.board_state = c.board_state;
        snprintf(g_facts.board_why, sizeof(g_facts.board_why), "line 2: a key given twice");
        g_facts.verified = 1;
        memcpy(g_facts.key_id, key, sizeof(key));
        snprintf(g_facts.timestamp, sizeof(g_facts.timestamp), "none");
        snprintf(g_facts.sequence, sizeof(g_facts.sequence), "none");
        g_facts.ledger_state = c.ledger_state;
        snprintf(g_facts.ledger_why, sizeof(g_facts.ledger_why), "line 1: no line end");
        g_ledger.count = 0;
        if (c.has_line) {
            ASSERT_EQ(policy_ledger_set(&g_ledger, key, 5), 1);
        }
        ASSERT_EQ(receipt_write(0), 1);
        EXPECT_EQ(head_of(receipt()),
                  (std::vector<std::string>{
                      "usb_tools receipt", c.board, c.board_file, "version: 8", "package: refused",
                      "package size: 99", "package checksum: not read", "signature: not checked",
                      "signature key id: 3F1B9A2C4D5E6F70", "signature timestamp: none",
                      "signature sequence: none", c.ledger}))
            << c.board;
    }
    // A package whose signature did not verify: no key, no ledger line.
    g_facts.verified = 0;
    ASSERT_EQ(receipt_write(0), 1);
    std::vector<std::string> head = head_of(receipt());
    // Title, board, board file, version, package, size, checksum and signature make 8.
    ASSERT_EQ(head.size(), 8u);
    EXPECT_EQ(head.back(), "signature: not checked");
}

// Reads a receipt's head as ut_pack does: each line through the reader.
receipt_head read_head(const std::string& text) {
    receipt_head head;
    receipt_read_head(text.data(), static_cast<int>(text.size()), &head);
    return head;
}

std::string str(const receipt_text& t) {
    // A null start marks a field the head does not have.
    return t.start == nullptr ? "<absent>" : std::string(t.start, static_cast<size_t>(t.length));
}

// A temporary folder only, without the stick and the globals of the Receipt fixture.
class ReceiptFile : public ut_test::TempDirTest {};

TEST(ReceiptReader, HeadLinesOfANewAndOfAnOlderReceipt) {
    const std::string text = "usb_tools receipt\n"
                             "board: RX-00042\n"
                             "board file: id = RX-00042; require = target, sequence\n"
                             "host: vm\n"
                             "version: 8\n"
                             "time: 10.12.2026 16:12:21 682\n"
                             "package: taken in\n"
                             "package size: 2658\n"
                             "package checksum: 0x3a7c\n"
                             "signature: key id 3F1B9A2C4D5E6F70, sequence 5\n"
                             "signature key id: 3F1B9A2C4D5E6F70\n"
                             "signature timestamp: 2026-12-10 16:02:11 UTC\n"
                             "signature sequence: 5\n"
                             "ledger: 3F1B9A2C4D5E6F70 5\n"
                             "row 1: <0001> a.sh: exit status 0\n"
                             "    | ledger: 0000000000000000 1\n"
                             "log:\n"
                             "host: a log line\n";
    receipt_head head = read_head(text);
    // This receipt has "version: 8" and a host line; the version-7 one below has neither host line
    // nor board file and counts as older.
    EXPECT_FALSE(receipt_head_older(&head));
    EXPECT_TRUE(receipt_head_names_board(&head));
    EXPECT_EQ(str(head.board), "RX-00042");
    EXPECT_EQ(str(head.host), "vm");
    EXPECT_EQ(str(head.package), "taken in");
    EXPECT_EQ(str(head.package_checksum), "0x3a7c");
    EXPECT_EQ(str(head.key_id), "3F1B9A2C4D5E6F70");
    EXPECT_EQ(str(head.timestamp), "2026-12-10 16:02:11 UTC");
    EXPECT_EQ(str(head.sequence), "5");
    // Lines below a row or in the log part are not the head's.
    EXPECT_EQ(str(head.ledger), "3F1B9A2C4D5E6F70 5");
    int64_t size = 0;
    ASSERT_TRUE(receipt_head_package_size(&head, &size));
    EXPECT_EQ(size, 2658);

    // The board file and the ledger back as files, read by the board's own
    // parsers.
    char file[POLICY_BOARD_FILE_MAX];
    // The "; " between fields becomes a line end, giving back a board file the board's own parser
    // reads.
    ASSERT_EQ(receipt_board_file_text(&head.board_file, file, sizeof(file)), POLICY_FILE_READ);
    EXPECT_STREQ(file, "id = RX-00042\nrequire = target, sequence\n");
    board_identity board;
    char why[POLICY_TEXT_SIZE];
    ASSERT_TRUE(
        policy_parse_board_file(file, static_cast<int>(strlen(file)), &board, why, sizeof(why)))
        << why;
    EXPECT_STREQ(board.id, "RX-00042");
    EXPECT_TRUE(board.require_target && board.require_sequence);
    char ledger_text[POLICY_TEXT_SIZE];
    char key_id[MINISIGN_KEY_ID_TEXT_SIZE];
    // Gives the ledger text and, separately, the key id its line is for.
    ASSERT_EQ(receipt_ledger_text(&head.ledger, ledger_text, sizeof(ledger_text), key_id),
              POLICY_FILE_READ);
    EXPECT_STREQ(key_id, "3F1B9A2C4D5E6F70");
    sequence_ledger ledger;
    ASSERT_TRUE(policy_parse_ledger(ledger_text, static_cast<int>(strlen(ledger_text)), &ledger,
                                    why, sizeof(why)))
        << why;
    ASSERT_EQ(ledger.count, 1);
    EXPECT_EQ(ledger.lines[0].sequence, 5u);

    // An older daemon's receipt: its board: is the host name, and there is
    // neither board file nor ledger to take.
    // (The texts outlive the heads that point into them.)
    const std::string older = "usb_tools receipt\nboard: vm\nversion: 7\npackage: refused\n"
                              "signature: not checked\nlog:\n";
    head = read_head(older);
    EXPECT_TRUE(receipt_head_older(&head));
    EXPECT_FALSE(receipt_head_names_board(&head));
    EXPECT_EQ(str(head.board), "vm");
    // -1 when the head has no such line at all.
    EXPECT_EQ(receipt_board_file_text(&head.board_file, file, sizeof(file)), -1);
    EXPECT_EQ(receipt_ledger_text(&head.ledger, ledger_text, sizeof(ledger_text), key_id), -1);
    EXPECT_FALSE(receipt_head_package_size(&head, &size));
    // A new receipt whose board has no id names none.
    const std::string no_id = "usb_tools receipt\nboard: " RECEIPT_NO_BOARD_FILE "\nhost: vm\n";
    head = read_head(no_id);
    EXPECT_FALSE(receipt_head_older(&head));
    EXPECT_FALSE(receipt_head_names_board(&head));
}

// A text is a receipt when a line of it is the title; its lines end in LF
// or CRLF (a stick edited on Windows), the last one with or without.
TEST(ReceiptReader, ReceiptOrNotAndItsLineEnds) {
    // A blank line may come before the title; CRLF is taken off the board value; "usb_tools
    // receipts" is not the title, and an empty text is no receipt.
    struct {
        const char* text;
        int receipt;
        const char* board; // the head's "board:", or null for none
    } const cases[] = {
        {"usb_tools receipt\nboard: RX-1\nlog:\n", 1, "RX-1"},
        {"usb_tools receipt\r\nboard: RX-1\r\n", 1, "RX-1"},
        {"usb_tools receipt\nboard: RX-1", 1, "RX-1"},
        {"\nusb_tools receipt\nboard: RX-1\n", 1, "RX-1"},
        {"board: RX-1\n", 0, nullptr},
        {"usb_tools receipts\nboard: RX-1\n", 0, nullptr},
        {"", 0, nullptr},
    };
    for (const auto& c : cases) {
        receipt_head head;
        const std::string text = c.text;
        EXPECT_EQ(receipt_read_head(text.data(), static_cast<int>(text.size()), &head), c.receipt)
            << c.text;
        if (c.receipt) {
            EXPECT_EQ(str(head.board), c.board) << c.text;
        }
    }
}

// The receipt's file is read whole, up to the size given; what stands at
// its name is looked at first, and only a regular file is opened.
TEST_F(ReceiptFile, ReadWholeOrSaidWhyNot) {
    // A file exactly the size given is read; one byte less is "too large", so no room is needed
    // for a terminator. The link is followed to its regular file.
    const std::string receipt = "usb_tools receipt\nboard: RX-1\n";
    write_file(path("receipt.txt"), receipt);
    write_file(path("empty.txt"), "");
    ASSERT_EQ(symlink(path("receipt.txt").c_str(), path("link.txt").c_str()), 0);
    ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    const int fits = static_cast<int>(receipt.size());
    struct {
        const char* name;
        int size;
        const char* why; // null when it is read
    } const cases[] = {
        {"receipt.txt", RECEIPT_FILE_MAX, nullptr},
        {"receipt.txt", fits, nullptr},
        {"receipt.txt", fits - 1, "too large"},
        {"empty.txt", 16, nullptr},
        {"link.txt", RECEIPT_FILE_MAX, nullptr},
        {"folder", RECEIPT_FILE_MAX, "not a regular file"},
        // Never opened: an open would wait for a writer.
        {"fifo", RECEIPT_FILE_MAX, "not a regular file"},
        {"missing.txt", RECEIPT_FILE_MAX, "no such file"},
    };
    for (const auto& c : cases) {
        // The buffer is just as large as the limit given to the reader.
        std::vector<char> buf(static_cast<size_t>(c.size));
        int length = -1;
        const char* why = "";
        const int read = receipt_read_file(path(c.name).c_str(), buf.data(), c.size, &length, &why);
        if (c.why == nullptr) {
            ASSERT_EQ(read, 1) << c.name << ": " << why;
            // The empty file is read with a length of 0.
            const std::string whole = std::string(c.name) == "empty.txt" ? "" : receipt;
            EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(length)), whole) << c.name;
        } else {
            EXPECT_EQ(read, 0) << c.name;
            EXPECT_STREQ(why, c.why) << c.name;
        }
    }
}

// Every board file the board can read comes back from its receipt line as
// the same identity; the other values as their states.
TEST(ReceiptReader, BoardFileValuesBothWays) {
    // Each file goes through parser, receipt value, back to a file and parser again, and both
    // identities are compared byte for byte; blank lines, CRLF, extra spaces and an empty file are
    // included.
    const char* files[] = {
        "id = RX-00042\ntype = recorder-v2\nrequire = target, sequence\n",
        " require = sequence \r\n\n  type=t.1\n",
        "id = a\n",
        "\n\n",
        "",
        "require = target\n",
    };
    for (const char* f : files) {
        board_identity board;
        char why[POLICY_TEXT_SIZE];
        ASSERT_TRUE(
            policy_parse_board_file(f, static_cast<int>(strlen(f)), &board, why, sizeof(why)));
        char value[RECEIPT_VALUE_SIZE];
        receipt_board_file_value(POLICY_FILE_READ, &board, nullptr, value, sizeof(value));
        receipt_text t = {value, static_cast<int>(strlen(value))};
        char back[POLICY_BOARD_FILE_MAX];
        ASSERT_EQ(receipt_board_file_text(&t, back, sizeof(back)), POLICY_FILE_READ) << value;
        board_identity again;
        ASSERT_TRUE(
            policy_parse_board_file(back, static_cast<int>(strlen(back)), &again, why, sizeof(why)))
            << value << ": " << why;
        EXPECT_EQ(memcmp(&board, &again, sizeof(board)), 0) << value;
    }
    const struct {
        const char* value;
        int state;
        const char* out;
    } cases[] = {
        {"none", POLICY_FILE_ABSENT, ""},
        {"empty", POLICY_FILE_READ, ""},
        {"cannot be used: not a regular file", POLICY_FILE_BROKEN, "not a regular file"},
        {"id = a; type = b", POLICY_FILE_READ, "id = a\ntype = b\n"},
    };
    for (const auto& c : cases) {
        receipt_text t = {c.value, static_cast<int>(strlen(c.value))};
        // Starts as "untouched" to show each of these cases writes the output.
        char out[64] = "untouched";
        EXPECT_EQ(receipt_board_file_text(&t, out, sizeof(out)), c.state) << c.value;
        EXPECT_STREQ(out, c.out) << c.value;
        char tiny[4];
        // A text of four or more characters cannot fit in four bytes with its terminator, so -1 is
        // expected.
        if (strlen(c.out) >= sizeof(tiny)) {
            EXPECT_EQ(receipt_board_file_text(&t, tiny, sizeof(tiny)), -1) << c.value;
        }
    }
}

TEST(ReceiptReader, LedgerValuesBothWays) {
    const uint8_t key[MINISIGN_KEY_ID_SIZE] = {0x70, 0x6F, 0x5E, 0x4D, 0x2C, 0x9A, 0x1B, 0x3F};
    sequence_ledger ledger;
    ledger.count = 0;
    // 9223372036854775807 is the largest int64 value, so the sequence's round trip is checked at
    // the top of its range.
    ASSERT_TRUE(policy_ledger_set(&ledger, key, 9223372036854775807ull));
    char value[RECEIPT_VALUE_SIZE];
    receipt_ledger_value(POLICY_FILE_READ, &ledger, key, nullptr, value, sizeof(value));
    EXPECT_STREQ(value, "3F1B9A2C4D5E6F70 9223372036854775807");
    const struct {
        const char* value;
        int state;
        const char* out;
        const char* key_id;
    } cases[] = {
        {value, POLICY_FILE_READ, "3F1B9A2C4D5E6F70 9223372036854775807\n", "3F1B9A2C4D5E6F70"},
        {"no line for key id 3F1B9A2C4D5E6F70", POLICY_FILE_READ, "", "3F1B9A2C4D5E6F70"},
        {"none", POLICY_FILE_ABSENT, "", ""},
        {"cannot be used: line 1: no line end", POLICY_FILE_BROKEN, "line 1: no line end", ""},
        // Not key ids: nothing of them is taken as one.
        {"no line for key id 3f1b9a2c4d5e6f70", -1, "untouched", ""},
        {"no line for key id 3F1B9A2C\x1b[2J6F70", -1, "untouched", ""},
        {"3F1B9A2C\x1b[2J6F70 5", POLICY_FILE_READ, "3F1B9A2C\x1b[2J6F70 5\n", ""},
    };
    for (const auto& c : cases) {
        receipt_text t = {c.value, static_cast<int>(strlen(c.value))};
        char out[POLICY_TEXT_SIZE] = "untouched";
        char key_id[MINISIGN_KEY_ID_TEXT_SIZE] = "untouched";
        EXPECT_EQ(receipt_ledger_text(&t, out, sizeof(out), key_id), c.state) << c.value;
        EXPECT_STREQ(out, c.out) << c.value;
        EXPECT_STREQ(key_id, c.key_id) << c.value;
    }
}

// An earlier receipt and a temporary left over from a write cut short are both replaced; only the
// receipt's name remains, and nothing is logged.
TEST_F(Receipt, ReplacesAnEarlierReceiptAndLeavesNoTemporary) {
    write_file(path(LOG_SETTINGS_FILE), "level = 1\n");
    write_file(receipt_path(), "the receipt of an earlier run\n");
    write_file(path("stick/" RECEIPT_TEMP_NAME), "a receipt cut short");
    ASSERT_EQ(receipt_write(0), 1);
    EXPECT_EQ(receipt().substr(0, 18), "usb_tools receipt\n");
    EXPECT_EQ(list_dir(path("stick")), std::vector<std::string>{RECEIPT_FILE_NAME});
    EXPECT_EQ(ut_test::log_messages(), std::vector<std::string>{});
}

TEST_F(Receipt, WhatCannotBeWrittenLeavesTheStickAsItWas) {
    write_file(path(LOG_SETTINGS_FILE), "level = 1\n");
    write_file(receipt_path(), "the receipt of an earlier run\n");
    // Something under the temporary's name that cannot be removed.
    ASSERT_EQ(mkdir(path("stick/" RECEIPT_TEMP_NAME).c_str(), 0755), 0);
    write_file(path("stick/" RECEIPT_TEMP_NAME "/x"), "x");
    EXPECT_EQ(receipt_write(0), 0);
    EXPECT_EQ(receipt(), "the receipt of an earlier run\n");
    EXPECT_EQ(ut_test::log_messages(),
              std::vector<std::string>{"[E] failed to write receipt " + receipt_path() +
                                       ": Is a directory"});

    // A folder under the receipt's name: the written temporary goes again.
    ASSERT_EQ(unlink(path("stick/" RECEIPT_TEMP_NAME "/x").c_str()), 0);
    ASSERT_EQ(rmdir(path("stick/" RECEIPT_TEMP_NAME).c_str()), 0);
    ASSERT_EQ(unlink(receipt_path().c_str()), 0);
    ASSERT_EQ(mkdir(receipt_path().c_str(), 0755), 0);
    EXPECT_EQ(receipt_write(0), 0);
    EXPECT_EQ(list_dir(path("stick")), std::vector<std::string>{RECEIPT_FILE_NAME});
    EXPECT_EQ(list_dir(receipt_path()), std::vector<std::string>{});
}

} // namespace
