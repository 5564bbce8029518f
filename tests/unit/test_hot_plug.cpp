// What the hot-plug service reads and keeps: the stick disks of the
// kernel's device list, the watch's kills, and the receipt's duration.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/signing/receipt_format.h"
#include "src/service_task/kill_history.h"
#include "src/start_task/stick_disks.h"
#include "test_support.h"

namespace {

std::vector<std::string> names(const std::string& text) {
    stick_disks disks;
    stick_disks_parse(text.data(), static_cast<int>(text.size()), &disks);
    std::vector<std::string> out;
    for (int i = 0; i < disks.count; ++i) {
        out.push_back(disks.disks[i].name);
        EXPECT_EQ(disks.disks[i].sequence, 0u);
    }
    return out;
}

const char kMmc[] = " 179       0 mmcblk0 1735 313 123802 2624 9 1 80 12 0 1424 2636 0 0 0 0\n";
const char kLoop[] = "   7       0 loop0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";

TEST(StickDisks, EachDiskTheStartUpSearchWouldTakeOnce) {
    using Names = std::vector<std::string>;
    const struct {
        std::string text;
        Names disks;
    } cases[] = {
        {"", {}},
        {std::string(kMmc) + kLoop, {}},
        // A disk and its partitions: the disk, once.
        {std::string(kMmc) + "   8      16 sdb 1 0\n   8      17 sdb1 1 0\n   8      18 sdb2 1 0\n",
         {"sdb"}},
        // A partition line alone (the disk's line cut off) still names it.
        {"   8      17 sdb1 1 0\n", {"sdb"}},
        {"   8       0 sda 1 0\n   8      32 sdc 1 0\n   8      96 sdg 1 0\n",
         {"sda", "sdc", "sdg"}},
        // Drive letters beyond g, and names that only contain "sd", are none.
        {"   8     112 sdh 1 0\n 259       0 nvme0n1 1 0\n 253       0 dm-0 sdx 1\n", {}},
        // The last line without its line end, a line without blanks.
        {"sdb\n   8      48 sdd 1 0", {"sdd"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names(c.text), c.disks) << c.text;
    }
    // More disks than kept: the first ones.
    std::string many;
    for (char letter = 'a'; letter <= 'g'; ++letter) {
        many += std::string("   8       0 sd") + letter + " 1 0\n";
    }
    many += many;
    EXPECT_EQ(names(many).size(), static_cast<size_t>(STICK_DISKS_MAX));
}

TEST(StickDisks, UnreadableListIsSaid) {
    stick_disks disks;
    disks.count = 3;
    EXPECT_EQ(stick_disks_read("/nonexistent/diskstats", &disks), 0);
    EXPECT_EQ(disks.count, 0);
}

stick_disk disk(const char* name, uint64_t sequence) {
    stick_disk d = {};
    snprintf(d.name, sizeof(d.name), "%s", name);
    d.sequence = sequence;
    return d;
}

TEST(StickDisks, NewOnlyByNameOrByTwoKnownSequencesThatDiffer) {
    const struct {
        stick_disk noted;
        stick_disk now;
        int same;
    } cases[] = {
        {disk("sdc", 7), disk("sdc", 7), 1},
        {disk("sdc", 7), disk("sdc", 8), 0},
        {disk("sdc", 7), disk("sdd", 7), 0},
        // Unread on either side (a disk the kernel is still adding, a
        // kernel without the numbers): the same stick.
        {disk("sdc", 0), disk("sdc", 8), 1},
        {disk("sdc", 7), disk("sdc", 0), 1},
        {disk("sdc", 0), disk("sdc", 0), 1},
        {disk("sdc", 0), disk("sdd", 0), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stick_disk_same(&c.noted, &c.now), c.same)
            << c.noted.name << " " << c.noted.sequence << ", " << c.now.name << " "
            << c.now.sequence;
    }
}

TEST(StickDisks, NotedKeepsWhatIsStillInAndLearnsItsSequence) {
    stick_disks noted = {};
    const stick_disk b = disk("sdb", 3), c = disk("sdc", 0), d = disk("sdd", 5);
    stick_disks_note(&noted, &b);
    stick_disks_note(&noted, &c);
    stick_disks_note(&noted, &d);
    stick_disks_note(&noted, &b);
    ASSERT_EQ(noted.count, 3);
    // sdb gone; sdc now numbered; sdd plugged in again under a new number.
    stick_disks now = {};
    now.count = 2;
    now.disks[0] = disk("sdc", 9);
    now.disks[1] = disk("sdd", 6);
    stick_disks_keep_present(&noted, &now);
    ASSERT_EQ(noted.count, 1);
    EXPECT_STREQ(noted.disks[0].name, "sdc");
    EXPECT_EQ(noted.disks[0].sequence, 9u);
    EXPECT_EQ(stick_disks_find(&noted, &now.disks[0]), 0);
    EXPECT_EQ(stick_disks_find(&noted, &now.disks[1]), -1);
    // Once learnt, a new number is a new stick.
    const stick_disk again = disk("sdc", 10);
    EXPECT_EQ(stick_disks_find(&noted, &again), -1);
    // Full: nothing more noted.
    stick_disks full = {};
    for (int i = 0; i < STICK_DISKS_MAX + 2; ++i) {
        const stick_disk each = disk("sda", static_cast<uint64_t>(i + 1));
        stick_disks_note(&full, &each);
    }
    EXPECT_EQ(full.count, STICK_DISKS_MAX);
}

class StickDiskReady : public ut_test::TempDirTest {};

// Only a block device is opened; one the kernel cannot open yet is tried
// again, then said. (Making block nodes needs root: skipped otherwise.)
TEST_F(StickDiskReady, OpensBlockDevicesAloneAndSaysOneThatCannotBe) {
    ASSERT_EQ(stick_disk_wait_ready(path("none").c_str(), 3, 1000), 0);
    ut_test::write_file(path("file"), "not a disk");
    ASSERT_EQ(symlink("/dev/null", path("link").c_str()), 0);
    EXPECT_EQ(stick_disk_wait_ready(path("file").c_str(), 3, 1000), 0);
    EXPECT_EQ(stick_disk_wait_ready(path("link").c_str(), 3, 1000), 0);
    EXPECT_EQ(stick_disk_wait_ready("/dev/null", 3, 1000), 0);
    // Major 240, kept for local use: no driver answers it.
    if (mknod(path("unanswered").c_str(), S_IFBLK | 0600, makedev(240, 0)) != 0) {
        GTEST_SKIP() << "no block nodes made here: " << strerror(errno);
    }
    errno = 0;
    EXPECT_EQ(stick_disk_wait_ready(path("unanswered").c_str(), 3, 1000), -1);
    EXPECT_TRUE(errno == ENXIO || errno == EACCES) << strerror(errno);
}

TEST(KillHistory, KeepsTheLastKillsOldestFirstAndCountsAll) {
    kill_history history = {};
    EXPECT_EQ(kill_history_kept(&history), 0);
    for (int i = 1; i <= KILLS_KEPT + 3; ++i) {
        kill_history_add(&history, 1000 + i, 614400 + i);
    }
    EXPECT_EQ(history.total, KILLS_KEPT + 3);
    ASSERT_EQ(kill_history_kept(&history), KILLS_KEPT);
    for (int i = 0; i < KILLS_KEPT; ++i) {
        EXPECT_EQ(kill_history_at(&history, i)->time, 1000 + 4 + i);
        EXPECT_EQ(kill_history_at(&history, i)->rss_kb, 614400 + 4 + i);
    }
    kill_history few = {};
    kill_history_add(&few, 7, 8);
    kill_history_add(&few, 9, 10);
    ASSERT_EQ(kill_history_kept(&few), 2);
    EXPECT_EQ(kill_history_at(&few, 0)->time, 7);
    EXPECT_EQ(kill_history_at(&few, 1)->rss_kb, 10);
}

TEST(ReceiptDuration, PartsAboveZeroOnly) {
    const struct {
        long long seconds;
        const char* text;
    } cases[] = {
        {0, "0 s"},
        {59, "59 s"},
        {60, "1 min"},
        {3600, "1 h"},
        {3661, "1 h 1 min 1 s"},
        {86400 + 5, "1 d 5 s"},
        {400LL * 86400 + 23 * 3600 + 59 * 60 + 59, "400 d 23 h 59 min 59 s"},
    };
    for (const auto& c : cases) {
        char out[64];
        receipt_duration_text(c.seconds, out, sizeof(out));
        EXPECT_STREQ(out, c.text) << c.seconds;
    }
}

} // namespace
