// The memory watch's and the service settings' handlers at the board's own
// paths, in a mount namespace of the test's own: /home is a tmpfs, and for
// the watch /proc is one too, showing a single process as main with the
// resident memory of the case. The pid file is new, so main counts as young
// and a kill that is due is held back: the test sees the decision, never a
// kill (the kill itself is proven end to end). The process shown is pid 1,
// the machine's init, which a kill from within its pid namespace never
// reaches, so that a kill made all the same would do nothing; the test's
// own pid would not do under qemu-arm, which shows its own /proc/<pid>/
// files for it. Needs root.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "src/data_ut.h"
#include "src/service_task/service_task.h"
#include "test_support.h"

namespace {

using ut_test::write_file;

class Handlers : public ut_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            GTEST_SKIP() << "needs root for a mount namespace";
        }
        ASSERT_EQ(mount("tmpfs", "/home", "tmpfs", 0, "mode=0755"), 0);
        home_ = true;
        init_vars();
    }
    void TearDown() override {
        if (proc_) {
            umount2("/proc", MNT_DETACH);
        }
        if (home_) {
            umount2("/home", MNT_DETACH);
        }
        init_vars();
        TempDirTest::TearDown();
    }

    // Pid 1 as /proc shows it to the watch: main, holding rss_kb; and the
    // pid file that names it.
    void show_main(int rss_kb) {
        if (!proc_) {
            ASSERT_EQ(mount("tmpfs", "/proc", "tmpfs", 0, "mode=0755"), 0);
            proc_ = true;
        }
        const std::string dir = "/proc/1";
        mkdir(dir.c_str(), 0555);
        write_file(dir + "/cmdline", std::string("main\0", 5));
        write_file(dir + "/status",
                   "Name:\tmain\nVmRSS:\t  " + std::to_string(rss_kb) + " kB\nThreads:\t1\n");
        mkdir("/home/velmarok", 0755);
        mkdir("/home/velmarok/var", 0755);
        write_file(MAIN_PID_FILE, "1\n");
    }

    bool proc_ = false;
    bool home_ = false;
};

// 614400 kB is the limit: a main that holds it is watched on, one that
// holds more is due for the kill (its memory and pid forgotten, the line
// that says why written), held back here as main is young.
TEST_F(Handlers, MemoryCheckAtTheLimit) {
    log_everything_in_one_file();
    const struct {
        int rss_kb;
        bool over;
    } cases[] = {{614399, false}, {614400, false}, {614404, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rss_kb);
        show_main(c.rss_kb);
        init_vars();
        cur_state = STATE_CHECK_MEM;
        EXPECT_EQ(F_memory_chack(), 1);
        EXPECT_EQ(cur_state, STATE_CHECK_MEM);
        EXPECT_EQ(cur_rss_mem, c.over ? 0 : c.rss_kb);
        EXPECT_EQ(main_pid_id, c.over ? 0 : 1);
        const std::string line =
            "used memory = " + std::to_string(c.rss_kb) + ", can be overflow - need restart main";
        EXPECT_EQ(ut_test::all_log_text().find(line) != std::string::npos, c.over);
    }
}

// The settings file switches the watch off with any number but 0; without
// a usable number the watch runs (main_regim 0), and each read starts anew.
TEST_F(Handlers, SettingsDefaultToTheWatch) {
    const struct {
        const char* name;
        const char* text; // nullptr: no file
        int result;
        int regim;
    } cases[] = {
        {"no_file", nullptr, 0, 0}, {"empty", "", 0, 0},
        {"one", "1", 1, 1},         {"zero", "0\n", 1, 0},
        {"minus_one", "-1", 0, 0},  {"minus_two", "-2", 1, -2},
        {"text", "abc", 0, 0},      {"blanks_first", "  7 any text", 1, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(SERVICE_SETTINGS_FILE);
        if (c.text != nullptr) {
            write_file(SERVICE_SETTINGS_FILE, c.text);
        }
        main_regim = 5;
        EXPECT_EQ(F_get_settings(), c.result);
        EXPECT_EQ(main_regim, c.regim);
    }
}

} // namespace
