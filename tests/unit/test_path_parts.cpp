// The one place where a path is split into its folder and its last name:
// the temporary folder's parent, the keys folder's, the ledger's walk up,
// a durable write's folder, a packed entry's name.

#include <gtest/gtest.h>

#include <string>

#include "common/base/path_parts.h"

namespace {

struct PathCase {
    const char* path;
    const char* folder; // path[0, last)
    const char* name;   // path[last, length)
};

TEST(PathParts, FolderAndLastName) {
    const PathCase cases[] = {
        {"/home/velmarok/ut_temp/", "/home/velmarok/", "ut_temp"},
        {"/home/velmarok/ut_temp", "/home/velmarok/", "ut_temp"},
        {"/etc/usb_tools/keys///", "/etc/usb_tools/", "keys"},
        {"/ut_temp/", "/", "ut_temp"},
        {"/", "/", ""},
        {"//", "/", ""},
        {"command.f", "", "command.f"},
        {"ut_temp/command.f", "ut_temp/", "command.f"},
        {"a//b", "a//", "b"},
        {"", "", ""},
    };
    for (const PathCase& c : cases) {
        const path_parts parts = path_split(c.path);
        const std::string path(c.path);
        ASSERT_LE(parts.last, parts.length) << c.path;
        EXPECT_EQ(path.substr(0, parts.last), c.folder) << c.path;
        EXPECT_EQ(path.substr(parts.last, parts.length - parts.last), c.name) << c.path;
    }
}

} // namespace
