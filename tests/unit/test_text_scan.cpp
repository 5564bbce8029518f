// The forgiving decimal readers behind the settings, pid and /proc parsers.

#include <gtest/gtest.h>

#include <limits.h>

#include <string>

#include "common/base/text_scan.h"

namespace {

// One row of a scan table. converted is the expected return, and value is what the out-parameter
// holds afterwards: it stays at the -1 preset when nothing converts. rest is the offset of end,
// checked only when a number converted.
struct ScanCase {
    const char* text;
    int converted;
    int value;
    int rest; // characters consumed up to the end of the digits
};

// scan_int skips leading whitespace, takes one optional sign, then digits. A sign with nothing
// after it, or a blank between sign and digits, converts nothing. Values beyond int clamp:
// 2147483648 gives INT_MAX, and a minus with twenty nines gives INT_MIN, while end still moves
// past every digit, 21 characters.
TEST(TextScan, LeadingNumber) {
    const ScanCase cases[] = {
        {"1234", 1, 1234, 4},
        {"  \t\n-5 kB", 1, -5, 6},
        {"+7x", 1, 7, 2},
        {"abc", 0, -1, 0},
        {"", 0, -1, 0},
        {"-", 0, -1, 0},
        {"- 5", 0, -1, 0},
        {"2147483647", 1, 2147483647, 10},
        {"2147483648", 1, 2147483647, 10},
        {"-2147483648", 1, -2147483647 - 1, 11},
        {"-99999999999999999999", 1, -2147483647 - 1, 21},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.text);
        int value = -1;
        const char* end = nullptr;
        EXPECT_EQ(scan_int(c.text, &value, &end), c.converted);
        EXPECT_EQ(value, c.value);
        if (c.converted) {
            EXPECT_EQ(end - c.text, c.rest);
        }
    }
}

// The non-digit text is skipped first, and the digits after it are read without a sign. In "level
// = -2" the minus belongs to the skipped text, so the value is 2. A text that begins with a digit
// converts nothing.
TEST(TextScan, DigitsAfterText) {
    const ScanCase cases[] = {
        {"pid 1234 x", 1, 1234, 8},          {"level = -2", 1, 2, 10}, {"VmRSS:\t 0 kB", 1, 0, 9},
        {"12 at start", 0, -1, 0},           {"no digits", 0, -1, 0},  {"", 0, -1, 0},
        {"x99999999999", 1, 2147483647, 12},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.text);
        int value = -1;
        const char* end = nullptr;
        EXPECT_EQ(scan_digits_after_text(c.text, &value, &end), c.converted);
        EXPECT_EQ(value, c.value);
        if (c.converted) {
            EXPECT_EQ(end - c.text, c.rest);
        }
    }
}

// The pieces of a file read chunk by chunk: wherever the text is cut, the
// scan finds what scan_int finds in the whole.
TEST(TextScan, PiecesGiveWhatTheWholeGives) {
    // Edge cases for cutting: a 600-blank lead, saturating digits with more text after them, a
    // lone sign after blanks, leading zeros, and a line end between two numbers.
    const std::string texts[] = {
        "1234",          "  \t\n-5 kB", "+7x", "abc",  "",      "-",
        "- 5",           "-2147483648", "x12", "\n\n", "12 34", std::string(600, ' ') + "42",
        "99999999999x5", "-0",          "  +", "0007", "5\n6",
    };
    for (const std::string& text : texts) {
        int whole = -1;
        const char* end = nullptr;
        int whole_ok = scan_int(text.c_str(), &whole, &end);
        // Every cut from 0 to the full length splits the text into two feeds. The second feed
        // starts where the first stopped taking, so bytes the scan did not take are offered again.
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            SCOPED_TRACE(testing::PrintToString(text) + " cut at " + std::to_string(cut));
            int_scan scan;
            int_scan_start(&scan);
            int taken = int_scan_feed(&scan, text.data(), static_cast<int>(cut));
            taken +=
                int_scan_feed(&scan, text.data() + taken, static_cast<int>(text.size()) - taken);
            int value = -1;
            EXPECT_EQ(int_scan_result(&scan, &value), whole_ok);
            EXPECT_EQ(value, whole);
            // taken then equals the offset scan_int reports, so bytes after the number stay
            // unconsumed.
            if (whole_ok) {
                EXPECT_EQ(text.data() + taken, end) << "the scan takes the number, no more";
            }
        }
    }
}

