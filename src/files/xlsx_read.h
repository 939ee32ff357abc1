// xlsx_read.h: what the workbook reader shares with its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrova {

// Replaces each _xHHHH_ escape of ECMA-376 (ST_Xstring) by the character it stands for;
// _x005F_ gives a literal underscore, so _x005F_x000D_ reads as the text _x000D_.
std::string decode_xstring(std::string text);

// The most memory a workbook read may hold at once; 0 (the default) means what the machine has
// available when the read starts. For tests that play a machine with little memory.
void set_xlsx_read_memory_limit(std::uint64_t bytes);

// The cells of one block that stream_table_xlsx hands on; 0 (the default) means a few MiB of
// them. For tests that need a small sheet to span several blocks.
void set_xlsx_stream_block_cells(std::size_t cells);

}  // namespace kestrova
