// ut_pack's passwords of secret keys: from the first line of a file, or
// asked for on the terminal without echo.
#pragma once

enum { PASSWORD_MAX = 1024 }; // minisign's limit

// The first line of the file, without its line end. 0 after saying why.
int password_from_file(const char* path, char* out, int size);

// Asks with prompt on the terminal, without echo. 0 after saying why (no
// terminal, nothing typed).
int password_from_terminal(const char* prompt, char* out, int size);

// A new password: from the file, or asked twice on the terminal; an empty
// one is refused. 0 after saying why.
int new_password(const char* password_file, char* out, int size);
