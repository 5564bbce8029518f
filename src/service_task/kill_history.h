// The kills of the application suite that the memory watch made since the
// daemon started, kept for the receipts of intakes on a running board.
#pragma once

#include <stdint.h>

// The last KILLS_KEPT kills, each with its time and main's resident memory
// at the kill, and their count.
enum { KILLS_KEPT = 8 };
struct kill_record {
    int64_t time; // seconds since the epoch, by the board's clock
    int rss_kb;
};
struct kill_history {
    int total;
    kill_record last[KILLS_KEPT]; // the newest at (total - 1) % KILLS_KEPT
};
void kill_history_add(kill_history* history, int64_t time, int rss_kb);
// How many kills are kept, and the i-th of them, oldest first.
int kill_history_kept(const kill_history* history);
const kill_record* kill_history_at(const kill_history* history, int i);
