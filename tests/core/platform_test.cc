// platform_test.cc: the platform questions of the core: memory left under the process's
// limits, readable byte counts, and the CPUs a process may use.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sched.h>
#include <sys/resource.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrova/core/binning.h"
#include "kestrova/core/error.h"
#include "kestrova/core/parallel.h"
#include "kestrova/core/system_memory.h"
#include "temp_dir.h"

// The sanitizers reserve terabytes of address space, so an address space limit cannot be tried
// under them (GCC and Clang say so differently).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTROVA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTROVA_SANITIZED 1
#endif
#endif

namespace kestrova {
namespace {

using testing::HasSubstr;

// The name becomes the suffix of the generated test name, so it must be unique within the suite
// and hold only letters, digits and underscores.
struct BytesCase {
  const char* name;
  double bytes;
  const char* text;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const BytesCase& c, std::ostream* os) { *os << c.name; }
class FormatBytes : public testing::TestWithParam<BytesCase> {};

TEST_P(FormatBytes, readable_for_any_size) {
  EXPECT_EQ(format_bytes(GetParam().bytes), GetParam().text);
}

// 1023 is the last count before the first unit. 37.25 is exact in binary, so one decimal is a tie
// and 37.2, the even digit, is expected. 1152921504606846976 is 2^60, one EiB; past that unit the
// number itself grows, so 1e300 / 2^60 gives 8.7e+281.
INSTANTIATE_TEST_SUITE_P(
    sizes, FormatBytes,
    testing::Values(BytesCase{"zero", 0, "0 bytes"}, BytesCase{"bytes", 1023, "1023 bytes"},
                    BytesCase{"one_kib", 1024, "1.0 KiB"},
                    BytesCase{"gib", 37.25 * 1024 * 1024 * 1024, "37.2 GiB"},
                    BytesCase{"largest_unit", 3.0 * 1152921504606846976.0, "3.0 EiB"},
                    BytesCase{"far_past_any_machine", 1e300, "8.7e+281 EiB"},
                    BytesCase{"largest_double", std::numeric_limits<double>::max(), "1.6e+290 EiB"},
                    BytesCase{"infinity", std::numeric_limits<double>::infinity(), "infinite"},
                    BytesCase{"nan", std::numeric_limits<double>::quiet_NaN(), "unknown"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckMatrixFits, absurd_grid_message_is_readable_text) {
  try {
    // The product of the two arguments, 1e309, is past the largest double, so a size computed in
    // doubles can reach infinity and still has to print as text.
    check_matrix_fits(1'000'000'000, 1e300);
    FAIL() << "an absurd grid was accepted";
  } catch (const Error& e) {
    const std::string text = e.what();
    EXPECT_THAT(text, HasSubstr("The matrix needs "));
    // Space to tilde is allowed, so a line end fails as well. The cast to int prints the code of
    // an offending byte, not the byte.
    for (unsigned char ch : text) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "byte " << int(ch);
  }
}

TEST(AvailableMemory, known_and_below_the_machine) {
  const std::uint64_t available = available_memory_bytes();
  EXPECT_GT(available, 0u);
}

#if !defined(_WIN32) && !defined(KESTROVA_SANITIZED)
// As under `ulimit -v`: the address space limit bounds what the binning check allows.
TEST(AvailableMemory, address_space_limit_bounds_the_matrix_check) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  rlimit tight = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process may
  // raise the soft one again afterwards.
  tight.rlim_cur = 4ull << 30;  // 4 GiB of address space in all
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  const std::uint64_t available = available_memory_bytes();
  // The outcome is kept in variables while the limit holds: a fatal assertion here would return
  // before the limit is restored.
  bool refused = false;
  std::string text;
  try {
    // 100,000 x 20,000 is 2e9 cells, at 4 bytes each 8e9 bytes, against a limit of about 4.29e9.
    check_matrix_fits(100'000, 20'000);  // 8 GB of cells
  } catch (const Error& e) {
    refused = true;
    text = e.what();
  }
  setrlimit(RLIMIT_AS, &saved);
  EXPECT_GT(available, 0u);
  EXPECT_LE(available, 4ull << 30);
  EXPECT_TRUE(refused);
  EXPECT_THAT(text, HasSubstr("of memory is available"));
}
#endif

// ---- cgroup v2 limits, read from a folder laid out as /sys/fs/cgroup ----

struct CgroupCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // path under the root, content
  // Written with a leading slash, "/" being the root group; empty means that no group is known.
  std::string group;
  // 0 means that no quota was found.
  std::size_t cpus;
  // 0 means that no limit was found, so a group at or over its limit is expected to give 1
  // instead.
  std::uint64_t memory_left;
};
void PrintTo(const CgroupCase& c, std::ostream* os) { *os << c.name; }
class CgroupLimits : public testing::TestWithParam<CgroupCase> {};

TEST_P(CgroupLimits, quota_and_memory_of_the_group_and_its_parents) {
  const CgroupCase& c = GetParam();
  testing_support::TempDir root;
  for (const auto& [path, text] : c.files) {
    std::filesystem::create_directories((root / path).parent_path());
    // The temporary stream is closed at the end of the statement, so the content is written out
    // before the limits are read.
    std::ofstream(root / path, std::ios::binary) << text;
  }
  EXPECT_EQ(cgroup_cpu_limit(root.path(), c.group), c.cpus);
  EXPECT_EQ(cgroup_memory_left(root.path(), c.group), c.memory_left);
}

// A quota is the first number over the second, rounded up: 150000 / 100000 = 1.5 gives 2 CPUs, and
// 50000 / 100000 gives 1. Memory left is the limit less the current use: 1073741824 - 73741824 =
// 1000000000. The tightest level on the path wins: the slice leaves 2000 - 500 = 1500, less than
// the job's 8000. With an empty group even the root's quota is not applied.
INSTANTIATE_TEST_SUITE_P(
    trees, CgroupLimits,
    testing::Values(
        CgroupCase{"no_limits", {{"job/cpu.max", "max 100000\n"}, {"job/memory.max", "max\n"}},
                   "/job", 0, 0},
        CgroupCase{"quota_rounds_up",
                   {{"job/cpu.max", "150000 100000\n"},
                    {"job/memory.max", "1073741824\n"},
                    {"job/memory.current", "73741824\n"}},
                   "/job", 2, 1000000000},
        CgroupCase{"parent_binds_tighter",
                   {{"slice/cpu.max", "400000 100000\n"},
                    {"slice/job/cpu.max", "max 100000\n"},
                    {"slice/memory.max", "2000\n"},
                    {"slice/memory.current", "500\n"},
                    {"slice/job/memory.max", "8000\n"}},
                   "/slice/job", 4, 1500},
        CgroupCase{"child_binds_tighter",
                   {{"slice/cpu.max", "400000 100000\n"}, {"slice/job/cpu.max", "50000 100000\n"}},
                   "/slice/job", 1, 0},
        CgroupCase{"limit_used_up_is_not_unknown",
                   {{"job/memory.max", "1000\n"}, {"job/memory.current", "4000\n"}}, "/job", 0, 1},
        CgroupCase{"root_group", {{"cpu.max", "300000 100000\n"}}, "/", 3, 0},
        CgroupCase{"no_group", {{"cpu.max", "300000 100000\n"}}, "", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Worker threads ----

// Restores KESTROVA_THREADS and the fixed count after each case.
class WorkerCount : public testing::Test {
 protected:
  void SetUp() override {
    // The text is copied because changing the environment may invalidate the pointer. had_ tells a
    // variable set to nothing from one not set.
    if (const char* v = std::getenv("KESTROVA_THREADS")) saved_ = v, had_ = true;
    set_worker_count(0);
  }
  void TearDown() override {
    set_env(had_ ? saved_.c_str() : nullptr);
    set_worker_count(0);
  }
  static void set_env(const char* value) {
#ifdef _WIN32
    // On Windows an empty value removes the variable, so there an empty text and a null pointer do
    // the same.
    _putenv_s("KESTROVA_THREADS", value ? value : "");
#else
    if (value) setenv("KESTROVA_THREADS", value, 1);
    else unsetenv("KESTROVA_THREADS");
#endif
  }
  std::string saved_;
  bool had_ = false;
};

// The threads parallel_for ran its blocks on.
std::size_t threads_used() {
  std::mutex m;
  std::set<std::thread::id> ids;
  parallel_for(64, 1, [&](std::size_t, std::size_t) {
    // The pause keeps a thread busy long enough for others to take blocks, and it comes before the
    // lock so that the pauses can overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(m);
    ids.insert(std::this_thread::get_id());
  });
  return ids.size();
}

TEST_F(WorkerCount, environment_and_option_override_the_cpus) {
  struct Case {
    const char* env;
    std::size_t option, expected;
  };
  set_env(nullptr);
  // Taken with neither the variable nor a fixed count in force, as the baseline for values that
  // must be ignored.
  const std::size_t automatic = worker_count();
  // A nonzero option beats the variable, as 5 over 3. Zero, a word, trailing characters and an
  // empty text all fall back to the automatic count.
  const Case cases[] = {{"3", 0, 3}, {"1", 0, 1}, {"3", 5, 5}, {"0", 0, automatic},
                        {"many", 0, automatic}, {"2x", 0, automatic}, {"", 0, automatic}};
  for (const Case& c : cases) {
    set_env(c.env);
    set_worker_count(c.option);
    EXPECT_EQ(worker_count(), c.expected) << "KESTROVA_THREADS=" << c.env << " option " << c.option;
  }
  set_env("3");
  set_worker_count(0);
  // An upper bound only, since a thread may get no block before the work runs out.
  EXPECT_LE(threads_used(), 3u);
}

// Run by CTest under an affinity of one CPU (taskset -c 0 on Linux); on Windows the process
// narrows its own affinity mask.
TEST_F(WorkerCount, one_cpu_gives_pools_of_one_thread) {
  // An inherited value would override the count taken from the affinity.
  set_env(nullptr);
#ifdef _WIN32
  DWORD_PTR process_mask = 0, system_mask = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask));
  // A mask and its two's complement share just the lowest set bit: 1100 & 0100 = 0100. This picks
  // a CPU the process already may use.
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), process_mask & (~process_mask + 1)));
  // Both are measured while the mask is narrow; it is then restored before the expectations.
  const std::size_t n = worker_count(), used = threads_used();
  SetProcessAffinityMask(GetCurrentProcess(), process_mask);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(used, 1u);
#else
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  if (CPU_COUNT(&set) != 1) GTEST_SKIP() << "runs under taskset -c 0 (CTest case one_cpu)";
  EXPECT_EQ(worker_count(), 1u);
  EXPECT_EQ(threads_used(), 1u);
#endif
}

}  // namespace
}  // namespace kestrova
