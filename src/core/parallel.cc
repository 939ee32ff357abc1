// parallel.cc: a fork-join loop over blocks on plain std::threads.
#include "kestrova/core/parallel.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sched.h>
#endif

namespace kestrova {

namespace {

// Runs a loop body over blocks of an index range on threads started for that one call, and works
// out how many threads to use. The count comes from the first source that gives a nonzero value:
// the number set_worker_count stored, then the environment, then the CPUs that affinity and the
// cgroup quota leave. parallel_for asks for it only when its caller passes 0 threads, and caps it
// at the number of blocks. The calling thread takes blocks like the ones it starts, and joins them
// before it returns or rethrows.
std::atomic<std::size_t> fixed_worker_count{0};

// KESTROVA_THREADS as a positive count, or 0 when unset or not one.
std::size_t threads_from_environment() {
  const char* text = std::getenv("KESTROVA_THREADS");
  if (!text || !*text) return 0;
  std::size_t n = 0;
  const char* end = text + std::char_traits<char>::length(text);
  const auto [ptr, ec] = std::from_chars(text, end, n);
  // The whole text must parse: "8x", "-2" or an overflowing number gives 0, which worker_count
  // treats as unset.
  return ec == std::errc() && ptr == end ? n : 0;
}


// The CPUs this process may run on: its affinity, and on Linux its cgroup's CPU quota.
std::size_t usable_cpus() {
  std::size_t n = 0;
#ifdef _WIN32
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask))
    n = static_cast<std::size_t>(std::popcount(static_cast<std::uint64_t>(process_mask)));
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
  std::size_t quota = 0;
  {
    std::ifstream self("/proc/self/cgroup");
    std::string line;
    while (std::getline(self, line))
      if (line.rfind("0::", 0) == 0) quota = cgroup_cpu_limit("/sys/fs/cgroup", line.substr(3));
  }
  if (quota > 0 && (n == 0 || quota < n)) n = quota;
#endif
  if (n == 0) n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

// Walks from the group up to the root, "/a/b" then "/a" then "/", because a parent's quota binds
// its children too; the smallest one wins, and 0 means no limit.
std::size_t cgroup_cpu_limit(const std::filesystem::path& root, std::string group) {
  if (group.empty() || group.front() != '/') return 0;
  std::size_t best = 0;
  for (;;) {
    std::ifstream in(group == "/" ? root / "cpu.max" : root / group.substr(1) / "cpu.max");
    std::string quota;
    double period = 0;
    if (in >> quota >> period && quota != "max" && period > 0) {
      // Rounded up so that a fraction of a CPU still counts: "150000 100000" gives 2, "50000
      // 100000" gives 1.
      const double cpus = std::ceil(std::strtod(quota.c_str(), nullptr) / period);
      if (cpus >= 1 && (best == 0 || cpus < static_cast<double>(best)))
        best = static_cast<std::size_t>(cpus);
    }
    if (group == "/") break;
    const auto slash = group.rfind('/');
    group = slash == 0 ? "/" : group.substr(0, slash);
  }
  return best;
}

std::size_t worker_count() {
  if (const std::size_t fixed = fixed_worker_count.load()) return fixed;
  if (const std::size_t from_environment = threads_from_environment()) return from_environment;
  return usable_cpus();
}

void set_worker_count(std::size_t threads) { fixed_worker_count.store(threads); }

void parallel_for(std::size_t n, std::size_t block,
                  const std::function<void(std::size_t, std::size_t)>& body,
                  std::size_t threads) {
  if (n == 0) return;
  if (block == 0) block = 1;
  // Rounds up: n = 10 with block = 4 gives 3 blocks, the last one [8, 10).
  const std::size_t blocks = (n + block - 1) / block;
  if (threads == 0) threads = worker_count();
  threads = std::min(threads, blocks);
  if (threads <= 1) {
    for (std::size_t b = 0; b < n; b += block) body(b, std::min(n, b + block));
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first_error;
  std::mutex error_mutex;
  auto work = [&] {
    for (;;) {
      // Relaxed order is enough, as the counter only hands out distinct block numbers; the joins
      // make the results visible to the caller.
      const std::size_t b = next.fetch_add(1, std::memory_order_relaxed);
      if (b >= blocks || failed.load(std::memory_order_relaxed)) return;
      try {
        body(b * block, std::min(n, (b + 1) * block));
      } catch (...) {
        std::lock_guard lock(error_mutex);
        if (!first_error) first_error = std::current_exception();
        // Stops threads from starting further blocks; blocks already running still finish.
        failed = true;
      }
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  try {
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  } catch (...) {
    // Could not start all threads: the ones that did start, and this one, finish the work.
  }
  // An exception from body stays inside work, so the joins are reached; destroying a joinable
  // thread would terminate the program.
  work();
  for (std::thread& t : pool) t.join();
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace kestrova
