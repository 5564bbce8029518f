#include "receipt.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "../../common/base/durable_file.h"
#include "../../common/base/scoped_handle.h"
#include "../../common/base/text_escape.h"
#include "../../common/log/log_c.h"
#include "../../common/signing/receipt_format.h"
#include "../../common/test_utility/file_pack.h"
#include "../../common/test_utility/test_utility.h"
#include "../data_ut.h"

namespace {

int g_capturing;
int g_version;
const char* (*g_signature_source)();
void (*g_policy_source)(receipt_policy_facts* out);
void (*g_running_source)(receipt_running_facts* out);

// The package: its size (-1 until found) and the checksum it stores.
int64_t g_package_size = -1;
int g_checksum_known;
uint16_t g_checksum;

// The log part: whole lines, one after the other. Once a line did not fit,
// every later one is counted instead, so the part never has a gap.
char g_log[RECEIPT_LOG_SIZE];
int g_log_used;
int g_log_left_out;

int g_row_outcome[WORK_LIST_ROWS];
int g_row_status[WORK_LIST_ROWS];

// Each script row's last output; kept here, outside the temporary folder.
char g_row_output[WORK_LIST_ROWS][SCRIPT_OUTPUT_SIZE];
int g_row_output_length[WORK_LIST_ROWS];

int g_stick_known;
dev_t g_stick_device;

int is_start_up_state(int state) {
    return state == STATE_USB_SEARCH || state == STATE_TASK_SEARCH || state == STATE_TASK_EXECUTE;
}

// Writes one formatted line; a line cut by its buffer is still written, cut.
__attribute__((format(printf, 2, 3))) int write_line(int fd, const char* format, ...) {
    char line[1536];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (n < 0) {
        return 0;
    }
    if (n >= static_cast<int>(sizeof(line))) {
        n = static_cast<int>(sizeof(line)) - 1;
        line[n - 1] = '\n';
    }
    return write_all(fd, line, static_cast<size_t>(n));
}

// One line of a script's output, every control byte (a NUL included) and
// "\\" shown escaped.
int write_output_line(int fd, const char* bytes, int length) {
    char shown[4 * SCRIPT_OUTPUT_SIZE + 8];
    int used = 0;
    char piece[SCRIPT_OUTPUT_SIZE + 1];
    for (int at = 0; at < length;) {
        if (bytes[at] == '\0') {
            used += snprintf(shown + used, sizeof(shown) - static_cast<size_t>(used), "\\x00");
            ++at;
            continue;
        }
        int run = 0;
        while (at + run < length && bytes[at + run] != '\0') {
            piece[run] = bytes[at + run];
            ++run;
        }
        piece[run] = '\0';
        escape_text(piece, shown + used, static_cast<int>(sizeof(shown)) - used);
        used += static_cast<int>(strlen(shown + used));
        at += run;
    }
    return write_all(fd, RECEIPT_OUTPUT_PREFIX, strlen(RECEIPT_OUTPUT_PREFIX)) &&
           write_all(fd, shown, static_cast<size_t>(used)) && write_all(fd, "\n", 1);
}

// Below a script's row: its last output's last lines.
int write_output(int fd, const char* bytes, int length) {
    int at = receipt_output_start(bytes, length, RECEIPT_OUTPUT_LINES);
    int end = length > 0 && bytes[length - 1] == '\n' ? length - 1 : length;
    while (at < end) {
        const char* line_end =
            static_cast<const char*>(memchr(bytes + at, '\n', static_cast<size_t>(end - at)));
        int stop = line_end != nullptr ? static_cast<int>(line_end - bytes) : end;
        if (!write_output_line(fd, bytes + at, stop - at)) {
            return 0;
        }
        at = stop + 1;
    }
    return 1;
}

// The names of the receipt and its temporary at the top of the stick.
int stick_paths(char* path, char* temp, int size) {
    return get_full_file_name(dev_path, RECEIPT_FILE_NAME, path, size) < size &&
           get_full_file_name(dev_path, RECEIPT_TEMP_NAME, temp, size) < size;
}

// The stick's folder name may carry its label: the log call shows it
// escaped.
void log_failure(const char* path, const char* reason) {
    LOG_MSG(LVL_ERROR, "failed to write receipt %s: %s", path, reason);
}

// One head line whose value holds the daemon's own texts and names that
// were checked or escaped before: control bytes are escaped here.
int write_head(int fd, const char* key, const char* value) {
    char shown[4 * RECEIPT_VALUE_SIZE];
    escape_control_bytes(value, shown, sizeof(shown));
    return write_line(fd, RECEIPT_HEAD_FORMAT, key, shown);
}

// The head's lines of the board: "board:" and "board file:".
int write_board_lines(int fd, const receipt_policy_facts* facts) {
    char board[RECEIPT_VALUE_SIZE];
    char board_file[RECEIPT_VALUE_SIZE];
    if (facts == nullptr) {
        snprintf(board, sizeof(board), RECEIPT_NOT_READ);
        snprintf(board_file, sizeof(board_file), RECEIPT_NOT_READ);
    } else {
        receipt_board_value(facts->board_state, &facts->board, facts->board_why, board,
                            sizeof(board));
        receipt_board_file_value(facts->board_state, &facts->board, facts->board_why, board_file,
                                 sizeof(board_file));
    }
    return write_head(fd, RECEIPT_BOARD_KEY, board) &&
           write_head(fd, RECEIPT_BOARD_FILE_KEY, board_file);
}

// "package size:" and "package checksum:".
int write_package_lines(int fd) {
    char size[32] = RECEIPT_NOT_READ;
    char checksum[32] = RECEIPT_NOT_READ;
    if (g_package_size >= 0) {
        snprintf(size, sizeof(size), "%lld", static_cast<long long>(g_package_size));
    }
    if (g_checksum_known) {
        snprintf(checksum, sizeof(checksum), RECEIPT_CHECKSUM_FORMAT, g_checksum);
    }
    return write_head(fd, RECEIPT_PACKAGE_SIZE_KEY, size) &&
           write_head(fd, RECEIPT_PACKAGE_CHECKSUM_KEY, checksum);
}

// The lines of a package whose signature verified: its key id, timestamp
// and sequence, and the ledger's line for its key.
int write_signature_lines(int fd, const receipt_policy_facts* facts) {
    if (facts == nullptr || !facts->verified) {
        return 1;
    }
    char key_id[MINISIGN_KEY_ID_TEXT_SIZE];
    minisign_key_id_text(facts->key_id, key_id);
    char ledger[RECEIPT_VALUE_SIZE];
    receipt_ledger_value(facts->ledger_state, facts->ledger, facts->key_id, facts->ledger_why,
                         ledger, sizeof(ledger));
    return write_head(fd, RECEIPT_KEY_ID_KEY, key_id) &&
           write_head(fd, RECEIPT_TIMESTAMP_KEY, facts->timestamp) &&
           write_head(fd, RECEIPT_SEQUENCE_KEY, facts->sequence) &&
           write_head(fd, RECEIPT_LEDGER_KEY, ledger);
}

// A time of the board's clock as the log's stamps show it, to the second.
void clock_text(int64_t seconds, char* out, int size) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm lt;
    if (localtime_r(&t, &lt) == nullptr) {
        snprintf(out, static_cast<size_t>(size), "%lld", static_cast<long long>(seconds));
        return;
    }
    snprintf(out, static_cast<size_t>(size), "%02d.%02d.%04d %02d:%02d:%02d", lt.tm_mday,
             lt.tm_mon + 1, lt.tm_year + 1900, lt.tm_hour, lt.tm_min, lt.tm_sec);
}

