#include "search_usb.h"

#include <sys/stat.h>
#include <unistd.h>

#include "../../common/log/log_c.h"
#include "../../common/test_utility/test_utility.h"
#include "../../common/test_utility/work_with_files.h"
#include "../data_ut.h"

namespace {

const char* const DEVICE_LIST = "/proc/diskstats";
const char* const DEVICE_NODE_FOLDER = "/dev/";
const char* const MOUNT_TABLE = "/proc/mounts";
const char* const OWN_MOUNT_FOLDER = "/media/usb_tools_folder/";

// A stick that is still being announced gets about 2.5 seconds to appear.
enum { SEARCH_ATTEMPTS = 50 };
const useconds_t ATTEMPT_PAUSE_USEC = 50 * 1000;

// 1 when no user but root can change a folder above the stick's mount
// point: otherwise whoever can could put a folder of their own, with a
// package of their own, where the daemon takes the stick's files from. The
// stick is then refused with a line that names the folder.
int mount_point_is_roots(const char* mount_point) {
    char folder[256];
    struct stat st;
    if (!folder_above_open_to_others(mount_point, folder, sizeof(folder), &st)) {
        return 1;
    }
    LOG_MSG(LVL_ERROR,
            "stick refused: %s above its mount point %s can be changed by other users than root "
            "(a %s of owner %u, mode %04o)",
            folder, mount_point, file_type_name(st.st_mode), static_cast<unsigned>(st.st_uid),
            static_cast<unsigned>(st.st_mode & 07777));
    return 0;
}

// 1 when this process mounted the stick at its own mount folder.
int g_mounted_here;

} // namespace

int open_stick_folder() {
    g_mounted_here = 0;
    if (is_dev_mounted(sdx, MOUNT_TABLE, dev_path, sizeof(dev_path))) {
        LOG_MSG(LVL_INFO, "get path to mounted sdx");
        if (!mount_point_is_roots(dev_path)) {
            cur_state = STATE_GET_SETTINGS;
            return 1;
        }
    } else {
        snprintf(dev_path, sizeof(dev_path), "%s", OWN_MOUNT_FOLDER);
        if (!mount_point_is_roots(dev_path)) {
            cur_state = STATE_GET_SETTINGS;
            return 1;
        }
        // Never emptied through a link or a mount point (a stick of an
        // earlier run, another device): that fails as a busy folder does.
        if (!delete_test_folder(dev_path)) {
            LOG_MSG(LVL_ERROR, "failed to delete %s", dev_path);
            return 0;
        }
        // Made anew by this process: anything there again by that name
        // is not used.
        if (!create_fresh_folder(dev_path)) {
            LOG_MSG(LVL_ERROR, "failed to create %s", dev_path);
            return 0;
        }
        if (!mount_device(sdx, dev_path)) {
            LOG_MSG(LVL_ERROR, "failed to mount %s to %s", sdx, dev_path);
            return 0;
        }
        g_mounted_here = 1;
        LOG_MSG(LVL_INFO, "usb mounted");
    }
    cur_state = STATE_TASK_SEARCH;
    return 1;
}

int stick_mounted_here() {
    return g_mounted_here;
}

int F_search_for_usb() {
    LOG_MSG(LVL_INFO, "search_usb");
    for (int attempt = 0; attempt < SEARCH_ATTEMPTS; ++attempt) {
        if (!search_storage(DEVICE_LIST, DEVICE_NODE_FOLDER, &usb_detected, sdx, sizeof(sdx))) {
            LOG_MSG(LVL_ERROR, "failed to search storage device");
            return 0;
        }
        if (usb_detected == 1) {
            break;
        }
        usleep(ATTEMPT_PAUSE_USEC);
    }

    if (usb_detected == 1) {
        LOG_MSG(LVL_INFO, "usb detected");
        return open_stick_folder();
    }
    cur_state = STATE_GET_SETTINGS;
    return 1;
}
