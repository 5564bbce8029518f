// ut_pack's command line: each command is one table (command_entry) of its
// options, its operands and its text, from which the top-level help, the
// command's --help, its synopsis and its usage errors are all made. Options
// are taken anywhere after the command's name ("--" ends them); "-v" (the
// library's lines) and "--help" are known to every command.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <string>
#include <vector>

struct option_entry {
    const char* name;  // "--force", "-t"
    const char* value; // what follows it ("SECRET_KEY"; "THING NAME" for two), null for a switch
    int most;          // how often it may be given: 1, or more (shown "...")
    // The option it goes with, inside whose brackets the synopsis shows it
    // ("[--sign SECRET_KEY [--board ID]...]"); null for none.
    const char* within;
    const char* help; // its line in the command's help, wrapped there
};

// Arguments in the order given: operands, or the values of one option.
using arg_list = std::vector<const char*>;

struct command_entry;

// The options as a command got them, and its operands in order.
class arguments {
  public:
    arg_list operands;
    // How often the option was given (a switch: 0 or 1).
    int given(const char* name) const;
    // The option's first value (word `word` of it, for an option with
    // more than one), or null when it was not given.
    const char* value(const char* name, int word = 0) const;
    // Every value given to the option, in order (all its words).
    arg_list values(const char* name) const;

    // Filled by take_options. A name asked for that is not in the
    // command's table is a fault of the program: it ends it.
    const command_entry* command = nullptr;
    std::vector<int> counts; // one for each option of the table
    // Each option's values, as the index of the option in the table and
    // the value, in the order given.
    struct taken {
        int option;
        const char* value;
    };
    std::vector<taken> values_taken;
};

struct command_entry {
    const char* name;
    int (*run)(const arguments& args);
    const char* operands; // "FOLDER PACKAGE"
    std::vector<option_entry> options;
    const char* text;  // what it does, before the options
    const char* after; // after the options, or null
};

// The command's synopsis, without "ut_pack ": "create [--scramble] ... FOLDER PACKAGE".
std::string synopsis(const command_entry& c);

// The command's --help: its synopsis, its text and its options.
void print_command_help(const command_entry& c);

// Takes the options out of argv (the arguments after the command's name)
// into *args, with the operands in order. 1 to run the command; 0 with the
// exit status in *status when the command is done (its help shown) or
// misused (said why, with its synopsis when the operands are wrong).
int take_options(const command_entry& c, int argc, char** argv, arguments* args, int* status);

// The text's words in lines of at most 80 columns, the first indented by
// indent, the others by indent + more.
void print_wrapped(FILE* out, const std::string& text, int indent, int more);
