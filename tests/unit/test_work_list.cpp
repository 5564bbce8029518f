// The work list file: one row per line, a code in "<>" and a name in "{}".

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "common/log/log_c.h"
#include "common/test_utility/work_with_files.h"
#include "test_support.h"

using ut_test::write_file;

namespace {

// Fixture that writes a text to work_list.f and parses it, with everything logged so that the
// messages can be searched.
class WorkList : public ut_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        log_everything();
    }
    // Each call overwrites the same file and parses into the one guarded table, so a test can load
    // several texts in turn.
    int load(const std::string& text) {
        write_file(path("work_list.f"), text);
        return get_work_list_from_file(path("work_list.f").c_str(), &guarded.table);
    }
    bool logged(const std::string& text) {
        return ut_test::all_log_text().find(text) != std::string::npos;
    }

    // A guard behind the table shows any write past its last row.
    struct {
        work_list_table table;
        // guarded is value-initialised by {}, so the table starts zeroed. guard follows it in the
        // same struct, so a row written past the table lands where the test can see it.
        char guard[256];
    } guarded{};
};

// An empty file succeeds and sets count to 0, even over a stale 9.
TEST_F(WorkList, EmptyFileIsAnEmptyList) {
    guarded.table.count = 9;
    EXPECT_EQ(load(""), 1);
    EXPECT_EQ(guarded.table.count, 0);
}

// Field order within a line does not matter. A trailing CR and text after the pairs are ignored,
// and the first <> and {} found are used: "{x<1>}" gives state "1" and name "x<1>". Empty fields
// are accepted, and the last line needs no line end.
TEST_F(WorkList, RowsInFileOrder) {
    EXPECT_EQ(load("<0001>{update.sh}\n{clean.sh}<0001>\r\n<0003>{x}<9>\n<>{}\n"
                   "{x<1>}\n<0002>{remove_temp_folder}"),
              1);
    const work_list_table& t = guarded.table;
    ASSERT_EQ(t.count, 6);
    const char* expected[][2] = {{"0001", "update.sh"}, {"0001", "clean.sh"},
                                 {"0003", "x"},         {"", ""},
                                 {"1", "x<1>"},         {"0002", "remove_temp_folder"}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_STREQ(t.rows[i].state, expected[i][0]) << i;
        EXPECT_STREQ(t.rows[i].name, expected[i][1]) << i;
    }
}

// State holds at most 4 characters and name at most 63. One more fails the whole load, and count
// keeps the rows stored before the bad line: 1, then 0.
TEST_F(WorkList, FieldLimits) {
    std::string name63(63, 'n');
    EXPECT_EQ(load("<0001>{" + name63 + "}\n<1234>{a}\n"), 1);
    EXPECT_STREQ(guarded.table.rows[0].name, name63.c_str());
    EXPECT_EQ(guarded.table.count, 2);

    EXPECT_EQ(load("<0001>{a}\n<0001>{" + std::string(64, 'n') + "}\n"), 0);
    EXPECT_EQ(guarded.table.count, 1);
    EXPECT_TRUE(logged("failed to get name of task row"));

    EXPECT_EQ(load("<00001>{a}\n"), 0);
    EXPECT_EQ(guarded.table.count, 0);
    EXPECT_TRUE(logged("failed to get state of task row"));
}

