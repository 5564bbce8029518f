// usb_tools: the service daemon of the data recorder. Once at start it takes
// in a task package from a USB stick and runs its work list; then, for good,
// it watches the main application's memory, and with hot-plug service on it
// serves a stick plugged in meanwhile the same way.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "../common/log/log_c.h"
#include "data_ut.h"
#include "service_task/service_task.h"
#include "start_task/board_policy.h"
#include "start_task/execute_task.h"
#include "start_task/hot_plug.h"
#include "start_task/intake.h"
#include "start_task/search_task.h"
#include "start_task/search_usb.h"

namespace {

enum {
    PASS_SLEEP_SECONDS = 5,
    // Before the memory watch starts, and again after it killed the suite.
    SETTLE_SLEEP_SECONDS = 60,
    // One heartbeat line every this many passes in state 30.
    HEARTBEAT_PASSES = 60,
};

// The answer to "-about": the version, and the time stamp and age of the
// main application's pid file (0 and the time since the epoch without one).
int answer_about() {
    printf("CURRENT VERSION: %d\n", UT_VERSION);
    printf("velmarok pid was created in %d\n", get_modify_time_of_file(MAIN_PID_FILE));
    long long now = static_cast<long long>(time(nullptr));
    long long age = seconds_since_file_time(get_modify_time_of_file(MAIN_PID_FILE), now);
    printf("main was started: %lld sec\n", age);
    return 0;
}

// The answer to "--version": the first line of the answer to "-about".
int answer_version() {
    printf("CURRENT VERSION: %d\n", UT_VERSION);
    return 0;
}

// The answer to "--help". Like "--version" it touches nothing: no log
// settings, no log folder, no search.
int answer_help() {
    printf("usage: usb_tools            run the service daemon (one per board, as root, from\n"
           "                            its working folder, where c_log.ini and logs/ are)\n"
           "       usb_tools -about     the version and the age of the main application\n"
           "       usb_tools --version  the version\n"
           "       usb_tools --help     this text\n"
           "Any other argument is ignored: the daemon runs.\n");
    return 0;
}

// The states of an intake: USB search, task search, work list.
int is_start_up_state(int state) {
    return state == STATE_USB_SEARCH || state == STATE_TASK_SEARCH || state == STATE_TASK_EXECUTE;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "-about") == 0) {
        return answer_about();
    }
    // Asking for help must not start a second daemon.
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        return answer_version();
    }
    if (argc > 1 && strcmp(argv[1], "--help") == 0) {
        return answer_help();
    }
    // Under systemd the unit asks for each log line on standard error too,
    // for the journal (USB_TOOLS_JOURNAL=1); the log files stay the record.
    const char* journal = getenv("USB_TOOLS_JOURNAL");
    log_also_to_journal(journal != nullptr && strcmp(journal, "1") == 0);
    init_vars();
    // The start-up phase's intake: its lines, from "USB_SEARCH PART" on, for
    // the receipt. It ends when the loop leaves the start-up states.
    intake_begin(UT_VERSION);
    int start_up = 1;
    warn_if_ledger_forgets();
    // A stick plugged into the running board is served too, when the start
    // files ask for it (USB_TOOLS_HOTPLUG=1) and the board holds keys.
    hot_plug_setup();
    // The start file asks for no search when the stick of its last start,
    // which the daemon could not take in, is still in: the memory watch
    // must not wait for that stick to leave.
    const char* search = getenv("USB_TOOLS_SEARCH");
    if (search != nullptr && strcmp(search, "0") == 0) {
        LOG_MSG(LVL_WARNING, "USB stick not searched at this start (USB_TOOLS_SEARCH=0): "
                             "the memory watch starts");
        cur_state = STATE_GET_SETTINGS;
    } else if (!intake_claim()) {
        // A stick's intake that a stopped daemon started still runs.
        LOG_MSG(LVL_WARNING, "USB stick not searched at this start: the intake of a stick "
                             "plugged in before it still runs; the memory watch starts");
        cur_state = STATE_GET_SETTINGS;
    }
    for (;;) {
        if (start_up && !is_start_up_state(cur_state)) {
            start_up = 0;
            intake_end();
            intake_unclaim();
            hot_plug_start_up_done();
        }
        // Between the watch's passes, which go on while a stick's intake
        // runs in a process of its own.
        if (!start_up) {
            hot_plug_pass();
        }
        switch (cur_state) {
        case STATE_USB_SEARCH:
            LOG_MSG(LVL_INFO, "USB_SEARCH PART");
            if (!F_search_for_usb()) {
                LOG_MSG(LVL_ERROR, "error in search usb part");
                return 1;
            }
            break;
        case STATE_TASK_SEARCH:
            LOG_MSG(LVL_INFO, "TASK_SEARCH PART");
            if (!F_search_for_task()) {
                LOG_MSG(LVL_ERROR, "error in search task part");
                return 1;
            }
            break;
        case STATE_TASK_EXECUTE:
            LOG_MSG(LVL_INFO, "TASK_EXECUTE_PART");
            if (!F_execute_work_list()) {
                LOG_MSG(LVL_ERROR, "error in execute work list part");
            }
            break;
        case STATE_GET_SETTINGS:
            F_get_settings();
            if (main_regim == 0) {
                sleep(SETTLE_SLEEP_SECONDS);
                cur_state = STATE_CHECK_MEM;
            }
            break;
        case STATE_CHECK_MEM:
            ++count_mem_check;
            if (count_mem_check > HEARTBEAT_PASSES - 1) {
                count_mem_check = 0;
                LOG_MSG(LVL_INFO, "STATE_CHECK_MEM: [%d]", cur_rss_mem);
            }
            if (!F_memory_chack()) {
                LOG_MSG(LVL_ERROR, "failed to check memory");
            }
            break;
        default:
            break;
        }
        sleep(PASS_SLEEP_SECONDS);
    }
}
