// What the library costs beside the system calls it stands for, measured on
// one pseudo-terminal in one run:
// - SendCommand against a bare write of the same 30 bytes and tcdrain, on
//   the same descriptor;
// - OpenDevice + CloseDevice against the bare open, configure and close.
// Each pair runs in alternating blocks of calls, so that both sides meet the
// same machine load and the same reader; the ratio printed is the median,
// over the repetitions, of library time / bare time.
#include "line.hpp"
#include "card_line.hpp"
#include "orvane.h"
#include "orvane.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

using orvane::bench::Line;

// Made on first use, drained until the program ends.
Line& line() {
    static Line drained;
    return drained;
}

// The calls OpenDevice makes, in its order, with nothing around them.
int bare_open(const char* path) {
    const int fd = ::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    const auto fail = [fd] {
        ::close(fd);
        return -1;
    };
    struct stat st {};
    termios t{};
    unsigned int pty_number = 0;
    int marked = 0;
    if (fstat(fd, &st) != 0 || isatty(fd) == 0 || ioctl(fd, TIOCGPTN, &pty_number) == 0 ||
        ioctl(fd, TIOCGEXCL, &marked) != 0 || marked != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        ioctl(fd, TIOCEXCL) != 0 || fcntl(fd, F_SETOWN, getpid()) != 0 || tcgetattr(fd, &t) != 0) {
        return fail();
    }
    orvane::detail::make_card_line(t);
    termios check{};
    if (tcsetattr(fd, TCSANOW, &t) != 0 || tcgetattr(fd, &check) != 0) {
        return fail();
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return fail();
    }
    return fd;
}

constexpr int block = 64; // calls per side per turn

double clock_ns(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Time one side has taken so far: wall clock and this thread's CPU time.
struct Side {
    double real_ns = 0;
    double cpu_ns = 0;

    template <class Calls>
    bool run(Calls calls) {
        const double real = clock_ns(CLOCK_MONOTONIC);
        const double cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID);
        const bool ok = calls();
        real_ns += clock_ns(CLOCK_MONOTONIC) - real;
        cpu_ns += clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu;
        return ok;
    }
};

// Turns of `block` calls, the bare side first and the library first in
// turn. The iteration time Google Benchmark shows covers both sides.
template <class Bare, class Library>
void interleave(benchmark::State& state, Bare bare, Library library) {
    Side b;
    Side l;
    bool bare_first = true;
    for (auto _ : state) {
        bool ok = false;
        if (bare_first) {
            ok = b.run(bare) && l.run(library);
        } else {
            ok = l.run(library) && b.run(bare);
        }
        if (!ok) {
            state.SkipWithError("a call failed");
            break;
        }
        bare_first = !bare_first;
    }
    state.counters["real_ratio"] = l.real_ns / b.real_ns;
    state.counters["cpu_ratio"] = l.cpu_ns / b.cpu_ns;
    state.counters["bare_ns"] = b.real_ns / static_cast<double>(state.iterations() * block);
    state.counters["library_ns"] = l.real_ns / static_cast<double>(state.iterations() * block);
}

void send(benchmark::State& state) {
    OrvaneHandle h = OpenDevice(line().path().c_str());
    // The handle carries the descriptor + 1: both sides use the same one.
    const int fd = static_cast<int>(reinterpret_cast<std::uintptr_t>(h) - 1);
    const orvane::Packet packet = orvane::packet(1, 0x53, 0x33);
    interleave(
        state,
        [&] {
            for (int i = 0; i < block; ++i) {
                if (::write(fd, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size()) ||
                    tcdrain(fd) != 0) {
                    return false;
                }
            }
            return true;
        },
        [&] {
            for (int i = 0; i < block; ++i) {
                if (SendCommand(h, 1, 0x53, 0x33) == 0) {
                    return false;
                }
            }
            return true;
        });
    CloseDevice(h);
}