// On a running board: how long the daemon has run, its kills, and when the
// stick may be pulled.
int write_running_lines(int fd) {
    if (g_running_source == nullptr) {
        return 1;
    }
    receipt_running_facts facts;
    memset(&facts, 0, sizeof(facts));
    g_running_source(&facts);
    char duration[64];
    char since[64];
    receipt_duration_text(facts.running_seconds, duration, sizeof(duration));
    clock_text(facts.started, since, sizeof(since));
    char running[160];
    snprintf(running, sizeof(running), "%s (since %s)", duration, since);
    char total[16];
    const int kills = facts.kills != nullptr ? facts.kills->total : 0;
    snprintf(total, sizeof(total), "%d", kills);
    if (!write_head(fd, RECEIPT_RUNNING_KEY, running) ||
        !write_head(fd, RECEIPT_KILLS_KEY, total)) {
        return 0;
    }
    const int kept = facts.kills != nullptr ? kill_history_kept(facts.kills) : 0;
    for (int i = 0; i < kept; ++i) {
        const kill_record* kill = kill_history_at(facts.kills, i);
        char when[64];
        clock_text(kill->time, when, sizeof(when));
        char value[128];
        snprintf(value, sizeof(value), RECEIPT_KILL_FORMAT, when, kill->rss_kb);
        if (!write_head(fd, RECEIPT_KILL_KEY, value)) {
            return 0;
        }
    }
    return write_head(fd, RECEIPT_STICK_KEY, RECEIPT_STICK_RUNNING);
}

