// Shared pieces of the unit tests: a private temporary working folder for
// every test (the log module writes relative to the working directory), file
// helpers, and a reset of the log module between tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ut_test {

// Puts the log module back to its state at process start.
void reset_log_state();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool exists(const std::string& path);
long long file_size(const std::string& path);
// Names in a folder, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& path);
std::vector<std::string> split_lines(const std::string& text);
// Removes a tree (also one whose folders lack permissions).
void remove_tree(const std::string& path);
// Today's date as the log file names carry it, DD-MM-YYYY.
std::string today();
// Runs a shell command; returns its exit status and its standard output.
int run_command(const std::string& command, std::string* output);
// Lines that the log module wrote into the working folder, all files.
std::string all_log_text();
// The same lines cut to their level and message: "[E] failed to ...".
std::vector<std::string> log_messages();

// Calls fn(arg) while `folder` cannot be written and returns its result, or
// -1 when that view could not be made. The caller makes the files it means
// to be read-only mode 0444; as root, for whom the mode does not bind, the
// test process also moves into a private mount namespace of its own (once)
// and sees `folder` through a read-only bind mount for the time of the call.
// (In-process: fork is not reliable under qemu-arm.)
int call_with_read_only_folder(const std::string& folder, int (*fn)(const char*), const char* arg);

// Counts the opens (inotify's IN_OPEN) of the files at the given paths, a
// link's target for a link, from the moment it is made: for a test's own
// FIFO or file, which nothing else on the machine opens, it tells whether
// the code under test opened it.
class OpenCounter {
  public:
    explicit OpenCounter(const std::vector<std::string>& paths);
    ~OpenCounter();
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;
    // Opens seen so far (-1 when the watch could not be set).
    int opens();

  private:
    int fd_;
    int count_ = 0;
};

// While it lives, the test process is held to the permission bits of files
// and folders even as root: the capabilities that override them
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) are out of its effective set, and
// come back at its end. dropped() is false when that could not be done.
class NoPermissionOverride {
  public:
    NoPermissionOverride();
    ~NoPermissionOverride();
    NoPermissionOverride(const NoPermissionOverride&) = delete;
    NoPermissionOverride& operator=(const NoPermissionOverride&) = delete;
    bool dropped() const { return dropped_; }

  private:
    unsigned effective_[2] = {0, 0};
    bool changed_ = false;
    bool dropped_ = false;
};

// Fixture: every test runs in a fresh temporary folder as working directory,
// with the log module reset, and the folder is removed afterwards.
class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Absolute path of a name inside the temporary folder.
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Folder path with the trailing "/" the library expects.
    std::string folder(const std::string& name) const { return dir_ + "/" + name + "/"; }
    // Writes c_log.ini so that the log module writes everything.
    void log_everything() const;
    // Writes everything, into files large enough to hold all lines of a test.
    void log_everything_in_one_file() const;

    std::string dir_;

  private:
    std::string old_cwd_;
};

} // namespace ut_test
