#include "hot_plug.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "../../common/base/scoped_handle.h"
#include "../../common/log/log_c.h"
#include "../../common/test_utility/test_utility.h"
#include "../../common/test_utility/work_with_files.h"
#include "../data_ut.h"
#include "../service_task/service_task.h"
#include "execute_task.h"
#include "intake.h"
#include "receipt.h"
#include "search_task.h"
#include "search_usb.h"
#include "signature_check.h"

namespace {

// A disk the kernel lists but cannot open yet: tried again for up to
// 5 seconds.
enum { DISK_OPEN_TRIES = 20 };
const useconds_t DISK_OPEN_PAUSE_USEC = 250 * 1000;

const char g_device_list[] = "/proc/diskstats";

int g_on;
// The daemon's start: by a clock that a change of the board's time does
// not move, and by the board's clock.
int64_t g_started_running;
int64_t g_started;

// The disks noted: present at the end of the start-up phase, or served
// since they were plugged in.
stick_disks g_noted;
// The intake that runs, and its disk.
pid_t g_intake;
char g_intake_disk[STICK_NAME_SIZE];
// The device list could not be read at the last pass (said once).
int g_list_failed;
// A new stick waits for another process's intake (said once).
int g_claim_waits;

int64_t running_clock() {
    struct timespec ts;
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0 && clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        return 0;
    }
    return static_cast<int64_t>(ts.tv_sec);
}

// The disk's name out of sdx ("sdb1" gives "sdb").
void disk_of(const char* device, char* out, int size) {
    snprintf(out, static_cast<size_t>(size), "%.3s", device);
}

int disk_listed(const char* disk) {
    static stick_disks now;
    if (!stick_disks_read(g_device_list, &now)) {
        return 1;
    }
    for (int i = 0; i < now.count; ++i) {
        if (strcmp(now.disks[i].name, disk) == 0) {
            return 1;
        }
    }
    return 0;
}

// The end of a stick's intake: what was written reaches the stick, the
// mount the daemon made goes, and a line says the stick may be pulled.
void close_stick(const char* disk) {
    sync();
    if (stick_mounted_here() && dev_path[0] != '\0') {
        if (umount(dev_path) == 0) {
            LOG_MSG(LVL_INFO, "USB stick %s unmounted from %s", disk, dev_path);
        } else if (errno != EINVAL) {
            // Busy (a process a script left there), or the stick gone: the
            // mount leaves the folder now and goes once nothing uses it.
            const int busy = errno;
            if (umount2(dev_path, MNT_DETACH) == 0) {
                LOG_MSG(LVL_WARNING, "USB stick %s not unmounted from %s (%s): detached from it",
                        disk, dev_path, strerror(busy));
            } else {
                LOG_MSG(LVL_ERROR, "failed to unmount USB stick %s from %s: %s", disk, dev_path,
                        strerror(errno));
            }
        }
    }
    if (!disk_listed(disk)) {
        LOG_MSG(LVL_WARNING, "USB stick %s was pulled during its intake", disk);
        return;
    }
    LOG_MSG(LVL_INFO, "USB stick %s may be pulled now", disk);
}

void running_facts(receipt_running_facts* out) {
    out->running_seconds = running_clock() - g_started_running;
    out->started = g_started;
    out->kills = watch_kill_history();
}

// The child's work: the intake of the stick disk, as at start (states 20,
// 22, 24), on this disk alone. Its exit status: 0 served (whatever became
// of the package), 1 when its folder could not be made or it could not be
// mounted.
int serve_stick(const char* disk) {
    intake_begin(UT_VERSION);
    receipt_set_running_source(running_facts);
    cur_state = STATE_USB_SEARCH;
    LOG_MSG(LVL_INFO, "USB_SEARCH PART");
    // The first partition is taken when there is one: known once the
    // kernel has read the disk's partitions.
    char node[32];
    snprintf(node, sizeof(node), "/dev/%s", disk);
    if (stick_disk_wait_ready(node, DISK_OPEN_TRIES, DISK_OPEN_PAUSE_USEC) < 0) {
        LOG_MSG(LVL_WARNING, "USB stick %s: failed to open %s (%s): its partitions may be unread",
                disk, node, strerror(errno));
    }
    snprintf(node, sizeof(node), "/dev/%s1", disk);
    snprintf(sdx, sizeof(sdx), is_name_taken(node) ? "%s1" : "%s", disk);
    usb_detected = 1;
    LOG_MSG(LVL_INFO, "usb detected");
    if (!open_stick_folder()) {
        LOG_MSG(LVL_ERROR, "USB stick %s not served: it cannot be mounted", disk);
        intake_end();
        close_stick(disk);
        return 1;
    }
    while (cur_state == STATE_TASK_SEARCH || cur_state == STATE_TASK_EXECUTE) {
        if (cur_state == STATE_TASK_SEARCH) {
            LOG_MSG(LVL_INFO, "TASK_SEARCH PART");
            if (!F_search_for_task()) {
                LOG_MSG(LVL_ERROR, "error in search task part");
                break;
            }
        } else {
            LOG_MSG(LVL_INFO, "TASK_EXECUTE_PART");
            if (!F_execute_work_list()) {
                LOG_MSG(LVL_ERROR, "error in execute work list part");
            }
        }
    }
    intake_end();
    close_stick(disk);
    return 0;
}