// Writes the receipt into the temporary (receipt_emit).
int emit_receipt(int fd, void* context) {
    return receipt_emit(fd, *static_cast<const int*>(context));
}

} // namespace

void receipt_begin(int version) {
    g_version = version;
    g_log_used = 0;
    g_log_left_out = 0;
    memset(g_row_outcome, 0, sizeof(g_row_outcome));
    memset(g_row_status, 0, sizeof(g_row_status));
    memset(g_row_output_length, 0, sizeof(g_row_output_length));
    g_stick_known = 0;
    g_package_size = -1;
    g_checksum_known = 0;
    g_running_source = nullptr;
    g_capturing = 1;
    log_set_tap(receipt_capture_line);
}

void receipt_end() {
    g_capturing = 0;
    log_set_tap(nullptr);
}

void receipt_capture_line(unsigned level, const char* file, const char* function, int line,
                          const char* text) {
    if (!g_capturing || !is_start_up_state(cur_state)) {
        return;
    }
    if (g_log_left_out > 0) {
        ++g_log_left_out;
        return;
    }
    // The text comes escaped, as the log line shows it. A message's own
    // line end is left out: the line ends anyway.
    char shown[LOG_TEXT_SIZE];
    snprintf(shown, sizeof(shown), "%s", text);
    size_t length = strlen(shown);
    while (length > 0 && shown[length - 1] == '\n') {
        shown[--length] = '\0';
    }
    char formatted[LOG_LINE_SIZE];
    int n = log_format_line(formatted, sizeof(formatted), level, file, function, line, shown);
    if (n < 0 || n >= static_cast<int>(sizeof(formatted)) ||
        n > static_cast<int>(sizeof(g_log)) - g_log_used) {
        ++g_log_left_out;
        return;
    }
    memcpy(g_log + g_log_used, formatted, static_cast<size_t>(n));
    g_log_used += n;
}

void receipt_set_signature_source(const char* (*source)()) {
    g_signature_source = source;
}

void receipt_set_policy_source(void (*source)(receipt_policy_facts* out)) {
    g_policy_source = source;
}

void receipt_set_running_source(void (*source)(receipt_running_facts* out)) {
    g_running_source = source;
}

void receipt_package_found(int64_t size) {
    g_package_size = size;
    g_checksum_known = 0;
}

void receipt_package_copied(const char* copy) {
    int64_t length = -1;
    g_checksum_known = read_stored_checksum(copy, &length, &g_checksum);
    if (length >= 0) {
        g_package_size = length;
    }
}

void receipt_walk_begins() {
    struct stat st;
    g_stick_known = stat(dev_path, &st) == 0;
    g_stick_device = g_stick_known ? st.st_dev : 0;
}

void receipt_row_ran(int index, int outcome, int wait_status) {
    if (index < 0 || index >= WORK_LIST_ROWS) {
        return;
    }
    g_row_outcome[index] = outcome;
    g_row_status[index] = wait_status;
}

void receipt_row_output(int index, const char* bytes, int length) {
    if (index < 0 || index >= WORK_LIST_ROWS) {
        return;
    }
    if (length > SCRIPT_OUTPUT_SIZE) {
        bytes += length - SCRIPT_OUTPUT_SIZE;
        length = SCRIPT_OUTPUT_SIZE;
    }
    memcpy(g_row_output[index], bytes, static_cast<size_t>(length > 0 ? length : 0));
    g_row_output_length[index] = length > 0 ? length : 0;
}

int receipt_output_start(const char* bytes, int length, int max_lines) {
    int end = length;
    if (end > 0 && bytes[end - 1] == '\n') {
        --end;
    }
    int lines = 1;
    for (int i = end - 1; i >= 0; --i) {
        if (bytes[i] == '\n') {
            if (lines == max_lines) {
                return i + 1;
            }
            ++lines;
        }
    }
    return 0;
}

void receipt_outcome_text(int outcome, int wait_status, char* out, int size) {
    const size_t n = static_cast<size_t>(size);
    switch (outcome) {
    case RECEIPT_ROW_PASSED_OVER:
        snprintf(out, n, "passed over");
        break;
    case RECEIPT_ROW_FAILED:
        snprintf(out, n, "failed");
        break;
    case RECEIPT_ROW_DONE:
        snprintf(out, n, "done");
        break;
    case RECEIPT_ROW_ENDED:
        if (wait_status == -1) {
            snprintf(out, n, "could not be started");
        } else if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 126) {
            // The shell's own statuses for a script it could not start.
            snprintf(out, n, "not executable (exit status 126)");
        } else if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 127) {
            snprintf(out, n, "not found (exit status 127)");
        } else if (WIFEXITED(wait_status)) {
            snprintf(out, n, "exit status %d", WEXITSTATUS(wait_status));
        } else if (WIFSIGNALED(wait_status)) {
            snprintf(out, n, "ended by signal %d", WTERMSIG(wait_status));
        } else {
            snprintf(out, n, "wait status %d", wait_status);
        }
        break;
    default:
        snprintf(out, n, "not run");
        break;
    }
}

