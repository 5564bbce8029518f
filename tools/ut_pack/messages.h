// ut_pack's messages on standard error: "ut_pack: COMMAND: error: ..." and
// "ut_pack: COMMAND: warning: ...", and the escaping of every outside text
// that goes into a message or a result.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <string>
#include <vector>

// The command the messages name ("ut_pack" before one is chosen).
extern const char* g_command;

__attribute__((format(printf, 1, 2))) void error(const char* format, ...);
__attribute__((format(printf, 1, 2))) void warning(const char* format, ...);

// The text of a format and its arguments, whole.
__attribute__((format(printf, 1, 2))) std::string formatted(const char* format, ...);

// The warnings said in this run, without "ut_pack: COMMAND: warning: ", in
// order: verify --json and list --json give them as "warnings".
const std::vector<std::string>& warnings_said();

// While set, warnings are kept but not printed (list: its table of rows
// shows what they say).
extern int g_quiet_warnings;

// The first error said in this run, without its "ut_pack: COMMAND: error: "
// ("" when none), as the reason of a verdict.
const std::string& first_error();

// 1 while a command writes its results as one JSON object: the results
// the shared steps print as text are left out.
extern int g_json_results;

// --show-as THING NAME, for a front end that names its own controls and
// files: a THING that begins with "/" is a path, shown as NAME wherever the
// tool names that file (a THING ending in "/" names each file under it: NAME
// and the rest of its path); any other THING (an option, "--force") is shown
// as NAME in the tool's own words, where they name it. 0 for an empty THING.
int show_as(const char* thing, const char* name);

// An option as the messages name it: the option itself, or its NAME.
const char* shown_option(const char* option);

// An outside text made fit to print: control bytes and backslashes shown as
// \xNN; a path given to --show-as shown by its NAME. Into a message:
// esc(name).c_str(), which lasts to the end of the call.
std::string esc(const char* text);
std::string esc(const std::string& text);

// The text with its control bytes and backslashes shown as \xNN alone.
std::string escaped(const char* text);

// Appends item `index` of a list of `count` to out, as a sentence lists
// them: "a", "a and b", "a, b and c".
void append_listed(std::string& out, size_t index, size_t count, const std::string& item);

// A line of the library with its control bytes shown as \xNN; its
// backslashes stay, as the library may have escaped the names in it.
std::string show_library_text(const char* text);

// The library's last error line, as the reason of a failed step.
std::string library_reason();

// The library's errors go to standard error as they are; with
// show_library_lines (-v) its progress lines too, one write a line with
// their control bytes shown. Never into a settings file or a log folder in
// the user's folder.
void show_library_errors();
void show_library_lines();
