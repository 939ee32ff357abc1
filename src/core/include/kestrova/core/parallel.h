// parallel.h: splits independent work over the machine's cores; no Qt.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace kestrova {

// Number of worker threads parallel_for uses: the count set by set_worker_count, else
// KESTROVA_THREADS when it is a positive number, else the CPUs this process may run on (its
// affinity mask, and on Linux a cgroup v2 cpu.max quota), at least 1. Read anew on each call.
std::size_t worker_count();

// The whole CPUs, rounded up, that the cgroup v2 cpu.max quotas of `group` (a path as in
// /proc/self/cgroup, "/user.slice/job.scope") and of its parents allow, read under `root`
// (/sys/fs/cgroup); 0 when none sets a quota. Part of worker_count(), open for tests.
std::size_t cgroup_cpu_limit(const std::filesystem::path& root, std::string group);

// Fixes worker_count() to `threads` (0 = back to the automatic count). Call before any work
// starts, e.g. from a command-line option.
void set_worker_count(std::size_t threads);

// Calls body(begin, end) for consecutive blocks covering [0, n) on up to `threads` threads
// (0 = worker_count()), and returns when all are done. The first exception a block throws is
// rethrown here after every thread has stopped.
void parallel_for(std::size_t n, std::size_t block,
                  const std::function<void(std::size_t, std::size_t)>& body,
                  std::size_t threads = 0);

}  // namespace kestrova
