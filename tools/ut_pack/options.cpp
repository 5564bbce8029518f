#include "options.h"

#include <stdlib.h>
#include <string.h>

#include "messages.h"
#include "ut_pack.h"

namespace {

enum { HELP_COLUMN = 24, LINE_WIDTH = 80 };

const option_entry* find_option(const command_entry& c, const char* name) {
    for (const option_entry& o : c.options) {
        if (strcmp(o.name, name) == 0) {
            return &o;
        }
    }
    return nullptr;
}

// The words of a text separated by blanks.
std::vector<std::string> words_of(const char* text) {
    std::vector<std::string> words;
    std::string word;
    for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        if (*p == ' ') {
            if (!word.empty()) {
                words.push_back(word);
            }
            word.clear();
        } else {
            word += *p;
        }
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

// One option in the synopsis, with the options that go with it inside its
// brackets.
std::string option_synopsis(const command_entry& c, const option_entry& o) {
    std::string s = std::string("[") + o.name;
    if (o.value != nullptr) {
        s += std::string(" ") + o.value;
    }
    for (const option_entry& inner : c.options) {
        if (inner.within != nullptr && strcmp(inner.within, o.name) == 0) {
            s += " " + option_synopsis(c, inner);
        }
    }
    s += "]";
    if (o.most > 1) {
        s += "...";
    }
    return s;
}

// The least and the most operands the command takes: "FILE" one,
// "[FILE]" at most one, "FILE..." one or more.
void operand_counts(const command_entry& c, size_t* least, size_t* most) {
    *least = 0;
    *most = 0;
    for (const std::string& w : words_of(c.operands)) {
        const bool optional = w[0] == '[';
        const bool repeated = w.size() > 3 && w.compare(w.size() - 3, 3, "...") == 0;
        *least += optional ? 0 : 1;
        *most = repeated || *most == static_cast<size_t>(-1) ? static_cast<size_t>(-1) : *most + 1;
    }
}

void fault(const arguments& a, const char* name) {
    if (a.command == nullptr || find_option(*a.command, name) == nullptr) {
        fprintf(stderr, "ut_pack: %s: the program asks for %s, not in its table of options\n",
                g_command, name);
        abort();
    }
}

} // namespace

int arguments::given(const char* name) const {
    fault(*this, name);
    const auto found = counts.find(name);
    return found == counts.end() ? 0 : found->second;
}

const char* arguments::value(const char* name, int word) const {
    fault(*this, name);
    const auto found = taken.find(name);
    if (found == taken.end() || static_cast<size_t>(word) >= found->second.size()) {
        return nullptr;
    }
    return found->second[static_cast<size_t>(word)];
}

std::vector<const char*> arguments::values(const char* name) const {
    fault(*this, name);
    const auto found = taken.find(name);
    return found == taken.end() ? std::vector<const char*>() : found->second;
}

std::string synopsis(const command_entry& c) {
    std::string s = c.name;
    for (const option_entry& o : c.options) {
        if (o.within == nullptr) {
            s += " " + option_synopsis(c, o);
        }
    }
    if (c.operands != nullptr && c.operands[0] != '\0') {
        s += std::string(" ") + c.operands;
    }
    return s;
}

void print_wrapped(FILE* out, const std::string& text, int indent, int more) {
    int column = 0;
    bool first = true;
    for (const std::string& w : words_of(text.c_str())) {
        if (first) {
            column = fprintf(out, "%*s%s", indent, "", w.c_str());
            first = false;
        } else if (column + 1 + static_cast<int>(w.size()) > LINE_WIDTH) {
            column = fprintf(out, "\n%*s%s", indent + more, "", w.c_str()) - 1;
        } else {
            column += fprintf(out, " %s", w.c_str());
        }
    }
    fputc('\n', out);
}

void print_command_help(const command_entry& c) {
    print_wrapped(stdout, "usage: ut_pack " + synopsis(c), 0, 15);
    printf("\n%s\n", c.text);
    int column = 0;
    for (const option_entry& o : c.options) {
        std::string label = std::string("  ") + o.name;
        if (o.value != nullptr) {
            label += std::string(" ") + o.value;
        }
        printf("%s", label.c_str());
        column = static_cast<int>(label.size());
        if (column + 2 > HELP_COLUMN) {
            printf("\n");
            column = 0;
        }
        for (const std::string& w : words_of(o.help)) {
            if (column < HELP_COLUMN) {
                printf("%*s", HELP_COLUMN - column, "");
                column = HELP_COLUMN;
            } else if (column + 1 + static_cast<int>(w.size()) > LINE_WIDTH) {
                printf("\n%*s", HELP_COLUMN, "");
                column = HELP_COLUMN;
            } else {
                putchar(' ');
                ++column;
            }
            column += printf("%s", w.c_str());
        }
        printf("\n");
    }
    if (c.after != nullptr) {
        printf("%s\n", c.after);
    }
}

int take_options(const command_entry& c, int argc, char** argv, arguments* args, int* status) {
    args->command = &c;
    int only_operands = 0;
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i];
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
        if (strcmp(arg, "-v") == 0) {
            show_library_lines();
            continue;
        }
        const option_entry* o = find_option(c, arg);
        if (o == nullptr) {
            error("unknown option %s (see ut_pack %s --help)", esc(arg), c.name);
            *status = EXIT_USAGE;
            return 0;
        }
        int& count = args->counts[o->name];
        if (o->value == nullptr) {
            ++count;
            continue;
        }
        const int words = static_cast<int>(words_of(o->value).size());
        if (i + words >= argc) {
            error("%s needs %s (see ut_pack %s --help)", arg, words > 1 ? "values" : "a value",
                  c.name);
            *status = EXIT_USAGE;
            return 0;
        }
        if (o->most == 1 && count > 0) {
            error("%s given twice", arg);
            *status = EXIT_USAGE;
            return 0;
        }
        if (count >= o->most) {
            error("%s is given more than %d times", arg, o->most);
            *status = EXIT_USAGE;
            return 0;
        }
        ++count;
        for (int k = 0; k < words; ++k) {
            args->taken[o->name].push_back(argv[++i]);
        }
    }
    size_t least = 0;
    size_t most = 0;
    operand_counts(c, &least, &most);
    if (args->operands.size() < least || args->operands.size() > most) {
        const std::string s = synopsis(c);
        error("expects %s (see ut_pack %s --help)", s.c_str() + strlen(c.name) + 1, c.name);
        *status = EXIT_USAGE;
        return 0;
    }
    return 1;
}
