/*
 * Turns an intake, its row reviews, the signature facts and a verdict into one JSON object written
 * straight to standard output with printf, one field at a time. print_package_json walks the
 * sections in a fixed order: package, size, form, checksum, entries, rows, signature, warnings,
 * verdict and reason. Each section helper ends its own line with ",\n", so only the closing reason
 * has no trailing comma. Every text goes through json_string, either as the tool already shows it
 * or after esc for names from outside.
 */
#include "json_report.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/base/text_scan.h"
#include "common/signing/package_policy.h"
#include "messages.h"

void json_string(const char* text, int length) {
    putchar('"');
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + length;
    while (p < end) {
        const unsigned char c = *p;
        if (c == '"' || c == '\\') {
            printf("\\%c", c);
            ++p;
        } else if (c < 0x20 || c == 0x7f) {
            printf("\\u%04x", c);
            ++p;
        } else if (c < 0x80) {
            putchar(c);
            ++p;
        } else if (uint32_t code = 0, n = utf8_decode(p, end, &code);
                   n != 0 && utf8_is_canonical(code, n)) {
            // Only a decoded sequence that utf8_is_canonical accepts is copied, so overlong or
            // broken sequences fall to the byte escape below, one byte at a time.
            fwrite(p, 1, static_cast<size_t>(n), stdout);
            p += n;
        } else {
            // The doubled backslash makes the JSON text carry a real backslash, so the string
            // still parses however the bytes were damaged.
            printf("\\\\x%02x", c);
            ++p;
        }
    }
    putchar('"');
}

namespace {

// A text as the tool shows it, as a JSON string.
void json_shown(const std::string& shown) {
    json_string(shown.data(), static_cast<int>(shown.size()));
}

// A name from outside, escaped as the tool prints it, as a JSON string.
void json_name(const std::string& name) {
    json_shown(esc(name));
}

// Prints an empty list when the record was not read or is not a package's; offsets and sizes are
// printed as int.
void print_entries(const intake* in) {
    printf("  \"entries\": [");
    if (record_known(in)) {
        for (int i = 0; i < in->info.files_count; ++i) {
            const packed_entry* e = &in->info.entries[i];
            printf("%s\n    {\"name\": ", i > 0 ? "," : "");
            json_shown(entry_name(e));
            printf(", \"offset\": %d, \"size\": %d}", static_cast<int>(e->start_pointer),
                   static_cast<int>(e->size));
        }
        // The closing bracket gets its own indented line only when at least one entry was printed,
        // so no entries gives "[]".
        printf(in->info.files_count > 0 ? "\n  " : "");
    }
    printf("],\n");
}

// reviews is null when the work list was not loaded, and then the rows list stays empty even if
// in->list holds rows.
void print_rows_json(const intake* in, const row_review* reviews) {
    printf("  \"rows\": [");
    if (reviews != nullptr) {
        for (int i = 0; i < in->list.count; ++i) {
            const task_row* row = &in->list.rows[i];
            const row_review* r = &reviews[i];
            printf("%s\n    {\"code\": ", i > 0 ? "," : "");
            json_name(row->state);
            printf(", \"name\": ");
            json_name(row->name);
            // The action as list shows it: what the daemon does, and why.
            std::string action = row_fate_text(r->fate);
            // An empty note leaves the fate text alone, for example "run" rather than "run: ".
            if (r->note[0] != '\0') {
                action = action + ": " + r->note;
            }
            printf(", \"action\": ");
            json_shown(action);
            printf("}");
        }
        printf(in->list.count > 0 ? "\n  " : "");
    }
    printf("],\n");
}

// A list field of the comment ("A,B") as a JSON list, or null.
void print_list(const char* list, int length) {
    if (list == nullptr) {
        printf("null");
        return;
    }
    printf("[");
    // Splits at each comma up to length inclusive. "A,B" (length 3) prints "A", moves to 2, finds
    // no comma and prints "B", then stops at 4. A trailing comma, as in "A," (length 2), yields a
    // last empty element.
    for (int at = 0, first = 1; at <= length; first = 0) {
        const char* comma =
            static_cast<const char*>(memchr(list + at, ',', static_cast<size_t>(length - at)));
        const int end = comma != nullptr ? static_cast<int>(comma - list) : length;
        printf("%s", first ? "" : ", ");
        json_name(std::string(list + at, static_cast<size_t>(end - at)));
        at = end + 1;
    }
    printf("]");
}

// The fields of the trusted comment that the board reads, as the board's
// own parser reads them; the sequence as a string of digits (it may pass
// the integers a JSON reader keeps exactly).
void print_fields(const signature_facts* signature) {
    // Parses the comment with the same policy parser the verifying side uses, so a malformed
    // comment is shown with the parser's reason instead of fields.
    comment_fields f;
    char why[POLICY_TEXT_SIZE];
    if (!policy_parse_fields(signature->trusted_comment, signature->trusted_comment_length, &f, why,
                             sizeof(why))) {
        printf("{\"malformed\": ");
        json_name(why);
        printf("}");
        return;
    }
    printf("{\"boards\": ");
    print_list(f.boards, f.boards_length);
    printf(", \"types\": ");
    print_list(f.types, f.types_length);
    // Without a sequence field the value is null rather than a number, so a reader can tell it
    // apart from zero.
    if (f.has_sequence) {
        printf(", \"sequence\": \"%llu\"}", static_cast<unsigned long long>(f.sequence));
    } else {
        printf(", \"sequence\": null}");
    }
}

void print_signature(const signature_facts* signature) {
    printf("  \"signature\": ");
    // Any state other than found, such as no signature file, is printed as null.
    if (signature->state != SIGNATURE_FOUND) {
        printf("null,\n");
        return;
    }
    printf("{\"file\": ");
    json_name(signature->file);
    printf(", \"key_id\": \"%s\", \"trusted_comment\": ", signature->key_id);
    json_name(signature->trusted_comment);
    printf(", \"fields\": ");
    print_fields(signature);
    printf("},\n");
}

} // namespace

