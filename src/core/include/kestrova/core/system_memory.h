// system_memory.h: how much memory this machine can still give the program.
#pragma once

#include <cstdint>
#include <string>

namespace kestrova {

// Bytes of physical memory available to new allocations, or 0 when the platform cannot tell.
std::uint64_t available_memory_bytes();

// The most physical memory this process has held at once so far, or 0 when unknown.
std::uint64_t peak_resident_bytes();

// "37.2 GiB", "512.0 MiB": one decimal in the largest binary unit that keeps the value >= 1.
std::string format_bytes(double bytes);

}  // namespace kestrova
