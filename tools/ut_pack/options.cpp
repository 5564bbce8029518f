/*
 * Turns each command_entry into its synopsis and help text, and parses a command's words into an
 * arguments record. take_options resets the record, points it at the command, and fills counts
 * (one per option, in table order), values_taken (option index and value word) and operands;
 * given, value and values then look options up by name in that same table. next_word, which splits
 * on blanks, underlies the counting of value words, the operand counts and the wrapping of help at
 * LINE_WIDTH columns.
 */
#include "options.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "messages.h"
#include "ut_pack.h"

namespace {

// Option help starts at HELP_COLUMN, and wrapped lines stop before LINE_WIDTH.
enum { HELP_COLUMN = 24, LINE_WIDTH = 80 };

int option_index(const command_entry& c, const char* name) {
    const int count = static_cast<int>(c.options.size());
    for (int i = 0; i < count; ++i) {
        if (strcmp(c.options[i].name, name) == 0) {
            return i;
        }
    }
    return -1;
}

// The next word of a text of words separated by blanks, from *at on: its
// start and length, and *at moved past it; 0 when there is none.
int next_word(const char** at, const char** start, int* length) {
    // A null text reads as empty, so an option or command without that text yields no words.
    const char* p = *at != nullptr ? *at : "";
    while (*p == ' ') {
        ++p;
    }
    if (*p == '\0') {
        *at = p;
        return 0;
    }
    *start = p;
    while (*p != '\0' && *p != ' ') {
        ++p;
    }
    *length = static_cast<int>(p - *start);
    *at = p;
    return 1;
}

int word_count(const char* text) {
    const char* start = nullptr;
    int length = 0;
    int count = 0;
    while (next_word(&text, &start, &length)) {
        ++count;
    }
    return count;
}

// One option in the synopsis, with the options that go with it inside its
// brackets, appended to out.
void option_synopsis(const command_entry& c, const option_entry& o, std::string& out) {
    out += "[";
    out += o.name;
    if (o.value != nullptr) {
        out += " ";
        out += o.value;
    }
    for (const option_entry& inner : c.options) {
        if (inner.within != nullptr && strcmp(inner.within, o.name) == 0) {
            out += " ";
            option_synopsis(c, inner, out);
        }
    }
    // A repeatable option (most above 1) is shown as "[...]...".
    out += o.most > 1 ? "]..." : "]";
}

// The least and the most operands the command takes: "FILE" one,
// "[FILE]" at most one, "FILE..." one or more.
void operand_counts(const command_entry& c, size_t* least, size_t* most) {
    *least = 0;
    *most = 0;
    const char* at = c.operands;
    const char* w = nullptr;
    int length = 0;
    while (next_word(&at, &w, &length)) {
        const bool optional = w[0] == '[';
        const bool repeated = length > 3 && strncmp(w + length - 3, "...", 3) == 0;
        *least += optional ? 0 : 1;
        *most = repeated || *most == static_cast<size_t>(-1) ? static_cast<size_t>(-1) : *most + 1;
    }
}

// A name missing from the command's table is an error in the calling code, not in the user's
// words, so it aborts instead of returning a usage status.
int known(const arguments& a, const char* name) {
    const int index = a.command != nullptr ? option_index(*a.command, name) : -1;
    if (index < 0) {
        fprintf(stderr, "ut_pack: %s: the program asks for %s, not in its table of options\n",
                g_command, name);
        abort();
    }
    return index;
}

} // namespace

int arguments::given(const char* name) const {
    return counts[known(*this, name)];
}

const char* arguments::value(const char* name, int word) const {
    const int index = known(*this, name);
    int seen = 0;
    for (const taken& t : values_taken) {
        // Words are counted over every use of the option in order: with "--board a --board b",
        // word 1 is "b".
        if (t.option == index && seen++ == word) {
            return t.value;
        }
    }
    return nullptr;
}

arg_list arguments::values(const char* name) const {
    const int index = known(*this, name);
    arg_list list;
    for (const taken& t : values_taken) {
        if (t.option == index) {
            list.push_back(t.value);
        }
    }
    return list;
}

std::string synopsis(const command_entry& c) {
    std::string out = c.name;
    for (const option_entry& o : c.options) {
        if (o.within == nullptr) {
            out += " ";
            option_synopsis(c, o, out);
        }
    }
    if (c.operands != nullptr && c.operands[0] != '\0') {
        out += " ";
        out += c.operands;
    }
    return out;
}