// int_scan_feed returns how many bytes it took. int_scan_ended turns 1 once a byte that cannot
// continue the number arrives, and int_scan_only_blanks stays 1 while only whitespace has come.
TEST(TextScan, ScanStateAcrossPieces) {
    int_scan scan;
    int_scan_start(&scan);
    EXPECT_EQ(int_scan_only_blanks(&scan), 1) << "nothing fed yet";
    std::string blanks(100000, ' ');
    EXPECT_EQ(int_scan_feed(&scan, blanks.data(), static_cast<int>(blanks.size())), 100000);
    EXPECT_EQ(int_scan_only_blanks(&scan), 1);
    EXPECT_EQ(int_scan_ended(&scan), 0);
    // A number cut between two pieces, and a third piece after its end.
    EXPECT_EQ(int_scan_feed(&scan, "-12", 3), 3);
    EXPECT_EQ(int_scan_only_blanks(&scan), 0);
    EXPECT_EQ(int_scan_ended(&scan), 0) << "more digits may follow";
    int value = 0;
    EXPECT_EQ(int_scan_result(&scan, &value), 1) << "a text that ends here holds -12";
    EXPECT_EQ(value, -12);
    // Of "345 6" the three digits are taken and the blank ends the number, so 3 is returned and
    // the result becomes -12345.
    EXPECT_EQ(int_scan_feed(&scan, "345 6", 5), 3);
    EXPECT_EQ(int_scan_ended(&scan), 1);
    EXPECT_EQ(int_scan_feed(&scan, "789", 3), 0) << "nothing is taken after the end";
    EXPECT_EQ(int_scan_result(&scan, &value), 1);
    EXPECT_EQ(value, -12345);

    // A NUL ends the scan like any byte that cannot begin a number.
    int_scan_start(&scan);
    // The literal is split so the NUL and "5" stay two bytes rather than one octal escape. The
    // blank is taken, and the NUL ends the scan without being counted.
    EXPECT_EQ(int_scan_feed(&scan,
                            " \0"
                            "5",
                            3),
              1);
    EXPECT_EQ(int_scan_ended(&scan), 1);
    EXPECT_EQ(int_scan_only_blanks(&scan), 0);
    value = 77;
    // A failed result leaves value as it was, 77 here.
    EXPECT_EQ(int_scan_result(&scan, &value), 0);
    EXPECT_EQ(value, 77);

    // Digits beyond any int, fed one by one, saturate.
    int_scan_start(&scan);
    // A thousand nines, far past ten digits, must clamp to INT_MAX rather than wrap.
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(int_scan_feed(&scan, "9", 1), 1);
    }
    EXPECT_EQ(int_scan_result(&scan, &value), 1);
    EXPECT_EQ(value, INT_MAX);
}

// One sequence of UTF-8: its length and code point as spelt, and whether
// that spelling is the one UTF-8 allows.
TEST(TextScan, Utf8Sequences) {
    // A length of 0 means utf8_decode refused the bytes, ASCII included, and code is then not
    // checked. Overlong, surrogate and above-0x10FFFF spellings still decode to a length and code,
    // and only utf8_is_canonical turns them down.
    const struct {
        const char* name;
        std::string bytes;
        int length;
        uint32_t code;
        int canonical;
    } cases[] = {
        {"ascii", "a", 0, 0, 0},
        {"two_bytes", "\xc3\xa9", 2, 0xe9, 1},
        {"fullwidth_colon", "\xef\xbc\x9a", 3, 0xff1a, 1},
        {"four_bytes", "\xf0\x9f\x98\x80", 4, 0x1f600, 1},
        {"overlong_letter", "\xe0\x81\xa2", 3, 0x62, 0},
        {"surrogate", "\xed\xa0\x80", 3, 0xd800, 0},
        {"above_10ffff", "\xf4\x90\x80\x80", 4, 0x110000, 0},
        {"cut_short", "\xe2\x80", 0, 0, 0},
        {"stray_continuation", "\x80", 0, 0, 0},
        {"c0_lead", "\xc0\xaf", 0, 0, 0},
        {"bad_continuation", "\xc3\x41", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
        uint32_t code = 0;
        // The end pointer bounds the read, so the two bytes of "cut_short" give 0 rather than a
        // read past the buffer.
        const int n = utf8_decode(p, p + c.bytes.size(), &code);
        EXPECT_EQ(n, c.length);
        if (n != 0) {
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(utf8_is_canonical(code, n), c.canonical);
        }
    }
}

} // namespace
