// The log settings file: default file, forgiving parser, value ranges, and
// what is not a settings file under its name.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/log/log_c.h"
#include "test_support.h"

using ut_test::read_file;
using ut_test::write_file;

namespace {

class LogSettings : public ut_test::TempDirTest {};

struct SettingsCase {
    const char* name;
    const char* file;
    int level;
    int rotate;
    int max_size;
};

void PrintTo(const SettingsCase& c, std::ostream* os) {
    *os << c.name;
}

class LogSettingsParse : public LogSettings, public ::testing::WithParamInterface<SettingsCase> {};

// Writes the case's text under the settings name and expects InitSettings to return 1 and load
// exactly the three expected values into gLSett.
TEST_P(LogSettingsParse, FileGivesSettings) {
    const SettingsCase& c = GetParam();
    write_file(path(LOG_SETTINGS_FILE), c.file);
    ASSERT_EQ(InitSettings(), 1);
    EXPECT_EQ(gLSett.level, c.level);
    EXPECT_EQ(gLSett.rotate, c.rotate);
    EXPECT_EQ(gLSett.max_size, c.max_size);
    // An existing file is never rewritten.
    EXPECT_EQ(read_file(path(LOG_SETTINGS_FILE)), c.file);
}

// The rotate key comes after 515 filler characters on the same line, and the expected rotate of 7
// shows it is still found there.
const std::string long_line = std::string(515, 'x') + "rotate = 7\n";

// When no line applies, level 1, rotate 5 and max_size 1024 stand. Sizes are clamped to 5242880 (5
// × 1048576): "10mb" and "4194304kb" both land there, although 4194304 × 1024 is 4294967296, past
// an int. An unknown unit or a zero number drops back to 1024 bytes. Because lower-casing keeps
// '\r', "2MB\r\n" leaves the unit unrecognised.
const SettingsCase settings_cases[] = {
    {"empty", "", 1, 5, 1024},
    {"upper_case_key", "LEVEL=3", 3, 5, 1024},
    {"level_out_of_range", "Level = 7", 1, 5, 1024},
    {"level_without_number_keeps_value", "level = 3\nlevel\n", 3, 5, 1024},
    {"minus_after_key_is_skipped", "level = -2", 2, 5, 1024},
    {"number_first", "4 level", 4, 5, 1024},
    {"level_zero", "level = 0", 0, 5, 1024},
    {"rotate_zero", "rotate = 0", 1, 5, 1024},
    {"rotate_above", "rotate = 20", 1, 15, 1024},
    {"rotate_top", "rotate = 15", 1, 15, 1024},
    {"mb", "max_size = 2MB", 1, 5, 2097152},
    {"mb_with_blanks", "max_size = 2 m b", 1, 5, 2097152},
    {"mb_above_limit", "max_size = 10mb", 1, 5, 5242880},
    {"kb", "max_size = 512kb", 1, 5, 524288},
    {"kb_upper", "max_size = 5000 KB", 1, 5, 5120000},
    {"bytes_below_minimum", "max_size = 100", 1, 5, 1024},
    {"unknown_unit_is_bytes", "max_size = 3gb", 1, 5, 1024},
    {"zero_mb", "max_size = 0mb", 1, 5, 1024},
    {"kb_product_too_large", "max_size = 4194304kb", 1, 5, 5242880},
    {"number_too_large_for_int", "max_size = 99999999999kb", 1, 5, 5242880},
    {"carriage_return_spoils_unit", "max_size = 2MB\r\n", 1, 5, 1024},
    {"blank_inside_key_sets_nothing", "max_size = 2MB\nmax size = 4MB\n", 1, 5, 2097152},
    {"later_line_wins", "level = 2\nlevel = 2\nlevel = 3\n", 3, 5, 1024},
    {"two_keys_one_number", "level = 2, rotate\n", 2, 2, 1024},
    {"all_three", "level = 4\nrotate = 3\nmax_size = 1 mb\n", 4, 3, 1048576},
    {"long_line_read_in_pieces", long_line.c_str(), 1, 7, 1024},
};

// Each case's name becomes its test-name suffix, so names must stay unique and be valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, LogSettingsParse, ::testing::ValuesIn(settings_cases),
                         [](const ::testing::TestParamInfo<SettingsCase>& param) {
                             return std::string(param.param.name);
                         });