void print_wrapped(FILE* out, const std::string& whole, int indent, int more) {
    const char* text = whole.c_str();
    int column = 0;
    bool first = true;
    const char* w = nullptr;
    int length = 0;
    while (next_word(&text, &w, &length)) {
        if (first) {
            // fprintf's count includes the indent, so column is the true screen column.
            column = fprintf(out, "%*s%.*s", indent, "", length, w);
            first = false;
        } else if (column + 1 + length > LINE_WIDTH) {
            // One less, because fprintf also counted the newline.
            column = fprintf(out, "\n%*s%.*s", indent + more, "", length, w) - 1;
        } else {
            column += fprintf(out, " %.*s", length, w);
        }
    }
    fputc('\n', out);
}

void print_command_help(const command_entry& c) {
    print_wrapped(stdout, "usage: ut_pack " + synopsis(c), 0, 15);
    printf("\n%s\n", c.text);
    for (const option_entry& o : c.options) {
        int column = printf("  %s", o.name);
        if (o.value != nullptr) {
            column += printf(" %s", o.value);
        }
        // When the name and value leave less than two blanks before HELP_COLUMN, the help starts
        // on a line of its own.
        if (column + 2 > HELP_COLUMN) {
            printf("\n");
            column = 0;
        }
        const char* at = o.help;
        const char* w = nullptr;
        int length = 0;
        while (next_word(&at, &w, &length)) {
            // The first word of the help is padded out to HELP_COLUMN.
            if (column < HELP_COLUMN) {
                printf("%*s", HELP_COLUMN - column, "");
                column = HELP_COLUMN;
            } else if (column + 1 + length > LINE_WIDTH) {
                printf("\n%*s", HELP_COLUMN, "");
                column = HELP_COLUMN;
            } else {
                putchar(' ');
                ++column;
            }
            column += printf("%.*s", length, w);
        }
        printf("\n");
    }
    if (c.after != nullptr) {
        printf("%s\n", c.after);
    }
}

int take_options(const command_entry& c, int argc, char** argv, arguments* args, int* status) {
    *args = arguments();
    args->command = &c;
    args->counts.assign(c.options.size(), 0);
    int only_operands = 0;
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i];
        // Options and operands may be mixed in any order; a lone "-" is an operand, and after "--"
        // every word is one.
        if (only_operands || arg[0] != '-' || arg[1] == '\0') {
            args->operands.push_back(arg);
            continue;
        }
        if (strcmp(arg, "--") == 0) {
            only_operands = 1;
            continue;
        }
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            print_command_help(c);
            *status = EXIT_OK;
            return 0;
        }
        // -v is accepted here too, after the command name, with the same effect as before it.
        if (strcmp(arg, "-v") == 0) {
            show_library_lines();
            continue;
        }
        const int index = option_index(c, arg);
        if (index < 0) {
            error("unknown option %s (see ut_pack %s --help)", esc(arg).c_str(), c.name);
            *status = EXIT_USAGE;
            return 0;
        }
        const option_entry& o = c.options[index];
        int& count = args->counts[index];
        if (o.value == nullptr) {
            ++count;
            continue;
        }
        const int words = word_count(o.value);
        // The value takes as many following words as o.value has: "THING NAME" needs two, so "--x
        // a" as the last words fails.
        if (i + words >= argc) {
            error("%s needs %s (see ut_pack %s --help)", arg, words > 1 ? "values" : "a value",
                  c.name);
            *status = EXIT_USAGE;
            return 0;
        }
        // A once-only option gets its own message, before the general count check.
        if (o.most == 1 && count > 0) {
            error("%s given twice", arg);
            *status = EXIT_USAGE;
            return 0;
        }
        if (count >= o.most) {
            error("%s is given more than %d times", arg, o.most);
            *status = EXIT_USAGE;
            return 0;
        }
        ++count;
        // Each value word is kept as its own entry, and i moves past it so it is not read as an
        // operand.
        for (int k = 0; k < words; ++k) {
            args->values_taken.push_back({index, argv[++i]});
        }
    }
    size_t least = 0;
    size_t most = 0;
    operand_counts(c, &least, &most);
    if (args->operands.size() < least || args->operands.size() > most) {
        const std::string s = synopsis(c);
        // The synopsis without the command's name, as in "expects [--json] PACKAGE".
        const char* rest = s.c_str() + strlen(c.name);
        error("expects %s (see ut_pack %s --help)", rest[0] == ' ' ? rest + 1 : rest, c.name);
        *status = EXIT_USAGE;
        return 0;
    }
    return 1;
}
