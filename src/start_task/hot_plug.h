// Hot-plug service: a USB stick plugged into a running board is served as
// one at start is (USB_TOOLS_HOTPLUG=1 in the daemon's environment, on a
// board that holds trusted keys). Between the passes of the service phase
// the daemon lists the stick disks of the kernel's device list; a disk it
// has not noted is a new stick, and its intake runs in a child process, so
// that the memory watch never pauses. One intake at a time; a stick is
// served once each time it is plugged in.
#pragma once

#include "stick_disks.h"

// Reads USB_TOOLS_HOTPLUG from the environment, at start: "1" asks for the
// service. Granted (one level-3 line) when the board holds trusted keys;
// otherwise refused with one level-1 line, and the daemon runs as without
// it. Notes the daemon's start for the receipts of later intakes.
void hot_plug_setup();

// The same with the setting's value (null: not set) and another keys
// folder (ending in "/"), for tests and benchmarks.
void hot_plug_setup_with(const char* setting, const char* keys_folder);

// 1 when the service runs.
int hot_plug_on();

// At the end of the start-up phase, whatever it did: the stick that the
// start-up intake mounted itself is unmounted (it may be pulled), and the
// stick disks there now are noted: they are served only when plugged in
// again.
void hot_plug_start_up_done();

// Between two passes of the service phase: reaps an intake that ended;
// when none runs, lists the stick disks, forgets those gone, and starts the
// intake of the first one not noted.
void hot_plug_pass();