int receipt_emit(int fd, int taken_in) {
    char host[256];
    if (gethostname(host, sizeof(host)) != 0) {
        snprintf(host, sizeof(host), "unknown");
    }
    host[sizeof(host) - 1] = '\0';
    char shown_host[300];
    escape_text(host, shown_host, sizeof(shown_host));
    char stamp[64];
    getLTime(stamp, sizeof(stamp));
    const char* note = g_signature_source != nullptr ? g_signature_source() : nullptr;
    // The note escaped its pieces from the stick once already: only what
    // control bytes are left is escaped here.
    char shown_note[LOG_TEXT_SIZE];
    escape_control_bytes(note != nullptr ? note : RECEIPT_NOT_CHECKED, shown_note,
                         sizeof(shown_note));

    // The board file and the ledger as they are now, after the intake.
    static receipt_policy_facts facts;
    if (g_policy_source != nullptr) {
        g_policy_source(&facts);
    }
    const receipt_policy_facts* policy = g_policy_source != nullptr ? &facts : nullptr;

    char version[16];
    snprintf(version, sizeof(version), "%d", g_version);
    if (!write_line(fd, RECEIPT_TITLE "\n") || !write_board_lines(fd, policy) ||
        !write_line(fd, RECEIPT_HEAD_FORMAT, RECEIPT_HOST_KEY, shown_host) ||
        !write_line(fd, RECEIPT_HEAD_FORMAT, RECEIPT_VERSION_KEY, version) ||
        !write_line(fd, RECEIPT_HEAD_FORMAT, RECEIPT_TIME_KEY, stamp) ||
        !write_line(fd, RECEIPT_HEAD_FORMAT, RECEIPT_PACKAGE_KEY,
                    taken_in ? RECEIPT_TAKEN_IN : RECEIPT_REFUSED) ||
        !write_package_lines(fd) ||
        !write_line(fd, RECEIPT_HEAD_FORMAT, RECEIPT_SIGNATURE_KEY, shown_note) ||
        !write_signature_lines(fd, policy) || !write_running_lines(fd)) {
        return 0;
    }
    int rows = taken_in ? work_list.count : 0;
    if (rows > WORK_LIST_ROWS) {
        rows = WORK_LIST_ROWS;
    }
    for (int i = 0; i < rows; ++i) {
        const task_row& row = work_list.rows[i];
        char code[4 * TASK_ROW_STATE_SIZE];
        char name[4 * TASK_ROW_NAME_SIZE];
        char outcome[64];
        escape_text(row.state, code, sizeof(code));
        escape_text(row.name, name, sizeof(name));
        receipt_outcome_text(g_row_outcome[i], g_row_status[i], outcome, sizeof(outcome));
        if (!write_line(fd, RECEIPT_ROW_FORMAT, i + 1, code, name, outcome) ||
            !write_output(fd, g_row_output[i], g_row_output_length[i])) {
            return 0;
        }
    }
    if (!write_line(fd, RECEIPT_LOG_TITLE "\n") ||
        !write_all(fd, g_log, static_cast<size_t>(g_log_used))) {
        return 0;
    }
    if (g_log_left_out > 0 && !write_line(fd, RECEIPT_LEFT_OUT_FORMAT, g_log_left_out)) {
        return 0;
    }
    return 1;
}

int receipt_write(int taken_in) {
    g_capturing = 0;
    char path[256];
    char temp[256];
    if (!stick_paths(path, temp, sizeof(path))) {
        log_failure(dev_path, "the name is too long");
        return 0;
    }
    if (taken_in && g_stick_known) {
        struct stat st;
        if (stat(dev_path, &st) != 0 || st.st_dev != g_stick_device) {
            log_failure(path, "the stick is no longer there");
            return 0;
        }
    }
    // A temporary left by a stick pulled during an earlier receipt, or
    // whatever stands under its name (a link included), is removed, never
    // opened; an earlier receipt is replaced.
    const int step = replace_durably(path, temp, dev_path, 0644, emit_receipt, &taken_in);
    if (step == DURABLE_SYNC_AFTER) {
        sync();
    } else if (step != DURABLE_DONE) {
        log_failure(path, strerror(errno));
        return 0;
    }
    return 1;
}
