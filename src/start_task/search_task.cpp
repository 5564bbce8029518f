#include "search_task.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../../common/log/log_c.h"
#include "../../common/test_utility/file_pack.h"
#include "../../common/test_utility/test_utility.h"
#include "../../common/test_utility/work_with_files.h"
#include "../data_ut.h"
#include "board_policy.h"
#include "receipt.h"
#include "signature_check.h"

namespace {

const char* const TASK_FILE_NAME = "command.f";
const char* const WORK_LIST_FILE_NAME = "work_list.f";

// The package may be run by anyone: its scripts are what it carries.
const int PACKAGE_MODE = 0777;

// The handler's end: the next state follows from whether a work list loaded.
int end_of_task_search() {
    cur_state = task_detected == 1 ? STATE_TASK_EXECUTE : STATE_GET_SETTINGS;
    return 1;
}

// The end after a package was found and not taken in: the stick tells the
// engineer why.
int package_refused() {
    // What is left in the folder stays as the name shows it; the handle goes.
    release_held_folder();
    receipt_write(0);
    return end_of_task_search();
}

// A script of the package as the walk will find it: a regular file in the
// folder unpacked into, and its first line.
void read_unpacked_script(const char* name, void*, script_start_facts* out) {
    out->present = 0;
    out->interpreter_cr = 0;
    struct stat st;
    const int folder = held_folder_fd();
    if (folder < 0 || fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
        return;
    }
    out->present = 1;
    const int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // The walk finds out what it can do with it.
        LOG_MSG(LVL_WARNING, "failed to read the first line of script: %s: %s", name,
                strerror(errno));
        return;
    }
    // The kernel reads a "#!" line from the first bytes of the file.
    char head[256];
    const ssize_t n = read(fd, head, sizeof(head));
    close(fd);
    out->interpreter_cr = n > 0 && interpreter_ends_in_cr(head, static_cast<int>(n));
}

} // namespace

// Everything on the stick is the stick holder's: its names, links and nodes.
// The package is copied, changed and removed only as the regular file it is
// by its own name; nothing is reached through a link on the stick.
int F_search_for_task() {
    task_detected = 0;
    char package[256];
    if (get_full_file_name(dev_path, TASK_FILE_NAME, package, sizeof(package)) >=
        static_cast<int>(sizeof(package))) {
        // A cut path names another file: no package can be reached.
        LOG_MSG(LVL_INFO, "failed to find task file: %s%s", dev_path, TASK_FILE_NAME);
        return end_of_task_search();
    }
    // A device node, a FIFO, a socket or a folder by that name is no
    // package, and is never opened (a line names it). A link goes on, to be
    // refused by the copy.
    struct stat st;
    if (lstat(package, &st) != 0 || (!S_ISLNK(st.st_mode) && !is_regular_file_there(package, 0))) {
        LOG_MSG(LVL_INFO, "failed to find task file: %s", package);
        return end_of_task_search();
    }
    receipt_package_found(S_ISLNK(st.st_mode) ? -1 : static_cast<int64_t>(st.st_size));

    // An empty temporary folder of the daemon's own, made anew. Whatever
    // stands at its name was not made in this intake: the suite's user can
    // rename any folder of the product folder to it, root's too, so it is
    // moved aside whole and never emptied or removed by the name (when it
    // cannot be, a line says so, and nothing of it is touched). Held open
    // from here through the walk: every later step reaches the folder made
    // here, whatever its name stands for by then.
    if (!hold_fresh_folder(UT_TEMP_FOLDER)) {
        LOG_MSG(LVL_ERROR, "failed to create temp folder for task file: %s", UT_TEMP_FOLDER);
        return package_refused();
    }

    // The temporary folder lies on the recorder's data partition: a package
    // that would fill it stays on the stick.
    if (!check_room_for_package(package, UT_TEMP_FOLDER)) {
        return package_refused();
    }
    char copy[256];
    get_full_file_name(UT_TEMP_FOLDER, TASK_FILE_NAME, copy, sizeof(copy));
    // A board that checks signatures hashes the package while it copies it:
    // the stick and the copy are read once for it.
    copy_sink sink = nullptr;
    if (signatures_checked()) {
        package_hash_begin();
        sink = package_hash_feed;
    }
    if (!copy_one_file(package, copy, sink, nullptr)) {
        LOG_MSG(LVL_ERROR, "failed to copy task file: from [%s] to [%s]", package, copy);
        return package_refused();
    }
    // The receipt names the package by its size and stored checksum.
    receipt_package_copied(copy);
    // Signed packages: checked on the copy, before anything is unpacked.
    if (!check_package_signature(package, copy)) {
        // Nothing of a refused package stays on the board.
        delete_test_file(copy);
        return package_refused();
    }

    // The unpacker may unscramble the file it is given in place: always the
    // copy, never the package on the stick.
    if (!unpack_files(copy, UT_TEMP_FOLDER, 1)) {
        LOG_MSG(LVL_ERROR, "failed to unpack task file");
        return package_refused();
    }
    if (!delete_test_file(copy)) {
        LOG_MSG(LVL_ERROR, "failed to delete packed from temp folder");
    }

    char list[256];
    get_full_file_name(UT_TEMP_FOLDER, WORK_LIST_FILE_NAME, list, sizeof(list));
    if (!is_file_existed(list)) {
        LOG_MSG(LVL_ERROR, "failed to find work_list file: %s", list);
        delete_test_folder(UT_TEMP_FOLDER);
        return package_refused();
    }
    if (!get_work_list_from_file(list, &work_list)) {
        LOG_MSG(LVL_ERROR, "failed to get work list from file: %s", list);
        delete_test_folder(UT_TEMP_FOLDER);
        return package_refused();
    }
    // A row that cannot start would spend the package for nothing: it stays
    // on the stick, and the receipt says which row and what to do.
    char why[LOG_TEXT_SIZE];
    if (work_list_unstartable_row(&work_list, read_unpacked_script, nullptr, 0, why, sizeof(why)) >=
        0) {
        LOG_MSG(LVL_ERROR, "package refused: %s", why);
        delete_test_folder(UT_TEMP_FOLDER);
        return package_refused();
    }
    // A sequenced package is spent here, before it leaves the stick and
    // before its first row: a power cut from now on never runs it again.
    if (!commit_package_sequence()) {
        delete_test_folder(UT_TEMP_FOLDER);
        return package_refused();
    }
    LOG_MSG(LVL_INFO, "work list was created");
    task_detected = 1;

    // Removed from the stick only now, so that it runs once. The mode change
    // is not looked at (a read-only stick refuses it, and the removal below).
    change_file_mode(package, PACKAGE_MODE);
    if (!delete_test_file(package)) {
        LOG_MSG(LVL_ERROR, "failed to delete packed from usb");
    }
    remove_package_signature(package);
    // The stick stays mounted and may be pulled at any moment: without this
    // the removal would wait in the page cache for up to half a minute, and a
    // stick pulled meanwhile would bring the package back.
    sync();
    return end_of_task_search();
}
