#include "receipt_command.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/signing/receipt_format.h"
#include "json_report.h"
#include "messages.h"
#include "options.h"
#include "ut_pack.h"

namespace {

// Calls each(line) for each line of the receipt, its line end (LF or CRLF)
// left out.
template <typename Each>
void each_line(const char* text, int length, Each each) {
    receipt_reader reader;
    receipt_reader_start(&reader);
    receipt_line line;
    for (int at = 0; receipt_next_line(&reader, text, length, &at, &line);) {
        each(line);
    }
}

void print_piece(const receipt_text& t) {
    json_string(t.start, t.length);
}

// A head line's value as JSON, or null when the line is not there.
void print_value(const receipt_text& t) {
    if (t.start == nullptr) {
        printf("null");
    } else {
        print_piece(t);
    }
}

// The state of a board file or ledger line as the reader took it.
const char* state_word(int state, const receipt_text& line) {
    return state == POLICY_FILE_READ     ? "read"
           : state == POLICY_FILE_ABSENT ? "none"
           : state == POLICY_FILE_BROKEN ? "cannot be used"
           : line.start != nullptr       ? "unreadable"
                                         : "not in the receipt";
}

// What the head says of the board and the package, read: the board's id
// (null for an older receipt, or a board without one), the board file and
// the ledger as files' texts (with their states), the package's size and
// checksum, the signature's key id, timestamp and sequence.
void print_head_facts(const receipt_head* head) {
    printf("  \"older\": %s,\n  \"board\": ", receipt_head_older(head) ? "true" : "false");
    if (receipt_head_names_board(head)) {
        print_piece(head->board);
    } else {
        printf("null");
    }
    printf(",\n  \"host\": ");
    print_value(receipt_head_older(head) ? head->board : head->host);
    static char file[POLICY_BOARD_FILE_MAX + RECEIPT_VALUE_SIZE];
    int state = receipt_board_file_text(&head->board_file, file, sizeof(file));
    printf(",\n  \"board_file\": {\"state\": \"%s\", \"text\": ",
           state_word(state, head->board_file));
    json_string(file, state < 0 ? 0 : static_cast<int>(strlen(file)));
    char key_id[MINISIGN_KEY_ID_TEXT_SIZE];
    state = receipt_ledger_text(&head->ledger, file, sizeof(file), key_id);
    printf("},\n  \"ledger\": {\"state\": \"%s\", \"key_id\": ", state_word(state, head->ledger));
    json_string(key_id, state < 0 ? 0 : static_cast<int>(strlen(key_id)));
    printf(", \"text\": ");
    json_string(file, state < 0 ? 0 : static_cast<int>(strlen(file)));
    int64_t size = 0;
    if (receipt_head_package_size(head, &size)) {
        printf("},\n  \"package_size\": %lld", static_cast<long long>(size));
    } else {
        printf("},\n  \"package_size\": null");
    }
    const receipt_text& sum = head->package_checksum;
    printf(",\n  \"package_checksum\": ");
    if (sum.start != nullptr && sum.length == 6 && memcmp(sum.start, "0x", 2) == 0) {
        print_piece(sum);
    } else {
        printf("null");
    }
    printf(",\n  \"signature_key_id\": ");
    print_value(head->key_id);
    printf(",\n  \"signature_timestamp\": ");
    print_value(head->timestamp);
    printf(",\n  \"signature_sequence\": ");
    print_value(head->sequence);
    printf(",\n");
}

// The receipt as one JSON object: its head lines, and what they say of the
// board and the package, its rows with their outputs and outcomes, its log
// lines with their levels.
void print_json(const char* text, int length) {
    static receipt_head head;
    receipt_read_head(text, length, &head);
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
                printf("],\n");
                print_head_facts(&head);
                printf("  \"taken_in\": %s,\n  \"rows\": [", taken_in ? "true" : "false");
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
        printf("],\n");
        print_head_facts(&head);
        printf("  \"taken_in\": %s,\n  \"rows\": [", taken_in ? "true" : "false");
        part = RECEIPT_LINE_ROW;
    }
    if (part == RECEIPT_LINE_ROW) {
        printf("],\n  \"log\": [");
    }
    printf("]\n}\n");
}

// A piece of the receipt fit to print (esc).
std::string shown(const receipt_text& t) {
    return esc(std::string(t.start, static_cast<size_t>(t.length)));
}

// The receipt as text: its head, each row with its outcome and the output
// kept of it, and the error lines of its log, which say why a row failed.
void print_text(const char* text, int length) {
    static receipt_head head;
    receipt_read_head(text, length, &head);
    const int older = receipt_head_older(&head);
    int errors = 0;
    int in_row = 0;
    each_line(text, length, [&](const receipt_line& line) {
        if (line.kind == RECEIPT_LINE_HEAD && older &&
            line.key.length == static_cast<int>(strlen(RECEIPT_BOARD_KEY)) &&
            memcmp(line.key.start, RECEIPT_BOARD_KEY, line.key.length) == 0) {
            // An older usb_tools wrote the host name there.
            printf("board: not named (a receipt of an older usb_tools)\n");
            printf("host: %s\n", shown(line.value).c_str());
        } else if (line.kind == RECEIPT_LINE_HEAD) {
            printf("%s: %s\n", shown(line.key).c_str(), shown(line.value).c_str());
        } else if (line.kind == RECEIPT_LINE_ROW) {
            printf("row %d: <%s> %s: %s%s\n", line.number, shown(line.code).c_str(),
                   shown(line.name).c_str(), shown(line.outcome).c_str(),
                   receipt_outcome_good(&line.outcome) ? "" : " (FAILED)");
            in_row = 1;
        } else if (line.kind == RECEIPT_LINE_OUTPUT && in_row) {
            printf("%s%s\n", RECEIPT_OUTPUT_PREFIX, shown(line.value).c_str());
        } else if (line.kind == RECEIPT_LINE_LOG_TITLE) {
            in_row = 0;
        } else if (line.kind == RECEIPT_LINE_LOG && line.level == 'E') {
            ++errors;
        }
    });
    printf("log: %d error line%s%s\n", errors, errors == 1 ? "" : "s", errors > 0 ? ":" : "");
    each_line(text, length, [&](const receipt_line& line) {
        if (line.kind == RECEIPT_LINE_LOG && line.level == 'E') {
            printf("  %s\n", shown(line.value).c_str());
        }
    });
}

} // namespace

int cmd_receipt(const arguments& args) {
    const int json = args.given("--json");
    const char* receipt = args.operands[0];
    int length = 0;
    const char* why = "";
    std::vector<char> buffer(RECEIPT_FILE_MAX);
    if (!receipt_read_file(receipt, buffer.data(), RECEIPT_FILE_MAX, &length, &why)) {
        error("cannot read %s: %s", esc(receipt).c_str(), why);
        return EXIT_FAILED;
    }
    const char* text = buffer.data();
    receipt_head head;
    if (!receipt_read_head(text, length, &head)) {
        if (json) {
            printf("{\n  \"receipt\": false\n}\n");
        }
        error("%s is not a usb_tools receipt", esc(receipt).c_str());
        return EXIT_FAILED;
    }
    if (json) {
        print_json(text, length);
    } else {
        print_text(text, length);
    }
    return EXIT_OK;
}
