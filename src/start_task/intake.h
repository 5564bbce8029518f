// One intake of a task package from a USB stick: the start-up phase's, or a
// stick's plugged into a running board. Its state (the receipt, the
// signature check, the board's policy, the work list) is started anew by
// intake_begin and let go by intake_end, so that one process can serve one
// intake after another. The supervisor's globals (cur_state, sdx, dev_path,
// ...) stay the supervisor's.
#pragma once

// Starts an intake: no work list, no package seen, checked or decided on,
// no hash being taken, no sequence pending, no folder held; the receipt
// keeps the log lines of the intake's states (20, 22, 24) from now on.
void intake_begin(int version);

// Ends it: no more log lines are kept for the receipt, and the temporary
// folder's handle is let go.
void intake_end();

// One intake at a time on the board, across processes too: an intake in a
// process of its own (a stick plugged into the running board) outlives a
// stop of the daemon that started it, and the next daemon's start-up must
// not take in a stick beside it. The claim is an exclusive lock on
// INTAKE_LOCK_FILE in the working folder, never waited for.
#define INTAKE_LOCK_FILE "usb_tools.lock"

// 1 when this process holds the claim now (taken here, or held already);
// 0 when another process's intake holds it. A lock file that cannot be
// opened or locked is said in a level-1 line, and does not stop the intake.
// The claim's handle is closed on exec: no script holds it. A child forked
// while it is held holds it too, until the child ends.
int intake_claim();

// Lets this process's handle of the claim go (a child forked meanwhile
// keeps holding it).
void intake_unclaim();
