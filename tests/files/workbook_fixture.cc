// workbook_fixture.cc: workbooks packed by hand with libzip, in the shapes other programs write.
#include "workbook_fixture.h"

#include <vector>

#include <zip.h>

#include <gtest/gtest.h>

namespace kestrova::testing_support {

// Builds the package in memory as a list of named parts, then hands them to libzip, which writes
// the archive only on closing. The fixed parts lead from the package root to the workbook and on
// to its one sheet; the caller's XML goes in unchecked, so a test can pass a damaged sheet. A
// failed assertion returns from this function only, and the calling test runs on.
void write_workbook(const std::filesystem::path& path, const std::string& sheet,
                    const std::string& shared) {
  struct Part {
    std::string name, text;
  };
  // Relationship ids count per .rels file, so both can use rId1. Targets resolve from the owning
  // part's folder: worksheets/sheet1.xml means xl/worksheets/sheet1.xml.
  std::vector<Part> parts = {
      {"_rels/.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
       "relationships/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml",
       "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
       "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
       "<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
       "relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
       "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
       "relationships/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml", sheet}};
  if (!shared.empty()) parts.push_back({"xl/sharedStrings.xml", shared});
  int error = 0;
  // ZIP_TRUNCATE drops the entries of an existing file, so a test can reuse one path in a loop.
  zip_t* z = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  // The final 0 leaves the buffers owned by `parts`; libzip reads them during zip_close, so
  // `parts` must stay alive and unchanged until then.
  for (const Part& p : parts)
    zip_file_add(z, p.name.c_str(), zip_source_buffer(z, p.text.data(), p.text.size(), 0),
                 ZIP_FL_OVERWRITE);
  ASSERT_EQ(zip_close(z), 0);
}

}  // namespace kestrova::testing_support
