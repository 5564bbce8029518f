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