// An empty line, a line holding only CR, or a line missing either pair fails the load, and count
// shows the rows stored before it. The logs folder and log state are cleared for each case, so
// each message is found in that case's log alone.
TEST_F(WorkList, MalformedLinesFailTheWholeFile) {
    struct Case {
        const char* text;
        int count;
        const char* message;
    } const cases[] = {
        {"<0001>{a}\n\n<0002>{b}\n", 1, "failed to get state of task row"},
        {"<0001>{a}\n\r\n", 1, "failed to get state of task row"},
        {"<0001>{a}\n0001 {b}\n", 1, "failed to get state of task row"},
        {"<0001>{a}\n<0001> b\n", 1, "failed to get name of task row"},
        {"<0001>{a\n", 0, "failed to get name of task row"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ut_test::remove_tree(path("logs"));
        ut_test::reset_log_state();
        EXPECT_EQ(load(c.text), 0);
        EXPECT_EQ(guarded.table.count, c.count);
        EXPECT_TRUE(logged(c.message));
    }
}

// first is exactly 511 characters, 9 of row and 502 of filler, so the cut falls just before
// "<0002>". The filler after the name is ignored, as with trailing text in RowsInFileOrder.
TEST_F(WorkList, LongLineIsReadInPieces) {
    // The first 511 characters are one row, the rest another.
    std::string first = "<0001>{a}" + std::string(511 - 9, 'x');
    EXPECT_EQ(load(first + "<0002>{b}\n"), 1);
    EXPECT_EQ(guarded.table.count, 2);
    EXPECT_STREQ(guarded.table.rows[1].name, "b");
}

// 100 rows fill the table. A 101st row makes the load return 0, and the 0x5a-filled guard shows
// whether anything was written past the last row.
TEST_F(WorkList, HundredRowsFitOneMoreIsRefused) {
    std::string rows;
    for (int i = 0; i < 100; ++i) {
        rows += "<0001>{s" + std::to_string(i) + ".sh}\n";
    }
    EXPECT_EQ(load(rows), 1);
    EXPECT_EQ(guarded.table.count, 100);
    EXPECT_STREQ(guarded.table.rows[99].name, "s99.sh");

    memset(guarded.guard, 0x5a, sizeof(guarded.guard));
    EXPECT_EQ(load(rows + "<0002>{remove_temp_folder}\n"), 0);
    for (char c : guarded.guard) {
        ASSERT_EQ(c, 0x5a) << "written past the table";
    }
    EXPECT_TRUE(logged("work list has more than 100 rows"));
}

// An empty name fails before the table is touched, so count stays 5. A missing file or a folder
// fails after count is reset to 0.
TEST_F(WorkList, FileErrors) {
    guarded.table.count = 5;
    EXPECT_EQ(get_work_list_from_file("", &guarded.table), 0);
    EXPECT_EQ(guarded.table.count, 5);
    EXPECT_TRUE(logged("file name is empty"));

    EXPECT_EQ(get_work_list_from_file(path("missing").c_str(), &guarded.table), 0);
    EXPECT_EQ(guarded.table.count, 0);
    EXPECT_TRUE(logged("failed to read work list from file"));

    ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
    guarded.table.count = 5;
    EXPECT_EQ(get_work_list_from_file(path("folder").c_str(), &guarded.table), 0);
    EXPECT_EQ(guarded.table.count, 0);
    EXPECT_TRUE(logged("failed to read file: " + path("folder")));
}

} // namespace

namespace {

// The package of the table below: its scripts, and which has a "#!" line
// ending in a carriage return.
void package_files(const char* name, void*, script_start_facts* out) {
    // Answers the script lookups of work_list_unstartable_row. present is set for three names
    // only, so a name differing just in case, such as Run.sh, counts as absent. Only crlf.sh
    // reports a carriage return on its "#!" line.
    const std::string n = name;
    out->present = n == "run.sh" || n == "crlf.sh" || n == "a b.sh";
    out->interpreter_cr = n == "crlf.sh";
}

} // namespace

// The first row the walk could not start, as the board refuses the package
// before it leaves the stick; the names as they are for the log call, or
// escaped for a terminal.
TEST_F(WorkList, FirstRowThatCannotStart) {
    // row is the 0-based index returned, while why counts rows from 1. escape chooses whether
    // control bytes in a name appear as \x escapes or as they are.
    const struct {
        const char* rows;
        int escape;
        int row; // -1: every row can start
        const char* why;
    } cases[] = {
        {"<0001>{run.sh}\n<0002>{remove_ut_update_file}\n<0003>{x y}\n<0002>{remove_temp_folder}\n",
         0, -1, ""},
        {"", 0, -1, ""},
        {"<0001>{run.sh}\n<0001>{Run.sh}\n", 0, 1,
         "row 2: <0001> Run.sh: the package holds no script of that name"},
        {"<0001>{a b.sh}\n", 0, 0,
         "row 1: <0001> a b.sh: script name is not a plain file name (only A-Z a-z 0-9 . _ -, "
         "not beginning with -); rename the script a_b.sh, in the package and in the row"},
        {"<0001>{e\x1b]x}\n", 1, 0, "row 1: <0001> e\\x1b]x: script name is not a plain"},
        {"<0001>{e\x1b]x}\n", 0, 0, "row 1: <0001> e\x1b]x: script name is not a plain"},
        {"<0001>{crlf.sh}\n", 0, 0, "row 1: <0001> crlf.sh: the script has CRLF or CR line ends"},
        {"<0002>{remove_temp_folder}\n<0001>{run.sh}\n", 0, 1,
         "row 2: <0001> run.sh: the script comes after remove_temp_folder"},
        {"<0001>{}\n", 0, 0, "row 1: <0001> : script name is empty"},
        {"<0002>{}\n", 0, 0, "row 1: <0002> : function name is empty"},
        {"<0001>{run.sh}\n<0002>{Remove_Temp_Folder}\n<0001>{Run.sh}\n", 0, 1,
         "row 2: <0002> Remove_Temp_Folder: unknown function"},
    };
    // The first refused row decides, so in the last case row 2's unknown function is reported
    // although row 3's Run.sh would be refused too.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        ASSERT_EQ(load(c.rows), 1);
        char why[1024] = "";
        // nullptr is the context pointer handed through to package_files, which ignores it.
        EXPECT_EQ(work_list_unstartable_row(&guarded.table, package_files, nullptr, c.escape, why,
                                            sizeof(why)),
                  c.row);
        // find returning 0 requires why to begin with the expected text; more explanation may
        // follow it.
        EXPECT_EQ(std::string(why).find(c.why), 0u) << why;
    }
}
