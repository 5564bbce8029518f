// A path's parts, found in one place: the folder that holds a name and the
// name itself.
#pragma once

#include <stddef.h>

struct path_parts {
    // The path's length without the "/" that end it (a lone "/" is kept).
    size_t length;
    // Where its last name begins: just after the last "/" before length
    // (so path[0, last) is the folder that holds it, "/" included), 0 when
    // the path has no "/" there.
    size_t last;
};

// "/home/velmarok/ut_temp/" gives {22, 15}: the folder "/home/velmarok/",
// the name "ut_temp". "command.f" gives {9, 0}; "/" gives {1, 1}.
path_parts path_split(const char* path);
