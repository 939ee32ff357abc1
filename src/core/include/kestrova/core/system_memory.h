// system_memory.h: how much memory this process can still be given, and how much it has held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace kestrova {

// Bytes this process can still allocate: the smaller of the machine's available physical memory
// and what is left under the process's own limits (Linux: RLIMIT_AS, RLIMIT_DATA and the cgroup
// v2 memory.max of its cgroup and their parents; Windows: a job object's memory limit). 0 when
// the platform cannot tell; at least 1 when it can, even past a limit.
std::uint64_t available_memory_bytes();

// What the cgroup v2 memory.max limits of `group` (a path as in /proc/self/cgroup) and of its
// parents leave, read under `root` (/sys/fs/cgroup): the least of max - current; 0 when none
// sets a limit. Part of available_memory_bytes(), open for tests.
std::uint64_t cgroup_memory_left(const std::filesystem::path& root, std::string group);

// `count` 64-bit words, not initialized, for a large array that many threads fill at once: on
// Linux in transparent huge pages where the system offers them, which take one page fault
// where 4 KiB pages take 512. Throws std::bad_alloc when the memory cannot be had.
std::shared_ptr<std::uint64_t[]> allocate_words(std::size_t count);

// The most physical memory this process has held at once so far, or 0 when unknown.
std::uint64_t peak_resident_bytes();

// "37.2 GiB", "512.0 MiB": one decimal in the largest binary unit that keeps the value >= 1,
// up to EiB ("3.2e+290 EiB" beyond); "infinite" for infinity, "unknown" for NaN.
std::string format_bytes(double bytes);

}  // namespace kestrova
