// workbook_fixture.h: workbooks packed by hand for the readers' tests.
#pragma once

#include <filesystem>
#include <string>

namespace kestrova::testing_support {

// A workbook of one sheet whose XML is `sheet`, with `shared` as its shared strings when not
// empty, packed the way spreadsheet programs pack it. Fails the running test if it cannot.
void write_workbook(const std::filesystem::path& path, const std::string& sheet,
                    const std::string& shared = {});

}  // namespace kestrova::testing_support
