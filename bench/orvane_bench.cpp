// What the library costs beside the system calls it stands for, measured on
// one pseudo-terminal in one run: SendCommand against a bare write of the
// same 30 bytes and tcdrain, OpenDevice + CloseDevice against the bare
// open, configure and close. The pairs run in alternating rounds so that a
// change of machine load hits both sides; the ratio printed is the median of
// the rounds' ratios.
#include "line.hpp"
#include "orvane.h"
#include "orvane.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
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
    if (fstat(fd, &st) != 0 || isatty(fd) == 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        ioctl(fd, TIOCEXCL) != 0 || tcgetattr(fd, &t) != 0) {
        return fail();
    }
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    cfsetispeed(&t, B2400);
    cfsetospeed(&t, B2400);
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

void send_bare(benchmark::State& state) {
    const int fd = bare_open(line().path().c_str());
    const orvane::Packet packet = orvane::packet(1, 0x53, 0x33);
    for (auto _ : state) {
        if (::write(fd, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size()) ||
            tcdrain(fd) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    ::close(fd);
}

void send_library(benchmark::State& state) {
    OrvaneHandle h = OpenDevice(line().path().c_str());
    for (auto _ : state) {
        if (SendCommand(h, 1, 0x53, 0x33) == 0) {
            state.SkipWithError("SendCommand failed");
            break;
        }
    }
    CloseDevice(h);
}

void open_close_bare(benchmark::State& state) {
    for (auto _ : state) {
        const int fd = bare_open(line().path().c_str());
        if (fd < 0 || ::close(fd) != 0) {
            state.SkipWithError("open failed");
            break;
        }
    }
}

void open_close_library(benchmark::State& state) {
    for (auto _ : state) {
        OrvaneHandle h = OpenDevice(line().path().c_str());
        if (h == nullptr || CloseDevice(h) == 0) {
            state.SkipWithError("OpenDevice failed");
            break;
        }
    }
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

// Passes every run to the console and keeps the times of each round.
class Collector : public benchmark::ConsoleReporter {
public:
    struct Times {
        double real = 0;
        double cpu = 0;
    };
    // Colour only on a terminal.
    Collector() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (!r.error_occurred && r.run_type == Run::RT_Iteration) {
                times_[r.run_name.function_name] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    const std::map<std::string, Times>& times() const { return times_; }

private:
    std::map<std::string, Times> times_;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : (n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

constexpr double limit = 1.05;

// Prints the pair's ratio; false when it is above the limit.
bool report_pair(const Collector& c, const std::string& pair, int rounds) {
    std::vector<double> real;
    std::vector<double> cpu;
    for (int r = 1; r <= rounds; ++r) {
        const auto bare = c.times().find(pair + "/bare/round:" + std::to_string(r));
        const auto lib = c.times().find(pair + "/library/round:" + std::to_string(r));
        if (bare == c.times().end() || lib == c.times().end() || bare->second.real <= 0 || bare->second.cpu <= 0) {
            continue;
        }
        real.push_back(lib->second.real / bare->second.real);
        cpu.push_back(lib->second.cpu / bare->second.cpu);
    }
    if (real.empty()) {
        std::printf("%-11s no complete round\n", pair.c_str());
        return false;
    }
    const auto [lo, hi] = std::minmax_element(cpu.begin(), cpu.end());
    const double verdict = median(cpu);
    std::printf("%-11s library/bare: %.3f CPU time (rounds %.3f..%.3f), %.3f real time, median of %zu rounds: %s\n",
                pair.c_str(), verdict, *lo, *hi, median(real), cpu.size(),
                verdict <= limit ? "within 1.05" : "ABOVE 1.05");
    return verdict <= limit;
}

using Body = void (*)(benchmark::State&);

void register_side(const std::string& pair, const char* side, int round, Body body, double min_time) {
    const std::string name = pair + "/" + side + "/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(name.c_str(), body)->MinTime(min_time);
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
    double rounds_option = 7;
    double min_time = 0.2;
    // Own options first; the rest goes to Google Benchmark.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (!option(argv[i], "--rounds=", rounds_option) && !option(argv[i], "--round-time=", min_time)) {
            rest.push_back(argv[i]);
        }
    }
    const int rounds = static_cast<int>(rounds_option);
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) {
        return 2;
    }

    (void)line(); // the reader runs before the first benchmark
    struct Pair {
        const char* name;
        Body bare;
        Body library;
    };
    const Pair pairs[] = {
        {"send", send_bare, send_library},
        {"open+close", open_close_bare, open_close_library},
    };
    for (const Pair& p : pairs) {
        for (int r = 1; r <= rounds; ++r) {
            // ABBA: drift in the load favours neither side.
            if (r % 2 == 1) {
                register_side(p.name, "bare", r, p.bare, min_time);
                register_side(p.name, "library", r, p.library, min_time);
            } else {
                register_side(p.name, "library", r, p.library, min_time);
                register_side(p.name, "bare", r, p.bare, min_time);
            }
        }
    }
    benchmark::RegisterBenchmark("packet/build", packet_build);

    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    std::printf("\n");
    bool within = report_pair(collector, "send", rounds);
    within = report_pair(collector, "open+close", rounds) && within;
    const auto build = collector.times().find("packet/build");
    if (build != collector.times().end()) {
        std::printf("%-11s %.2f ns per packet\n", "packet", build->second.real);
    }
    return within ? 0 : 1;
}
