// The command path allocates nothing. This program counts every heap
// allocation the process makes: by standing in for malloc and its kin in a
// plain build (operator new ends in malloc, and the library's calls bind
// to these), through the sanitizer's allocation hook in a sanitized one.
#include "far_end.hpp"
#include "orvane.h"
#include "orvane.hpp"
#include "pty.hpp"
#include "sanitizer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
// While set, every allocation leaves errno at EDOM, as an allocator may.
std::atomic<bool> touching_errno{false};

void note_allocation() {
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (touching_errno.load(std::memory_order_relaxed)) {
        errno = EDOM;
    }
}

} // namespace

#if ORVANE_SANITIZED
// From the sanitizers' allocator interface; GCC does not ship its header.
extern "C" int __sanitizer_install_malloc_and_free_hooks( // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
    void (*malloc_hook)(const volatile void*, std::size_t), void (*free_hook)(const volatile void*));

namespace {
void on_malloc(const volatile void* /*ptr*/, std::size_t /*size*/) { note_allocation(); }
void on_free(const volatile void* /*ptr*/) {}
const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
} // namespace

#else
// glibc's own allocator under its exported alternative names; every
// allocation below still comes from it, so blocks may be freed either way.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* ptr);

void* malloc(std::size_t size) noexcept {
    note_allocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
    note_allocation();
    return __libc_calloc(count, size);
}
void* realloc(void* ptr, std::size_t size) noexcept {
    note_allocation();
    return __libc_realloc(ptr, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    note_allocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    note_allocation();
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}
void free(void* ptr) noexcept { __libc_free(ptr); }
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
namespace {
const int hooks_installed = 1;
} // namespace
#endif

namespace {

using orvane::packet_size;
using orvane::test::FarEnd;
using orvane::test::PtyPair;
using orvane::test::split_packets;

// Counts the allocations made while it lives.
class AllocationCount {
public:
    AllocationCount() {
        allocations.store(0);
        counting.store(true);
    }
    ~AllocationCount() { stop(); }
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;
    long stop() {
        counting.store(false);
        return allocations.load();
    }
};

void* volatile sink = nullptr;

TEST(AllocationCount, SeesNewMallocAndTheCLibrary) {
    ASSERT_NE(hooks_installed, 0);
    AllocationCount count;
    sink = new int(1);
    delete static_cast<int*>(sink);
    sink = std::malloc(16);
    std::free(sink);
    sink = strdup("from inside the C library");
    std::free(sink);
    EXPECT_GE(count.stop(), 3);
}

using Call = int32_t (*)(OrvaneHandle, int);
const Call command_path[] = {
    [](OrvaneHandle h, int i) { return SendCommand(h, i, i >> 8, 0x5A); },
    [](OrvaneHandle h, int) { return EmergencyStop(h); },
    [](OrvaneHandle h, int) { return DisplayAddress(h); },
    [](OrvaneHandle h, int i) { return SendChannelCmd(h, i, 0x53, 1 + i % 8); },
    [](OrvaneHandle h, int i) { return SetRelay(h, i, 1 + i % 8); },
    [](OrvaneHandle h, int i) { return ClearRelay(h, i, 1 + i % 8); },
    [](OrvaneHandle h, int i) { return ToggleRelay(h, i, 1 + i % 8); },
    [](OrvaneHandle h, int i) { return SetAddress(h, i, i + 1); },
    [](OrvaneHandle h, int) { return ForceAddressReset(h); },
    [](OrvaneHandle h, int i) { return SendByte(h, i, i >> 4); },
};

TEST(CommandPath, TenThousandCommandsAllocateNothing) {
    constexpr int commands = 10'000;
    PtyPair pty;
    OrvaneHandle h = OpenDevice(pty.path().c_str());
    ASSERT_NE(h, nullptr);
    // The reader's buffer is allocated here, before counting starts.
    FarEnd far(pty.master(), commands * packet_size);

    int failures = 0;
    long counted = 0;
    {
        AllocationCount count;
        for (int i = 0; i < commands; ++i) {
            if (command_path[static_cast<std::size_t>(i) % std::size(command_path)](h, i) == 0) {
                ++failures;
            }
        }
        // Refused relay numbers take the same path up to the check.
        if (SetRelay(h, 1, 0) != 0 || SendChannelCmd(h, 1, 0x53, 9) != 0) {
            ++failures;
        }
        counted = count.stop();
    }
    EXPECT_EQ(counted, 0);
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(far.wait_for(commands * packet_size));
    const auto stream = split_packets(far.stop());
    EXPECT_EQ(stream.fault, "");
    EXPECT_EQ(stream.frames.size(), static_cast<std::size_t>(commands));
    EXPECT_NE(CloseDevice(h), 0);
}

// orvane::Port builds its message after a failed open; the error it
// reports must be the open's, whatever the allocations did to errno.
TEST(CppPort, ReportsTheOpenErrorThoughBuildingTheMessageTouchesErrno) {
    const std::string name = "/nonexistent/a-port-name-too-long-for-a-small-string";
    std::error_code reported;
    touching_errno.store(true);
    try {
        orvane::Port port(name);
    } catch (const std::system_error& e) {
        reported = e.code();
    }
    touching_errno.store(false);
    EXPECT_EQ(reported, std::errc::no_such_file_or_directory) << reported.message();
}

} // namespace
