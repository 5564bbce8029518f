// File and folder helpers: join, existence, removal of files and flat
// folders, folder creation, file copy.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/base/scoped_handle.h"
#include "common/log/log_c.h"
#include "common/test_utility/test_utility.h"
#include "common/test_utility/work_with_files.h"
#include "test_support.h"

using ut_test::exists;
using ut_test::list_dir;
using ut_test::read_file;
using ut_test::write_file;

namespace {

class FileHelpers : public ut_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        log_everything();
        ASSERT_EQ(mkdir(path("f").c_str(), 0700), 0);
    }
};

TEST(FileName, JoinsWithoutSeparatorAndCuts) {
    char out[8];
    EXPECT_EQ(get_full_file_name("abc", "def", out, sizeof(out)), 6);
    EXPECT_STREQ(out, "abcdef");
    EXPECT_EQ(get_full_file_name("/home/", "file.txt", out, sizeof(out)), 14);
    EXPECT_STREQ(out, "/home/f");
}

TEST_F(FileHelpers, ExistenceIsReadability) {
    write_file(path("f/a"), "a");
    EXPECT_EQ(is_file_existed(path("f/a").c_str()), 1);
    EXPECT_EQ(is_file_existed(path("f").c_str()), 1) << "a folder opens for reading";
    EXPECT_EQ(is_file_existed(path("f/none").c_str()), 0);
    ASSERT_EQ(mkfifo(path("f/fifo").c_str(), 0600), 0);
    EXPECT_EQ(is_file_existed(path("f/fifo").c_str()), 1) << "and a FIFO does not block";
}

TEST_F(FileHelpers, DeleteFile) {
    write_file(path("f/a"), "a");
    EXPECT_EQ(delete_test_file(path("f/a").c_str()), 1);
    EXPECT_FALSE(exists(path("f/a")));
    EXPECT_EQ(delete_test_file(path("f/a").c_str()), 1) << "absent counts as deleted";
    // A path that cannot be opened counts as absent and is left alone.
    ASSERT_EQ(symlink("nowhere", path("f/link").c_str()), 0);
    EXPECT_EQ(delete_test_file(path("f/link").c_str()), 1);
    EXPECT_TRUE(exists(path("f/link")));
    // A folder is removed only when empty.
    ASSERT_EQ(mkdir(path("f/d").c_str(), 0700), 0);
    write_file(path("f/d/x"), "x");
    EXPECT_EQ(delete_test_file(path("f/d").c_str()), 0);
}

// A file looked at before it is opened: only a regular file is opened, by
// its own name or (follow) through a link; the very file looked at.
TEST_F(FileHelpers, OpenIfRegular) {
    write_file(path("f/a"), "a");
    ASSERT_EQ(symlink(path("f/a").c_str(), path("f/to_a").c_str()), 0);
    ASSERT_EQ(mkfifo(path("f/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/null", path("f/to_null").c_str()), 0);
    ut_test::OpenCounter opens({path("f/fifo")});
    const struct {
        const char* name;
        int follow;
        int opened;
        mode_t found; // the type looked at
    } cases[] = {
        {"f/a", 0, 1, S_IFREG},       {"f/a", 1, 1, S_IFREG},       {"f/to_a", 0, 0, S_IFLNK},
        {"f/to_a", 1, 1, S_IFREG},    {"f/fifo", 0, 0, S_IFIFO},    {"f/fifo", 1, 0, S_IFIFO},
        {"f/to_null", 0, 0, S_IFLNK}, {"f/to_null", 1, 0, S_IFCHR}, {"f", 0, 0, S_IFDIR},
        {"f/none", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.follow ? " followed" : ""));
        mode_t found = 1;
        scoped_fd fd(open_if_regular(path(c.name).c_str(), O_RDONLY, c.follow, &found));
        EXPECT_EQ(fd ? 1 : 0, c.opened);
        EXPECT_EQ(found & S_IFMT, c.found);
    }
    EXPECT_EQ(opens.opens(), 0) << "the FIFO is never opened";
    // With O_CREAT a missing file is made; an existing one is opened.
    scoped_fd made(open_if_regular(path("f/new").c_str(), O_WRONLY | O_CREAT, 0, nullptr, 0600));
    EXPECT_TRUE(made);
    EXPECT_TRUE(exists(path("f/new")));
    scoped_fd again(open_if_regular(path("f/new").c_str(), O_WRONLY | O_CREAT, 0));
    EXPECT_TRUE(again);
    EXPECT_FALSE(scoped_fd(open_if_regular(path("f/to_a").c_str(), O_WRONLY | O_CREAT, 0)));
}