// The fresh folder has no settings file. InitSettings writes the default text, which has no
// trailing newline and ends in "1024byte", and loads the same defaults.
TEST_F(LogSettings, MissingFileIsCreatedWithDefaults) {
    ASSERT_EQ(InitSettings(), 1);
    EXPECT_EQ(read_file(path(LOG_SETTINGS_FILE)), "level = 1\nrotate = 5\nmax_size = 1024byte");
    EXPECT_EQ(gLSett.level, 1);
    EXPECT_EQ(gLSett.rotate, 5);
    EXPECT_EQ(gLSett.max_size, 1024);
}

// With the folder removed, both calls return 1 and print the same two lines. The failure is
// therefore not remembered: each log call tries to get settings again, and gSettingsOn stays 0.
// The folder is made again at the end.
TEST_F(LogSettings, UncreatableFileIsReportedAndLogCallRetries) {
    // A working folder that is gone: nothing can be created in it.
    ASSERT_EQ(rmdir(dir_.c_str()), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(log_msg(LVL_ERROR, "f", "g", 1, 0), 1);
    EXPECT_EQ(log_msg(LVL_ERROR, "f", "g", 2, 0), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "can't create default .ini file: c_log.ini\nFailed to get settings\n"
                   "can't create default .ini file: c_log.ini\nFailed to get settings\n");
    EXPECT_EQ(gSettingsOn, 0);
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
}

// The message names the object's kind ("folder"). No "logs" folder appears, so the log call stops
// before making its output folder.
TEST_F(LogSettings, UnreadableFileIsReportedNotRewritten) {
    // A folder under the settings file's name is not opened.
    ASSERT_EQ(mkdir(path(LOG_SETTINGS_FILE).c_str(), 0700), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(log_msg(LVL_ERROR, "f", "g", 1, 0), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "not a regular file, not opened: c_log.ini is a folder\n"
                   "can't get log settings from file: c_log.ini\nFailed to get settings\n");
    EXPECT_FALSE(ut_test::exists(path("logs")));
}

// Letters are lower-cased and spaces and '\n' dropped. '\r' and '\t' stay in the text.
TEST(LogSettingsText, LowerCaseSpaceOff) {
    char text[] = "Max_Size = 2 MB\r\n\tX";
    to_lower_case_space_off(text);
    EXPECT_STREQ(text, "max_size=2mb\r\tx");
}

// The number and the blank-free, lower-cased unit are split. The unit is cut to sizeof(unit) - 1 =
// 7 characters, and with a number of 0 it is left empty.
TEST(LogSettingsText, MaxSizeLineSplitsNumberAndUnit) {
    int number = -1;
    char unit[8];
    parsing_max_size_line("max_size = 12 K B and more text", &number, unit, sizeof(unit));
    EXPECT_EQ(number, 12);
    EXPECT_STREQ(unit, "kbandmo"); // cut to the caller's buffer
    parsing_max_size_line("max_size = 0 mb", &number, unit, sizeof(unit));
    EXPECT_EQ(number, 0);
    EXPECT_STREQ(unit, "");
}

// Under the settings file's name, something that is not a file: it is not
// opened (a device's open is itself the harm, and none may wait on a FIFO),
// nothing is written through it, and the defaults are in force while the
// log call reports the file as unreadable, after a line that names what is
// there ("" when nothing is, as for a link whose target is missing).
struct ForeignSettingsCase {
    const char* name;
    // Builds the object under the settings name. It runs inside the test, so an ASSERT_EQ failing
    // in it is reported for that case.
    void (*make)();
    // The kind named in the extra message line. An empty string means that line is not expected.
    const char* type;
    const char* watched; // a FIFO of the test's, whose opens are counted
};

void PrintTo(const ForeignSettingsCase& c, std::ostream* os) {
    *os << c.name;
}

class LogSettingsForeign : public LogSettings,
                           public ::testing::WithParamInterface<ForeignSettingsCase> {};

// Both log calls must fail alike, no open may reach the watched path, and the object under the
// settings name must be left as it was.
TEST_P(LogSettingsForeign, IsUnreadableAndNothingGoesThroughIt) {
    // The target holds non-default values, so any read through a link would show up as level 4 and
    // rotate 9.
    write_file("target", "level = 4\nrotate = 9\n");
    GetParam().make();
    struct stat before;
    // lstat looks at the name itself rather than what a link points to, so the later compare shows
    // the entry was neither replaced nor followed.
    ASSERT_EQ(lstat(LOG_SETTINGS_FILE, &before), 0);
    ut_test::OpenCounter opens(std::vector<std::string>{GetParam().watched});
    testing::internal::CaptureStdout();
    EXPECT_EQ(log_msg(LVL_ERROR, "f", "g", 1, 0), 1);
    EXPECT_EQ(log_msg(LVL_ERROR, "f", "g", 2, 0), 1);
    std::string out = testing::internal::GetCapturedStdout();
    std::string complaint = "can't get log settings from file: c_log.ini\nFailed to get settings\n";
    // For the dangling link only the unreadable-file complaint is printed, with no line naming a
    // kind.
    if (GetParam().type[0] != '\0') {
        complaint = std::string("not a regular file, not opened: c_log.ini is a ") +
                    GetParam().type + "\n" + complaint;
    }
    // One complaint per log call, since the settings are sought again on each call.
    EXPECT_EQ(out, complaint + complaint);
    EXPECT_EQ(opens.opens(), 0);
    EXPECT_EQ(gSettingsOn, 0);
    EXPECT_EQ(gLSett.level, 1);
    EXPECT_EQ(gLSett.rotate, 5);
    EXPECT_EQ(gLSett.max_size, 1024);
    struct stat after;
    ASSERT_EQ(lstat(LOG_SETTINGS_FILE, &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file("target"), "level = 4\nrotate = 9\n");
    EXPECT_FALSE(ut_test::exists("nowhere"));
    EXPECT_FALSE(ut_test::exists("logs"));
    // The parts say the same.
    EXPECT_EQ(read_log_settings(LOG_SETTINGS_FILE), 0);
    EXPECT_EQ(create_default_settings_file(LOG_SETTINGS_FILE), 0);
    EXPECT_EQ(read_file("target"), "level = 4\nrotate = 9\n");
    EXPECT_FALSE(ut_test::exists("nowhere"));
}

// "target" is watched where there is no FIFO of the test's to count. For the FIFO cases the
// watched path is the pipe itself, whichever name reaches it.
const ForeignSettingsCase foreign_settings_cases[] = {
    {"dangling_link", [] { ASSERT_EQ(symlink("nowhere", LOG_SETTINGS_FILE), 0); }, "", "target"},
    {"fifo", [] { ASSERT_EQ(mkfifo(LOG_SETTINGS_FILE, 0600), 0); }, "FIFO", LOG_SETTINGS_FILE},
    {"link_to_a_fifo",
     [] {
         ASSERT_EQ(mkfifo("pipe", 0600), 0);
         ASSERT_EQ(symlink("pipe", LOG_SETTINGS_FILE), 0);
     },
     "FIFO", "pipe"},
    {"link_to_a_device", [] { ASSERT_EQ(symlink("/dev/null", LOG_SETTINGS_FILE), 0); },
     "character device", "target"},
};

// A link to a regular file is read through, as the file itself would be; the
// default file is never written through it.
TEST_F(LogSettings, LinkToASettingsFileIsReadNeverWrittenThrough) {
    // The target holds level 4 and rotate 9, and max_size is left out, so the file is read rather
    // than the defaults.
    write_file("target", "level = 4\nrotate = 9\n");
    ASSERT_EQ(symlink("target", LOG_SETTINGS_FILE), 0);
    testing::internal::CaptureStdout();
    // The call returns 0 and prints nothing. The settings came through the link, and the "logs"
    // folder is then made.
    EXPECT_EQ(log_msg(LVL_DEBUG, "f", "g", 1, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(gSettingsOn, 1);
    EXPECT_EQ(gLSett.level, 4);
    EXPECT_EQ(gLSett.rotate, 9);
    EXPECT_TRUE(ut_test::exists("logs"));
    // Asked directly, the writer refuses the existing link and returns 0; the target's text and
    // the link itself stay as they were.
    EXPECT_EQ(create_default_settings_file(LOG_SETTINGS_FILE), 0);
    EXPECT_EQ(read_file("target"), "level = 4\nrotate = 9\n");
    struct stat st;
    ASSERT_EQ(lstat(LOG_SETTINGS_FILE, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// As above, each case's name becomes its test-name suffix.
INSTANTIATE_TEST_SUITE_P(Cases, LogSettingsForeign, ::testing::ValuesIn(foreign_settings_cases),
                         [](const ::testing::TestParamInfo<ForeignSettingsCase>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
