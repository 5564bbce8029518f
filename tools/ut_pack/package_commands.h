// ut_pack's package commands: create, list, verify, extract and scramble.
// Each takes the arguments after the command's name and returns the exit
// status.
#pragma once

class arguments; // options.h

int cmd_create(const arguments& args);
int cmd_list(const arguments& args);
int cmd_verify(const arguments& args);
int cmd_extract(const arguments& args);
int cmd_scramble(const arguments& args);
