// system_memory.cc: memory still available to this process, on each platform.
#include "kestrova/core/system_memory.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <new>
#include <string>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <psapi.h>
#else
#include <sys/mman.h>
#include <sys/resource.h>
#endif

namespace kestrova {

namespace {

constexpr std::uint64_t unknown = std::numeric_limits<std::uint64_t>::max();

// What is left of `limit` when `used` of it is taken (never 0, which would read as "unknown").
std::uint64_t left_of(std::uint64_t limit, std::uint64_t used) {
  return used >= limit ? 1 : limit - used;
}

// A number alone in a file ("max" or no file: `unknown`), as the cgroup files hold them.
std::uint64_t read_number_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text) || text == "max") return unknown;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() ? v : unknown;
}

#ifndef _WIN32
// A "Key:  123 kB" line of /proc/self/status or /proc/meminfo, in bytes; `unknown` if absent.
std::uint64_t proc_kib_field(const char* file, const std::string& wanted) {
  std::ifstream in(file);
  std::string key;
  while (in >> key) {
    if (key == wanted) {
      std::uint64_t kib = 0;
      if (in >> kib) return kib * 1024;
      return unknown;
    }
    in.ignore(1 << 20, '\n');
  }
  return unknown;
}

// The cgroup v2 folder of this process ("0::/user.slice/..." in /proc/self/cgroup).
std::string own_cgroup() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  return {};
}

std::uint64_t rlimit_left(int resource, const char* status_field) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return unknown;
  const std::uint64_t used = proc_kib_field("/proc/self/status", status_field);
  return left_of(static_cast<std::uint64_t>(limit.rlim_cur), used == unknown ? 0 : used);
}
#endif

}  // namespace

std::uint64_t cgroup_memory_left(const std::filesystem::path& root, std::string group) {
  if (group.empty() || group.front() != '/') return 0;
  std::uint64_t best = unknown;
  for (;;) {
    const std::filesystem::path dir = group == "/" ? root : root / group.substr(1);
    const std::uint64_t max = read_number_file(dir / "memory.max");
    if (max != unknown) {
      const std::uint64_t current = read_number_file(dir / "memory.current");
      best = std::min(best, left_of(max, current == unknown ? 0 : current));
    }
    if (group == "/") break;
    const auto slash = group.rfind('/');
    group = slash == 0 ? "/" : group.substr(0, slash);
  }
  return best == unknown ? 0 : best;
}

std::uint64_t available_memory_bytes() {
  std::uint64_t best = unknown;
#ifdef _WIN32
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status)) best = std::min<std::uint64_t>(status.ullAvailPhys, status.ullAvailVirtual);
  // A job object (a cluster's or a service's) may cap this process or the whole job.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job, nullptr)) {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    std::uint64_t used = 0;
    if (GetProcessMemoryInfo(GetCurrentProcess(),
                             reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters))
      used = counters.PrivateUsage;
    const DWORD flags = job.BasicLimitInformation.LimitFlags;
    if (flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY)
      best = std::min(best, left_of(job.ProcessMemoryLimit, used));
    if (flags & JOB_OBJECT_LIMIT_JOB_MEMORY)
      best = std::min(best, left_of(job.JobMemoryLimit, used));
  }
#else
  best = std::min(best, proc_kib_field("/proc/meminfo", "MemAvailable:"));
  best = std::min(best, rlimit_left(RLIMIT_AS, "VmSize:"));
  best = std::min(best, rlimit_left(RLIMIT_DATA, "VmData:"));
  if (const std::uint64_t left = cgroup_memory_left("/sys/fs/cgroup", own_cgroup()))
    best = std::min(best, left);
#endif
  return best == unknown ? 0 : best;
}

std::uint64_t peak_resident_bytes() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.PeakWorkingSetSize;
#else
  const std::uint64_t peak = proc_kib_field("/proc/self/status", "VmHWM:");
  return peak == unknown ? 0 : peak;
#endif
}

std::string format_bytes(double bytes) {
  if (std::isnan(bytes)) return "unknown";
  if (std::isinf(bytes)) return bytes > 0 ? "infinite" : "-infinite";
  static const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  int u = 0;
  while (std::fabs(bytes) >= 1024 && u < 6) {
    bytes /= 1024;
    ++u;
  }
  // to_chars, not printf: the text must not follow the user's locale. Fixed notation for the
  // usual sizes; beyond 10^15 EiB (no machine has that) scientific, which always fits.
  char buf[64];
  std::to_chars_result r{};
  if (std::fabs(bytes) < 1e15)
    r = std::to_chars(buf, buf + sizeof buf, bytes, std::chars_format::fixed, u == 0 ? 0 : 1);
  else
    r = std::to_chars(buf, buf + sizeof buf, bytes, std::chars_format::scientific, 1);
  if (r.ec != std::errc()) return "unknown";
  return std::string(buf, r.ptr) + " " + units[u];
}

std::shared_ptr<std::uint64_t[]> allocate_words(std::size_t count) {
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(std::uint64_t))
    throw std::bad_alloc();
#ifdef __linux__
  const std::size_t bytes = std::max<std::size_t>(count, 1) * sizeof(std::uint64_t);
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  madvise(p, bytes, MADV_HUGEPAGE);  // a hint: without it the pages are small
  return std::shared_ptr<std::uint64_t[]>(static_cast<std::uint64_t*>(p),
                                          [bytes](std::uint64_t* q) { munmap(q, bytes); });
#else
  return std::shared_ptr<std::uint64_t[]>(new std::uint64_t[count]);
#endif
}

}  // namespace kestrova