// A missing fact becomes null rather than a guess: size needs the copy, scrambled needs the
// record, and the checksum needs both the record and its checksums.
void print_package_json(const char* package, const intake* in, const row_review* reviews,
                        const signature_facts* signature, int good, const char* reason) {
    const int known = record_known(in);
    printf("{\n  \"package\": ");
    json_name(package);
    printf(",\n");
    if (in->copied) {
        printf("  \"size\": %lld,\n", in->length);
    } else {
        printf("  \"size\": null,\n");
    }
    printf("  \"scrambled\": %s,\n", !known ? "null" : in->scrambled ? "true" : "false");
    if (known && in->crc_known) {
        printf("  \"checksum\": {\"stored\": \"0x%04x\", \"computed\": \"0x%04x\", \"ok\": %s},\n",
               in->stored_crc, in->computed_crc,
               in->stored_crc == in->computed_crc ? "true" : "false");
    } else {
        printf("  \"checksum\": null,\n");
    }
    print_entries(in);
    print_rows_json(in, reviews);
    print_signature(signature);
    // What the board will run badly, as verify says it.
    printf("  \"warnings\": [");
    // Reports the warnings that were already said, so the checks that warn must run before this
    // call, or the list comes out short.
    const std::vector<std::string>& warnings = warnings_said();
    for (size_t i = 0; i < warnings.size(); ++i) {
        printf("%s\n    ", i > 0 ? "," : "");
        json_shown(warnings[i]);
    }
    printf(!warnings.empty() ? "\n  ],\n" : "],\n");
    // good picks "good" or "refused", and reason is written unchanged as the tool showed it.
    printf("  \"verdict\": \"%s\",\n  \"reason\": ", good ? "good" : "refused");
    json_shown(reason);
    printf("\n}\n");
}
