// ut_pack's command line: each command is one table (command_entry) of its
// options, its operands and its text, from which the top-level help, the
// command's --help, its synopsis and its usage errors are all made. Options
// are taken anywhere after the command's name ("--" ends them); "-v" (the
// library's lines) and "--help" are known to every command. Fixed-size
// tables, so that ut_pack needs no C++ runtime library.
#pragma once

#include <stddef.h>
#include <stdio.h>

enum {
    // Options in one command's table.
    COMMAND_OPTIONS_MOST = 16,
    // Arguments after the command's name: operands and option values.
    ARGUMENTS_MOST = 600,
    // A synopsis, as the help prints it.
    SYNOPSIS_SIZE = 1024,
};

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
struct arg_list {
    const char* items[ARGUMENTS_MOST];
    size_t count;

    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const char* operator[](size_t i) const { return items[i]; }
    const char* const* begin() const { return items; }
    const char* const* end() const { return items + count; }
};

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
    const command_entry* command;
    int counts[COMMAND_OPTIONS_MOST];
    // Each option's values, as the index of the option in the table and
    // the value, in the order given.
    int taken_option[ARGUMENTS_MOST];
    const char* taken_value[ARGUMENTS_MOST];
    int taken_count;
};

struct command_entry {
    const char* name;
    int (*run)(const arguments& args);
    const char* operands; // "FOLDER PACKAGE"
    // Its options; the unused entries at the end have no name.
    option_entry options[COMMAND_OPTIONS_MOST];
    const char* text;  // what it does, before the options
    const char* after; // after the options, or null
};

// The number of options in the command's table.
int option_count(const command_entry& c);

// The command's synopsis, without "ut_pack ": "create [--scramble] ... FOLDER PACKAGE".
void synopsis(const command_entry& c, char* out, size_t size);

// The command's --help: its synopsis, its text and its options.
void print_command_help(const command_entry& c);

// Takes the options out of argv (the arguments after the command's name)
// into *args, with the operands in order. 1 to run the command; 0 with the
// exit status in *status when the command is done (its help shown) or
// misused (said why, with its synopsis when the operands are wrong).
int take_options(const command_entry& c, int argc, char** argv, arguments* args, int* status);

// The text's words in lines of at most 80 columns, the first indented by
// indent, the others by indent + more.
void print_wrapped(FILE* out, const char* text, int indent, int more);