// The update file's removal walks down from its top folder through handles:
// a link or a file in place of a folder on the way is not followed, a link
// at the name goes as a link, and anything else but a file at the name
// stays (a line names it). The results are those of a removal by name.
TEST_F(FileHelpers, DeleteFileBelowFollowsNoLink) {
    const std::string top = folder("top");
    const std::string elsewhere = path("elsewhere");
    struct Case {
        const char* name;
        void (*make)(const std::string& top, const std::string& elsewhere);
        int result;
        const char* line; // "" when none; else the line, top's path at "@"
    } const cases[] = {
        {"file",
         [](const std::string& t, const std::string&) {
             ut_test::write_file(t + "var/main_ut", "u");
         },
         1, ""},
        {"absent", [](const std::string&, const std::string&) {}, 1, ""},
        {"link_at_var",
         [](const std::string& t, const std::string& e) {
             ASSERT_EQ(rmdir((t + "var").c_str()), 0);
             ASSERT_EQ(symlink(e.c_str(), (t + "var").c_str()), 0);
         },
         1, "[W] not a folder, not entered: @var is a symbolic link"},
        {"file_at_var",
         [](const std::string& t, const std::string&) {
             ASSERT_EQ(rmdir((t + "var").c_str()), 0);
             ut_test::write_file(t + "var", "v");
         },
         1, "[W] not a folder, not entered: @var is a regular file"},
        {"link_at_name",
         [](const std::string& t, const std::string& e) {
             ASSERT_EQ(symlink((e + "/main_ut").c_str(), (t + "var/main_ut").c_str()), 0);
         },
         1, ""},
        {"folder_at_name",
         [](const std::string& t, const std::string&) {
             ASSERT_EQ(mkdir((t + "var/main_ut").c_str(), 0700), 0);
         },
         1, "[W] not a regular file, not removed: @var/main_ut is a folder"},
        {"fifo_at_name",
         [](const std::string& t, const std::string&) {
             ASSERT_EQ(mkfifo((t + "var/main_ut").c_str(), 0600), 0);
         },
         1, "[W] not a regular file, not removed: @var/main_ut is a FIFO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ut_test::remove_tree(path("top"));
        ut_test::remove_tree(elsewhere);
        ut_test::remove_tree(path("logs"));
        ut_test::reset_log_state();
        ASSERT_EQ(mkdir(path("top").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(path("top/var").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
        write_file(elsewhere + "/main_ut", "of another folder");
        c.make(top, elsewhere);
        struct stat before;
        const int was = lstat(path("top/var/main_ut").c_str(), &before) == 0;
        EXPECT_EQ(delete_file_below(top.c_str(), "var/main_ut"), c.result);
        EXPECT_EQ(read_file(elsewhere + "/main_ut"), "of another folder");
        struct stat after;
        const int is = lstat(path("top/var/main_ut").c_str(), &after) == 0;
        if (c.line[0] == '\0') {
            EXPECT_FALSE(is) << "removed";
            EXPECT_EQ(ut_test::log_messages(), std::vector<std::string>{});
        } else {
            EXPECT_EQ(is, was) << "what is not the update file stays";
            std::string line = c.line;
            line.replace(line.find('@'), 1, top);
            EXPECT_EQ(ut_test::log_messages(), std::vector<std::string>{line});
        }
    }
}

// Whatever stands at the temporary folder's name, the process's own folder
// of an earlier run too, is moved aside whole without being followed, opened
// or emptied, and the folder is made; with every aside name taken it stays as
// it is and no folder is made.
TEST_F(FileHelpers, EntryAtTheFolderNameIsMovedAsideWhole) {
    const std::string made = folder("made");
    write_file(path("victim"), "kept");
    const struct {
        const char* name;
        void (*make)(const std::string& at, const std::string& victim);
        const char* type;
    } cases[] = {
        {"file", [](const std::string& at, const std::string&) { ut_test::write_file(at, "x"); },
         "regular file"},
        {"link",
         [](const std::string& at, const std::string& victim) {
             ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0);
         },
         "symbolic link"},
        {"fifo",
         [](const std::string& at, const std::string&) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); },
         "FIFO"},
        {"own folder with a file",
         [](const std::string& at, const std::string&) {
             ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
             ut_test::write_file(at + "/precious.conf", "own");
         },
         "folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ut_test::remove_tree(path("logs"));
        ut_test::remove_tree(path("made.aside-1"));
        ut_test::reset_log_state();
        c.make(path("made"), path("victim"));
        struct stat st;
        ASSERT_EQ(lstat(path("made").c_str(), &st), 0);
        ut_test::OpenCounter opens({path("victim")});
        ASSERT_EQ(hold_fresh_folder(made.c_str()), 1);
        EXPECT_EQ(opens.opens(), 0);
        EXPECT_EQ(read_file(path("victim")), "kept");
        char line[512];
        snprintf(line, sizeof(line),
                 "[W] found at the temp folder's name and moved aside: %s, a %s (owner %u, mode "
                 "%04o), now %s.aside-1",
                 path("made").c_str(), c.type, static_cast<unsigned>(st.st_uid),
                 static_cast<unsigned>(st.st_mode & 07777), path("made").c_str());
        EXPECT_EQ(ut_test::log_messages(), std::vector<std::string>{line});
        struct stat aside;
        ASSERT_EQ(lstat(path("made.aside-1").c_str(), &aside), 0);
        EXPECT_EQ(aside.st_ino, st.st_ino) << "the very entry, whole";
        ASSERT_EQ(lstat(path("made").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(delete_test_folder(made.c_str()), 1);
    }
    EXPECT_EQ(read_file(path("made.aside-1/precious.conf")), "own");

    // Every aside name taken (the first by the folder above): the folder at
    // the name stays as it is, nothing in it touched, and a line says so.
    ut_test::reset_log_state();
    ut_test::remove_tree(path("logs"));
    for (int n = 2; n <= 8; ++n) {
        write_file(path("made.aside-") + std::to_string(n), "taken");
    }
    ASSERT_EQ(mkdir(path("made").c_str(), 0755), 0);
    write_file(path("made/precious.conf"), "theirs");
    EXPECT_EQ(set_aside_entry(made.c_str()), 0);
    EXPECT_EQ(hold_fresh_folder(made.c_str()), 0);
    EXPECT_EQ(held_folder_fd(), -1);
    EXPECT_EQ(read_file(path("made/precious.conf")), "theirs");
    EXPECT_EQ(read_file(path("made.aside-8")), "taken");
    const std::vector<std::string> lines = ut_test::log_messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[E] found at the temp folder's name and left as it is, nothing in it "
                        "touched: " +
                            path("made") + ", a folder (owner " + std::to_string(geteuid()) +
                            ", mode 0755); it could not be moved aside to " + path("made") +
                            ".aside-1 to -8: every one of these names is taken");
    EXPECT_EQ(lines[1], lines[0]);
}

// The folder an earlier intake made and left (its work list did not remove
// it) carries its own mark: it is emptied and removed, never moved aside. A
// copy of it, mark and all, is another folder, and is moved aside whole.
TEST_F(FileHelpers, EarlierOwnFolderIsRemovedItsCopyMovedAside) {
    const std::string made = folder("made");
    ASSERT_EQ(hold_fresh_folder(made.c_str()), 1);
    write_file(path("made/update.sh"), "old");
    release_held_folder();
    ASSERT_EQ(system(("cp -a '" + path("made") + "' '" + path("copy") + "'").c_str()), 0);
    ut_test::remove_tree(path("logs"));
    ut_test::reset_log_state();
    ASSERT_EQ(hold_fresh_folder(made.c_str()), 1);
    EXPECT_EQ(
        ut_test::log_messages(),
        std::vector<std::string>{"[I] temp folder of an earlier intake removed: " + path("made")});
    EXPECT_FALSE(exists(path("made.aside-1")));
    EXPECT_FALSE(exists(path("made/update.sh")));
    release_held_folder();
    ut_test::remove_tree(path("made"));

    ASSERT_EQ(rename(path("copy").c_str(), path("made").c_str()), 0);
    ut_test::remove_tree(path("logs"));
    ut_test::reset_log_state();
    ASSERT_EQ(hold_fresh_folder(made.c_str()), 1);
    const std::vector<std::string> lines = ut_test::log_messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[W] found at the temp folder's name and moved aside: ", 0), 0u)
        << lines[0];
    EXPECT_EQ(read_file(path("made.aside-1/update.sh")), "old");
    release_held_folder();
}

TEST_F(FileHelpers, DeleteFolderAbsentOrNotAFolder) {
    EXPECT_EQ(delete_test_folder(folder("none").c_str()), 1);
    write_file(path("plain"), "p");
    EXPECT_EQ(delete_test_folder(folder("plain").c_str()), 1);
    EXPECT_TRUE(exists(path("plain")));
}

TEST_F(FileHelpers, DeleteFolderOfFilesAndEmptyFolder) {
    write_file(path("f/a"), "a");
    write_file(path("f/.hidden"), "h");
    EXPECT_EQ(delete_test_folder(folder("f").c_str()), 1);
    EXPECT_FALSE(exists(path("f")));
    ASSERT_EQ(mkdir(path("e").c_str(), 0700), 0);
    EXPECT_EQ(delete_test_folder(folder("e").c_str()), 1);
    EXPECT_FALSE(exists(path("e")));
}

TEST_F(FileHelpers, DeleteFolderStopsAtSubFolder) {
    for (int i = 0; i < 20; ++i) {
        write_file(path("f/file" + std::to_string(i)), "x");
    }
    ASSERT_EQ(mkdir(path("f/sub").c_str(), 0700), 0);
    EXPECT_EQ(delete_test_folder(folder("f").c_str()), 0);
    EXPECT_TRUE(exists(path("f/sub")));
    EXPECT_TRUE(exists(path("f")));
}

TEST_F(FileHelpers, DeleteFolderWithHiddenSubFolders) {
    ASSERT_EQ(mkdir(path("f/.empty").c_str(), 0700), 0);
    EXPECT_EQ(delete_test_folder(folder("f").c_str()), 1);
    EXPECT_FALSE(exists(path("f")));

    ASSERT_EQ(mkdir(path("g").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(path("g/.full").c_str(), 0700), 0);
    write_file(path("g/.full/x"), "x");
    EXPECT_EQ(delete_test_folder(folder("g").c_str()), 0);
    EXPECT_TRUE(exists(path("g/.full/x")));
}

// The folder the daemon made and holds is removed as a flat folder by its
// name is: it stops at the first sub-folder, and removes an empty hidden one
// like a file.
TEST_F(FileHelpers, HeldFolderIsRemovedAsAFlatFolder) {
    struct Case {
        const char* what;
        const char* sub;    // a folder made inside
        const char* in_sub; // a file made in it, or nullptr
        int removed;
    };
    const Case cases[] = {
        {"a sub-folder", "sub", nullptr, 0},
        {"an empty hidden sub-folder", ".empty", nullptr, 1},
        {"a hidden sub-folder with a file", ".full", "x", 0},
    };
    for (int held = 0; held <= 1; ++held) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (held ? ", held" : ", by its name"));
            const std::string made = folder("made");
            if (held) {
                ASSERT_EQ(hold_fresh_folder(made.c_str()), 1);
            } else {
                ASSERT_EQ(mkdir(path("made").c_str(), 0700), 0);
            }
            write_file(path("made/a"), "a");
            const std::string sub = path("made/") + c.sub;
            ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
            if (c.in_sub != nullptr) {
                write_file(sub + "/" + c.in_sub, "x");
            }
            EXPECT_EQ(delete_test_folder(made.c_str()), c.removed);
            EXPECT_EQ(exists(path("made")), c.removed == 0);
            EXPECT_EQ(exists(sub), c.removed == 0);
            EXPECT_EQ(held_folder_fd(), -1);
            if (exists(path("made"))) {
                ASSERT_EQ(system(("rm -rf '" + path("made") + "'").c_str()), 0);
            }
        }
    }
}

TEST_F(FileHelpers, DeleteFolderWithEntryPathBeyond255) {
    // The folder path and the entry name together pass 255 characters: the
    // entry is not reached, stays, and the folder stays; by its name and as
    // the held folder alike.
    std::string deep = path("f/") + std::string(250 - path("f/").size(), 'd');
    for (int held = 0; held <= 1; ++held) {
        SCOPED_TRACE(held ? "held" : "by its name");
        if (held) {
            ASSERT_EQ(hold_fresh_folder((deep + "/").c_str()), 1);
        } else {
            ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
        }
        std::string name(20, 'n');
        write_file(deep + "/" + name, "x");
        EXPECT_EQ(delete_test_folder((deep + "/").c_str()), 0);
        EXPECT_TRUE(exists(deep + "/" + name));
        EXPECT_EQ(held_folder_fd(), -1);
        ut_test::remove_tree(deep);
    }
}

TEST_F(FileHelpers, DeleteFolderWithCutPathRemovesNothingElse) {
    // Cut to 255 characters, the long name's path would name the short
    // file beside it: that file stays, and so does the long one.
    std::string deep = path("f/") + std::string(240 - path("f/").size(), 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    std::string long_name(30, 'n');
    std::string cut_name = long_name.substr(0, 255 - deep.size() - 1);
    write_file(deep + "/" + long_name, "long");
    write_file(deep + "/" + cut_name, "decoy");
    EXPECT_EQ(delete_test_folder((deep + "/").c_str()), 0);
    EXPECT_EQ(read_file(deep + "/" + cut_name), "decoy");
    EXPECT_EQ(read_file(deep + "/" + long_name), "long");
}

TEST_F(FileHelpers, DeleteFolderNeverFollowsLinks) {
    ASSERT_EQ(mkdir(path("target").c_str(), 0700), 0);
    write_file(path("target/precious"), "p");
    write_file(path("victim"), "v");
    // The folder's own name is a link: the link goes, its target stays.
    for (const char* given : {"f_link/", "f_link"}) {
        SCOPED_TRACE(given);
        ASSERT_EQ(symlink(path("target").c_str(), path("f_link").c_str()), 0);
        EXPECT_EQ(delete_test_folder(path(given).c_str()), 1);
        struct stat st;
        EXPECT_NE(lstat(path("f_link").c_str(), &st), 0);
        EXPECT_EQ(read_file(path("target/precious")), "p");
    }
    // Links inside the folder go as links, dangling ones too.
    ASSERT_EQ(symlink(path("victim").c_str(), path("f/to_file").c_str()), 0);
    ASSERT_EQ(symlink(path("target").c_str(), path("f/to_folder").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", path("f/dangling").c_str()), 0);
    EXPECT_EQ(delete_test_folder(folder("f").c_str()), 1);
    EXPECT_FALSE(exists(path("f")));
    EXPECT_EQ(read_file(path("victim")), "v");
    EXPECT_EQ(read_file(path("target/precious")), "p");
}

TEST_F(FileHelpers, DeleteFolderStopsAtMountPoint) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting needs root";
    }
    // A private mount namespace of the test process, so that the mount is
    // seen by nobody else.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount("tmpfs", path("f").c_str(), "tmpfs", 0, "size=64k"), 0);
    write_file(path("f/kept"), "k");
    EXPECT_EQ(delete_test_folder(folder("f").c_str()), 0);
    EXPECT_EQ(read_file(path("f/kept")), "k");
    umount2(path("f").c_str(), MNT_DETACH);
    // The held folder with a file system mounted on it (by a script): the
    // same refusal, neither the mounted files nor the folder's own touched.
    ASSERT_EQ(hold_fresh_folder(folder("held").c_str()), 1);
    write_file(path("held/own"), "o");
    ASSERT_EQ(mount("tmpfs", path("held").c_str(), "tmpfs", 0, "size=64k"), 0);
    write_file(path("held/kept"), "k");
    EXPECT_EQ(delete_test_folder(folder("held").c_str()), 0);
    EXPECT_EQ(read_file(path("held/kept")), "k");
    umount2(path("held").c_str(), MNT_DETACH);
    EXPECT_EQ(read_file(path("held/own")), "o");
}

TEST_F(FileHelpers, NameTakenNeverLooksThroughLinks) {
    ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
    EXPECT_EQ(is_name_taken(path("dangling").c_str()), 1);
    EXPECT_EQ(is_name_taken(path("f").c_str()), 1);
    EXPECT_EQ(is_name_taken(path("none").c_str()), 0);
}

TEST_F(FileHelpers, CreateFreshFolder) {
    // Mode 0700 whatever the file-creation mask takes away.
    mode_t old_mask = ::umask(0277);
    EXPECT_EQ(create_fresh_folder(folder("new").c_str()), 1);
    ::umask(old_mask);
    struct stat st;
    ASSERT_EQ(lstat(path("new").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Anything already there by that name is not taken for it.
    ASSERT_EQ(chmod(path("f").c_str(), 0777), 0);
    EXPECT_EQ(create_fresh_folder(folder("f").c_str()), 0);
    ASSERT_EQ(lstat(path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u) << "an existing folder is not touched";
    ASSERT_EQ(symlink(path("f").c_str(), path("link").c_str()), 0);
    EXPECT_EQ(create_fresh_folder(folder("link").c_str()), 0);
    write_file(path("plain"), "p");
    EXPECT_EQ(create_fresh_folder(folder("plain").c_str()), 0);
    EXPECT_EQ(create_fresh_folder(folder("missing/child").c_str()), 0);
}

// The held folder is reached through its handle whatever its name stands
// for: renamed away and replaced by a folder of the same name with files of
// the same names, the helpers still read, change and remove its own files.
TEST_F(FileHelpers, HeldFolderIsReachedThroughItsHandle) {
    const std::string made = folder("made");
    mode_t old_mask = ::umask(0277);
    ASSERT_EQ(hold_fresh_folder(made.c_str()), 1);
    ::umask(old_mask);
    struct stat st;
    ASSERT_EQ(lstat(path("made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(is_held_folder_at_its_name(), 1);
    const std::string script = made + "s.sh";
    scoped_fd out(open_path(script.c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_TRUE(out);
    ASSERT_EQ(write(out.get(), "own", 3), 3);
    out.close();

    ASSERT_EQ(rename(path("made").c_str(), path("away").c_str()), 0);
    ASSERT_EQ(mkdir(path("made").c_str(), 0777), 0);
    write_file(path("made/s.sh"), "other");
    ASSERT_EQ(chmod(path("made/s.sh").c_str(), 0600), 0);
    EXPECT_EQ(is_held_folder_at_its_name(), 0);
    EXPECT_STREQ(name_in_held_folder(script.c_str()), "s.sh");
    EXPECT_EQ(name_in_held_folder((made + "x/y").c_str()), nullptr);
    EXPECT_EQ(name_in_held_folder(path("f/s.sh").c_str()), nullptr);

    scoped_file f(fopen_path(script.c_str(), "rb"));
    ASSERT_TRUE(f);
    char text[8] = "";
    EXPECT_EQ(fread(text, 1, sizeof(text) - 1, f.get()), 3u);
    EXPECT_STREQ(text, "own");
    f.close();
    EXPECT_EQ(script_on(script.c_str(), 1), 1);
    ASSERT_EQ(stat(path("away/s.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0711u);
    ASSERT_EQ(stat(path("made/s.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file put at the name is not touched";
    // Another process reaches the held file by the path through the handle.
    char through[256];
    ASSERT_LT(held_folder_path("s.sh", through, sizeof(through)), 256);
    EXPECT_EQ(read_file(through), "own");

    // A link put into the held folder is not followed.
    ASSERT_EQ(symlink(path("made/s.sh").c_str(), path("away/link").c_str()), 0);
    EXPECT_EQ(is_file_existed((made + "link").c_str()), 0);
    EXPECT_EQ(delete_test_file(script.c_str()), 1);
    EXPECT_FALSE(exists(path("away/s.sh")));
    EXPECT_TRUE(exists(path("made/s.sh")));
    // Removing the folder by its name empties the held one and lets it go;
    // the folder put at the name is not the held one's to remove.
    EXPECT_EQ(delete_test_folder(made.c_str()), 1);
    EXPECT_EQ(held_folder_fd(), -1);
    EXPECT_EQ(list_dir(path("away")).size(), 0u);
    EXPECT_EQ(read_file(path("made/s.sh")), "other");

    // Still at its name, the held folder goes with its files.
    ASSERT_EQ(hold_fresh_folder(folder("kept").c_str()), 1);
    write_file(path("kept/a"), "a");
    EXPECT_EQ(delete_test_folder(folder("kept").c_str()), 1);
    EXPECT_EQ(held_folder_fd(), -1);
    EXPECT_FALSE(exists(path("kept")));
}

TEST_F(FileHelpers, CreateFolder) {
    ::umask(022);
    EXPECT_EQ(create_test_folder(path("f").c_str()), 1);
    EXPECT_EQ(create_test_folder(path("new").c_str()), 1);
    struct stat st;
    ASSERT_EQ(stat(path("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(create_test_folder(path("missing/child").c_str()), 0);
    EXPECT_FALSE(exists(path("missing")));
}

TEST_F(FileHelpers, CopyFile) {
    ::umask(022);
    std::string data;
    for (int i = 0; i < 20000; ++i) {
        data += static_cast<char>(i * 7);
    }
    write_file(path("src"), data);
    EXPECT_EQ(copy_one_file(path("src").c_str(), path("dst").c_str()), 1);
    EXPECT_EQ(read_file(path("dst")), data);
    struct stat st;
    ASSERT_EQ(stat(path("dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FileHelpers, CopyEmptyFileAndOverLongerDestination) {
    write_file(path("empty"), "");
    EXPECT_EQ(copy_one_file(path("empty").c_str(), path("dst").c_str()), 1);
    EXPECT_EQ(ut_test::file_size(path("dst")), 0);
    // A copy equals its source: an older, longer destination is emptied.
    write_file(path("short"), "abc");
    write_file(path("long"), "0123456789");
    EXPECT_EQ(copy_one_file(path("short").c_str(), path("long").c_str()), 1);
    EXPECT_EQ(read_file(path("long")), "abc");
}

TEST_F(FileHelpers, CopyTakesNothingThroughALinkOrNode) {
    write_file(path("board_file"), "of the board");
    ASSERT_EQ(symlink(path("board_file").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    for (const char* source : {"link", "fifo", "f"}) {
        SCOPED_TRACE(source);
        EXPECT_EQ(copy_one_file(path(source).c_str(), path("dst").c_str()), 0);
        EXPECT_FALSE(exists(path("dst")));
        EXPECT_NE(ut_test::all_log_text().find("error with read from file: " + path(source)),
                  std::string::npos);
    }
    // Nor is anything written through a link in the destination's place.
    write_file(path("src"), "data");
    ASSERT_EQ(symlink(path("board_file").c_str(), path("dst_link").c_str()), 0);
    EXPECT_EQ(copy_one_file(path("src").c_str(), path("dst_link").c_str()), 0);
    EXPECT_EQ(read_file(path("board_file")), "of the board");
}

TEST_F(FileHelpers, CopyFailures) {
    EXPECT_EQ(copy_one_file(path("missing").c_str(), path("dst").c_str()), 0);
    EXPECT_FALSE(exists(path("dst")));
    write_file(path("src"), "data");
    EXPECT_EQ(copy_one_file(path("src").c_str(), path("nodir/dst").c_str()), 0);
    // A source that opens but cannot be read (a folder) is a failed copy,
    // not a short one.
    EXPECT_EQ(copy_one_file(path("f").c_str(), path("dst2").c_str()), 0);
    std::string log = ut_test::all_log_text();
    EXPECT_NE(log.find("error with read from file: " + path("missing")), std::string::npos);
    EXPECT_NE(log.find("error with write to file: " + path("nodir/dst")), std::string::npos);
    EXPECT_NE(log.find("error with read from file: " + path("f")), std::string::npos);
}

// A disk that fills during the copy (here a file-size limit) leaves no
// partial copy behind.
TEST_F(FileHelpers, FailedCopyRemovesItsPartialCopy) {
    write_file(path("src"), std::string(100000, 'x'));
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct sigaction ignore = {};
    struct sigaction old_action = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
    struct rlimit small = old_limit;
    small.rlim_cur = 20000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int copied = copy_one_file(path("src").c_str(), path("dst").c_str());
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &old_action, nullptr);
    EXPECT_EQ(copied, 0);
    EXPECT_FALSE(exists(path("dst")));
    EXPECT_NE(ut_test::all_log_text().find("error with write to file: " + path("dst")),
              std::string::npos);
}

} // namespace
