// ut_pack's database commands: db-scramble, db-status and describe. Each
// takes the arguments after the command's name and returns the exit status.
#pragma once

class arguments; // options.h

int cmd_db_scramble(const arguments& args);
int cmd_db_status(const arguments& args);
int cmd_describe(const arguments& args);
