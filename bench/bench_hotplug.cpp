// The cost of the hot-plug service on a board without a stick: a checking
// pass of the memory watch (the pid file read, main's command line and
// resident memory read from /proc) with the service on, that is with one
// read of /proc/diskstats and the list of its stick disks, against the same
// pass with the service off. BM_hot_plug_pass is the service's part alone.
// A pass that only counts (10 passes in 11) costs the service's part alone.

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bench_support.h"
#include "common/test_utility/work_with_files.h"
#include "src/start_task/hot_plug.h"

namespace {

std::string& pid_file() {
    static std::string path;
    return path;
}

// What a checking pass of the watch reads: the pid file, main's command
// line (is it main?) and its resident memory. The benchmark's own process
// stands for main.
void check_pass() {
    int pid = 0;
    char cmdline[513];
    int rss = 0;
    get_main_pid_from_file(pid_file().c_str(), &pid);
    benchmark::DoNotOptimize(read_cmdline_of_pid(pid, cmdline, sizeof(cmdline)));
    char status[64];
    snprintf(status, sizeof(status), "/proc/%d/status", pid);
    get_memory_from_status_file(status, &rss);
    benchmark::DoNotOptimize(rss);
}

// The service on, with the stick disks there now noted (none are served).
void service_on() {
    const std::string keys = ut_bench::work_dir() + "/keys/";
    mkdir(keys.c_str(), 0700);
    if (pid_file().empty()) {
        pid_file() = ut_bench::work_dir() + "/velmarok.pid";
        FILE* f = fopen(pid_file().c_str(), "w");
        fprintf(f, "%d\n", static_cast<int>(getpid()));
        fclose(f);
    }
    hot_plug_setup_with("1", keys.c_str());
    hot_plug_start_up_done();
}

void BM_baseline_check_pass_service_off(benchmark::State& state) {
    service_on();
    hot_plug_setup_with(nullptr, "");
    for (auto _ : state) {
        check_pass();
        hot_plug_pass();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_baseline_check_pass_service_off);

void BM_check_pass_service_on(benchmark::State& state) {
    service_on();
    for (auto _ : state) {
        check_pass();
        hot_plug_pass();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_check_pass_service_on);

void BM_hot_plug_pass(benchmark::State& state) {
    service_on();
    for (auto _ : state) {
        hot_plug_pass();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_hot_plug_pass);

} // namespace

int main(int argc, char** argv) {
    return ut_bench::run(argc, argv);
}