// Starts the disk's intake in a child that holds the intake's claim. While
// another process's intake holds it (one a stopped daemon started), the
// disk waits for the next pass.
void start_intake(const stick_disk* disk) {
    if (!intake_claim()) {
        if (!g_claim_waits) {
            LOG_MSG(LVL_WARNING,
                    "USB stick %s waits: the intake of a stick plugged in before "
                    "still runs",
                    disk->name);
        }
        g_claim_waits = 1;
        return;
    }
    g_claim_waits = 0;
    stick_disks_note(&g_noted, disk);
    const pid_t pid = fork();
    intake_unclaim();
    if (pid < 0) {
        LOG_MSG(LVL_ERROR, "failed to start the intake of USB stick %s: %s", disk->name,
                strerror(errno));
        return;
    }
    if (pid == 0) {
        // Said by the child, before its intake's lines: said by the parent
        // after the fork, it could come after them.
        LOG_MSG(LVL_INFO, "USB stick %s plugged in: its intake runs in process %d", disk->name,
                static_cast<int>(getpid()));
        // The child ends here, never through the daemon's own end (no
        // exit handlers, no stdio buffers of the parent's written twice).
        _exit(serve_stick(disk->name));
    }
    g_intake = pid;
    snprintf(g_intake_disk, sizeof(g_intake_disk), "%s", disk->name);
}

// 1 while the intake runs; reaps it when it has ended.
int intake_running() {
    if (g_intake <= 0) {
        return 0;
    }
    int status = 0;
    const pid_t ended = waitpid(g_intake, &status, WNOHANG);
    if (ended == 0 || (ended < 0 && errno == EINTR)) {
        return 1;
    }
    if (ended == g_intake && WIFSIGNALED(status)) {
        LOG_MSG(LVL_ERROR, "intake of USB stick %s ended by signal %d", g_intake_disk,
                WTERMSIG(status));
    } else {
        LOG_MSG(LVL_INFO, "intake of USB stick %s ended", g_intake_disk);
    }
    g_intake = 0;
    // The intake's lines may have begun the next log file.
    log_follow_series();
    return 0;
}

} // namespace

void hot_plug_setup() {
    hot_plug_setup_with(getenv("USB_TOOLS_HOTPLUG"), UT_KEYS_FOLDER);
}

void hot_plug_setup_with(const char* setting, const char* keys_folder) {
    g_started_running = running_clock();
    g_started = static_cast<int64_t>(time(nullptr));
    g_on = 0;
    if (setting == nullptr || setting[0] == '\0' || strcmp(setting, "0") == 0) {
        return;
    }
    if (strcmp(setting, "1") != 0) {
        LOG_MSG(LVL_WARNING, "USB_TOOLS_HOTPLUG=%s is neither 1 nor 0: hot-plug service off",
                setting);
        return;
    }
    if (!signatures_checked_with(keys_folder)) {
        LOG_MSG(LVL_ERROR,
                "hot-plug service refused (USB_TOOLS_HOTPLUG=1): this board holds no trusted "
                "keys, and any stick's package would run as root at any moment; put the "
                "board's keys in %s, or remove the setting from /etc/default/usb_tools",
                keys_folder);
        return;
    }
    g_on = 1;
    // The receipt of an intake says the kills made while its work list ran.
    watch_kill_history_share();
    LOG_MSG(LVL_INFO, "hot-plug service on (USB_TOOLS_HOTPLUG=1): a USB stick plugged in "
                      "from now on is served");
}

int hot_plug_on() {
    return g_on;
}

void hot_plug_start_up_done() {
    if (!g_on) {
        return;
    }
    // The start-up intake's own mount: gone, so that a stick plugged in
    // later finds the mount folder free, and this one may be pulled.
    if (stick_mounted_here()) {
        char disk[STICK_NAME_SIZE];
        disk_of(sdx, disk, sizeof(disk));
        close_stick(disk);
    }
    stick_disks now;
    if (!stick_disks_read(g_device_list, &now)) {
        return;
    }
    char names[STICK_DISKS_MAX * (STICK_NAME_SIZE + 2)] = "";
    size_t used = 0;
    for (int i = 0; i < now.count; ++i) {
        stick_disks_note(&g_noted, &now.disks[i]);
        used += static_cast<size_t>(snprintf(names + used, sizeof(names) - used, "%s%s",
                                             used > 0 ? ", " : "", now.disks[i].name));
    }
    if (now.count > 0) {
        LOG_MSG(LVL_INFO,
                "USB sticks in at the end of the start-up phase, served only when "
                "plugged in again: %s",
                names);
    }
}

void hot_plug_pass() {
    if (!g_on || intake_running()) {
        return;
    }
    static stick_disks now;
    if (!stick_disks_read(g_device_list, &now)) {
        if (!g_list_failed) {
            LOG_MSG(LVL_ERROR, "failed to read file: %s; no USB stick is served until it can be",
                    g_device_list);
        }
        g_list_failed = 1;
        return;
    }
    g_list_failed = 0;
    stick_disks_keep_present(&g_noted, &now);
    for (int i = 0; i < now.count; ++i) {
        if (stick_disks_find(&g_noted, &now.disks[i]) < 0) {
            start_intake(&now.disks[i]);
            return;
        }
    }
}
