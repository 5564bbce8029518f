#include "receipt_command.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/test_utility/receipt_format.h"
#include "common/test_utility/scoped_handle.h"
#include "json_report.h"
#include "messages.h"
#include "options.h"
#include "ut_pack.h"

namespace {

// A receipt is a few hundred kilobytes at most: 100 rows with their output
// and the log part.
enum { RECEIPT_FILE_MAX = 16 * 1024 * 1024 };

// The whole file into a buffer of the heap; null after saying why.
char* read_receipt(const char* path, int* length) {
    scoped_file f(fopen(path, "rb"));
    if (!f) {
        error("cannot read %s: %s", esc(path), strerror(errno));
        return nullptr;
    }
    char* text = static_cast<char*>(malloc(RECEIPT_FILE_MAX));
    if (text == nullptr) {
        error("cannot read %s: %s", esc(path), strerror(ENOMEM));
        return nullptr;
    }
    const size_t got = fread(text, 1, RECEIPT_FILE_MAX, f.get());
    if (ferror(f.get()) || got == RECEIPT_FILE_MAX) {
        error("cannot read %s: %s", esc(path),
              got == RECEIPT_FILE_MAX ? "too large" : "read error");
        free(text);
        return nullptr;
    }
    *length = static_cast<int>(got);
    return text;
}

// Calls each(line, context) for each line of the receipt, its line end
// (LF or CRLF) left out.
template <typename Each>
void each_line(const char* text, int length, Each each) {
    receipt_reader reader;
    receipt_reader_start(&reader);
    for (int at = 0; at < length;) {
        const char* end =
            static_cast<const char*>(memchr(text + at, '\n', static_cast<size_t>(length - at)));
        int n = end != nullptr ? static_cast<int>(end - (text + at)) : length - at;
        const int next = at + n + 1;
        if (n > 0 && text[at + n - 1] == '\r') {
            --n;
        }
        receipt_line line;
        receipt_read_line(&reader, text + at, n, &line);
        each(line);
        at = next;
    }
}

int is_receipt(const char* text, int length) {
    int found = 0;
    each_line(text, length,
              [&](const receipt_line& line) { found |= line.kind == RECEIPT_LINE_TITLE; });
    return found;
}

void print_piece(const receipt_text& t) {
    json_string(t.start, t.length);
}

// The receipt as one JSON object: its head lines, its rows with their
// outputs and outcomes, its log lines with their levels.
void print_json(const char* text, int length) {
    printf("{\n  \"receipt\": true,\n  \"head\": [");
    int part = RECEIPT_LINE_HEAD;
    int items = 0;
    int taken_in = 0;
    int row_open = 0;
    auto close_row = [&]() {
        if (row_open) {
            printf("]}");
            row_open = 0;
        }
    };
    each_line(text, length, [&](const receipt_line& line) {
        if (line.kind == RECEIPT_LINE_ROW || line.kind == RECEIPT_LINE_LOG_TITLE) {
            close_row();
            if (part == RECEIPT_LINE_HEAD) {
                printf("],\n  \"taken_in\": %s,\n  \"rows\": [", taken_in ? "true" : "false");
                part = RECEIPT_LINE_ROW;
                items = 0;
            }
            if (line.kind == RECEIPT_LINE_LOG_TITLE) {
                printf("],\n  \"log\": [");
                part = RECEIPT_LINE_LOG;
                items = 0;
                return;
            }
        }
        if (line.kind == RECEIPT_LINE_HEAD) {
            printf("%s\n    [", items++ > 0 ? "," : "");
            print_piece(line.key);
            printf(", ");
            print_piece(line.value);
            printf("]");
            const receipt_text& v = line.value;
            if (line.key.length == static_cast<int>(strlen(RECEIPT_PACKAGE_KEY)) &&
                memcmp(line.key.start, RECEIPT_PACKAGE_KEY, strlen(RECEIPT_PACKAGE_KEY)) == 0) {
                taken_in = v.length == static_cast<int>(strlen(RECEIPT_TAKEN_IN)) &&
                           memcmp(v.start, RECEIPT_TAKEN_IN, strlen(RECEIPT_TAKEN_IN)) == 0;
            }
        } else if (line.kind == RECEIPT_LINE_ROW) {
            printf("%s\n    {\"number\": %d, \"code\": ", items++ > 0 ? "," : "", line.number);
            print_piece(line.code);
            printf(", \"name\": ");
            print_piece(line.name);
            printf(", \"outcome\": ");
            print_piece(line.outcome);
            printf(", \"good\": %s, \"output\": [",
                   receipt_outcome_good(&line.outcome) ? "true" : "false");
            row_open = 1; // and one more for each output line

        } else if (line.kind == RECEIPT_LINE_OUTPUT && row_open) {
            printf("%s", row_open++ > 1 ? ", " : "");
            print_piece(line.value);
        } else if (line.kind == RECEIPT_LINE_LOG) {
            printf("%s\n    {\"level\": \"%c\", \"text\": ", items++ > 0 ? "," : "",
                   line.level != '\0' ? line.level : ' ');
            print_piece(line.value);
            printf("}");
        }
    });
    close_row();
    if (part == RECEIPT_LINE_HEAD) {
        printf("],\n  \"taken_in\": %s,\n  \"rows\": [", taken_in ? "true" : "false");
        part = RECEIPT_LINE_ROW;
    }
    if (part == RECEIPT_LINE_ROW) {
        printf("],\n  \"log\": [");
    }
    printf("]\n}\n");
}

// A piece of the receipt fit to print (esc), cut at 1023 bytes.
const char* shown(const receipt_text& t) {
    static char buffers[4][1024];
    static int next = 0;
    char* out = buffers[next];
    next = (next + 1) % 4;
    snprintf(out, sizeof(buffers[0]), "%.*s", t.length, t.start);
    return esc(out);
}

// The receipt as text: its head, each row with its outcome, and how many
// error lines its log holds.
void print_text(const char* text, int length) {
    int errors = 0;
    each_line(text, length, [&](const receipt_line& line) {
        if (line.kind == RECEIPT_LINE_HEAD) {
            printf("%s: %s\n", shown(line.key), shown(line.value));
        } else if (line.kind == RECEIPT_LINE_ROW) {
            printf("row %d: <%s> %s: %s%s\n", line.number, shown(line.code), shown(line.name),
                   shown(line.outcome), receipt_outcome_good(&line.outcome) ? "" : " (FAILED)");
        } else if (line.kind == RECEIPT_LINE_LOG && line.level == 'E') {
            ++errors;
        }
    });
    printf("log: %d error line%s\n", errors, errors == 1 ? "" : "s");
}

} // namespace

int cmd_receipt(const arguments& args) {
    const int json = args.given("--json");
    const char* receipt = args.operands[0];
    int length = 0;
    char* text = read_receipt(receipt, &length);
    if (text == nullptr) {
        return EXIT_FAILED;
    }
    if (!is_receipt(text, length)) {
        if (json) {
            printf("{\n  \"receipt\": false\n}\n");
        }
        error("%s is not a usb_tools receipt", esc(receipt));
        free(text);
        return EXIT_FAILED;
    }
    if (json) {
        print_json(text, length);
    } else {
        print_text(text, length);
    }
    free(text);
    return EXIT_OK;
}
