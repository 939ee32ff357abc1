// array_memory.h: the check made before memory is taken for one decoded array.
#pragma once

#include <cstdint>
#include <string>

namespace kestrova {

// The most bytes one array may take: the memory available now (or the limit set below). 0: no
// limit is known.
std::uint64_t array_memory_limit();

// Replaces the available memory in array_memory_limit() (0: back to the available memory). For
// tests, which cannot count on the machine's memory.
void set_array_memory_limit(std::uint64_t bytes);

// Throws Error "<what> needs N of memory ..., more than the M available" when `bytes` is above
// array_memory_limit(). Arrays under 64 MiB are not checked against the machine's memory (the
// question costs more than reading them), only against a limit set above. `what` names the
// spectrum and array.
void check_array_memory(std::uint64_t bytes, const std::string& what);

// False when check_array_memory(bytes, ...) would throw.
bool array_memory_suffices(std::uint64_t bytes);

}  // namespace kestrova
