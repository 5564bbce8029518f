/*
 * Sets up and tears down one intake's shared state, and claims the intake for this process with an
 * exclusive, non-waiting flock on a lock file. intake_begin clears the work list and held folder,
 * starts the signature check and receipt, then points the receipt at its signature and policy
 * sources; intake_end stops the receipt, then releases the folder.
 */
#include "intake.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "../../common/base/open_file.h"
#include "../../common/log/log_c.h"
#include "../../common/test_utility/test_utility.h"
#include "../data_ut.h"
#include "board_policy.h"
#include "receipt.h"
#include "signature_check.h"

void intake_begin(int version) {
    task_detected = 0;
    memset(&work_list, 0, sizeof(work_list));
    release_held_folder();
    signature_check_begin();
    receipt_begin(version);
    receipt_set_signature_source(signature_note);
    receipt_set_policy_source(board_receipt_facts);
}

void intake_end() {
    receipt_end();
    release_held_folder();
}

namespace {

// The claim's handle, -1 when unheld; the lock lasts while it stays open.
int g_claim_fd = -1;

} // namespace

int intake_claim() {
    // Held already: a second open would be another description, refused by this process's own
    // lock.
    if (g_claim_fd >= 0) {
        return 1;
    }
    // The working folder is root's: a link or anything else there by that
    // name is not followed or opened.
    int fd = open_if_regular(INTAKE_LOCK_FILE, O_RDWR | O_CREAT, 0, nullptr, 0600);
    if (fd < 0) {
        LOG_MSG(LVL_ERROR, "failed to open %s: %s; the intake goes on without it", INTAKE_LOCK_FILE,
                strerror(errno));
        return 1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close, which may change errno.
        const int saved = errno;
        close(fd);
        // Only EWOULDBLOCK means another holder; other failures let the intake go on unclaimed.
        if (saved == EWOULDBLOCK) {
            return 0;
        }
        LOG_MSG(LVL_ERROR, "failed to lock %s: %s; the intake goes on without it", INTAKE_LOCK_FILE,
                strerror(saved));
        return 1;
    }
    g_claim_fd = fd;
    return 1;
}

void intake_unclaim() {
    if (g_claim_fd >= 0) {
        close(g_claim_fd);
        g_claim_fd = -1;
    }
}