void open_close(benchmark::State& state) {
    const char* path = line().path().c_str();
    interleave(
        state,
        [&] {
            for (int i = 0; i < block; ++i) {
                const int fd = bare_open(path);
                if (fd < 0 || fcntl(fd, F_GETOWN) != getpid() || ioctl(fd, TIOCNXCL) != 0 ||
                    flock(fd, LOCK_UN) != 0 || ::close(fd) != 0) {
                    return false;
                }
            }
            return true;
        },
        [&] {
            for (int i = 0; i < block; ++i) {
                OrvaneHandle h = OpenDevice(path);
                if (h == nullptr || CloseDevice(h) == 0) {
                    return false;
                }
            }
            return true;
        });
}

// cppcheck-suppress constParameterCallback ; the loop over state advances it
void packet_build(benchmark::State& state) {
    std::int32_t address = 0;
    for (auto _ : state) {
        orvane::Packet p = orvane::packet(address, 0x53, 0x33);
        benchmark::DoNotOptimize(p);
        ++address;
    }
}

// Passes every run to the console and keeps what the summary needs.
class Collector : public benchmark::ConsoleReporter {
public:
    // Colour only on a terminal.
    Collector() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) {
                continue;
            }
            Runs& mine = runs_[r.run_name.function_name];
            mine.real_time.push_back(r.GetAdjustedRealTime());
            for (const auto& [name, counter] : r.counters) {
                mine.counters[name].push_back(counter.value);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    struct Runs {
        std::vector<double> real_time;
        std::map<std::string, std::vector<double>> counters;
    };
    const Runs* find(const std::string& name) const {
        const auto it = runs_.find(name);
        return it == runs_.end() ? nullptr : &it->second;
    }

private:
    std::map<std::string, Runs> runs_;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : (n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

constexpr double limit = 1.05;

// Prints the pair's ratio; false when it is above the limit or missing.
bool report_pair(const Collector& c, const char* title, const std::string& name) {
    const Collector::Runs* runs = c.find(name);
    if (runs == nullptr || runs->counters.count("real_ratio") == 0) {
        std::printf("%-22s no complete run\n", title);
        return false;
    }
    const std::vector<double>& real = runs->counters.at("real_ratio");
    const auto [lo, hi] = std::minmax_element(real.begin(), real.end());
    const double ratio = median(real);
    std::printf("%-22s library/bare %.3f (repetitions %.3f..%.3f; CPU time %.3f); per call %.0f ns, bare %.0f ns: %s\n",
                title, ratio, *lo, *hi, median(runs->counters.at("cpu_ratio")),
                median(runs->counters.at("library_ns")), median(runs->counters.at("bare_ns")),
                ratio <= limit ? "within 1.05" : "ABOVE 1.05");
    return ratio <= limit;
}

// The number after `prefix` in `arg`, or false when arg is not that option.
bool option(const char* arg, const char* prefix, double& value) {
    const std::size_t n = std::strlen(prefix);
    if (std::strncmp(arg, prefix, n) != 0) {
        return false;
    }
    char* end = nullptr;
    value = std::strtod(arg + n, &end);
    if (end == arg + n || *end != '\0' || value <= 0) {
        (void)std::fprintf(stderr, "bad value in %s\n", arg);
        std::exit(2);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    double repetitions = 5;
    double min_time = 1.0;
    // Own options first; the rest goes to Google Benchmark.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (!option(argv[i], "--repetitions=", repetitions) && !option(argv[i], "--time=", min_time)) {
            rest.push_back(argv[i]);
        }
    }
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) {
        return 2;
    }
    (void)line(); // the reader runs before the first benchmark

    const int reps = std::max(1, static_cast<int>(repetitions));
    benchmark::RegisterBenchmark("send", send)->MinTime(min_time)->Repetitions(reps);
    benchmark::RegisterBenchmark("open+close", open_close)->MinTime(min_time)->Repetitions(reps);
    benchmark::RegisterBenchmark("packet_build", packet_build);

    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    std::printf("\n");
    bool within = report_pair(collector, "SendCommand", "send");
    within = report_pair(collector, "OpenDevice+CloseDevice", "open+close") && within;
    if (const Collector::Runs* build = collector.find("packet_build")) {
        std::printf("%-22s %.2f ns per packet\n", "packet build", median(build->real_time));
    }
    return within ? 0 : 1;
}
