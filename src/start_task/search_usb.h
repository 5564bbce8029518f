// State 20: finds a USB storage device and the folder of its files.
#pragma once

// Sets dev_path and sdx and moves to state 22 (device found) or 26 (none).
// 0 when the device list is unreadable or the device cannot be mounted.
int F_search_for_usb();

// The folder of the found stick (sdx): its mount point when the system
// mounted it, else the daemon's own mount folder "/media/usb_tools_folder/",
// made anew, with the stick mounted there. Sets dev_path and moves to state
// 22, or to 26 when a folder above the mount point is not root's alone. 0
// when the folder cannot be made or the stick cannot be mounted.
int open_stick_folder();

// 1 when the last open_stick_folder mounted the stick itself.
int stick_mounted_here();
