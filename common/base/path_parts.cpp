/*
 * Scans backward past any trailing slashes to find the length and where the last name starts:
 * "a/b/" gives {3, 2}.
 */
#include "path_parts.h"

#include <string.h>

path_parts path_split(const char* path) {
    path_parts parts = {strlen(path), 0};
    while (parts.length > 1 && path[parts.length - 1] == '/') {
        --parts.length;
    }
    for (size_t i = parts.length; i > 0; --i) {
        if (path[i - 1] == '/') {
            parts.last = i;
            break;
        }
    }
    return parts;
}
