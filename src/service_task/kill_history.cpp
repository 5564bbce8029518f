#include "kill_history.h"

void kill_history_add(kill_history* history, int64_t time, int rss_kb) {
    kill_record& slot = history->last[history->total % KILLS_KEPT];
    slot.time = time;
    slot.rss_kb = rss_kb;
    // A kill takes a minute at least: the count never reaches its end.
    if (history->total < INT32_MAX) {
        ++history->total;
    }
}

int kill_history_kept(const kill_history* history) {
    return history->total < KILLS_KEPT ? history->total : KILLS_KEPT;
}

const kill_record* kill_history_at(const kill_history* history, int i) {
    const int kept = kill_history_kept(history);
    const int oldest = history->total - kept;
    return &history->last[(oldest + i) % KILLS_KEPT];
}
