// fuzz_xlsx_sheet.cc: the fuzzer's bytes as the worksheet XML inside an otherwise valid workbook
// (with shared strings), packed with libzip for each input.
#include <cstring>

#include <zip.h>

#include "fuzz_support.h"
#include "kestrova/core/error.h"
#include "kestrova/core/file_io.h"
#include "kestrova/files/table_files.h"

namespace {

// Packs the input as the single worksheet of a small workbook whose other parts are fixed, then
// loads that workbook from disk. The constants link up as a reader follows them: the package
// relationships name the workbook, its sheet's rId1 leads through the workbook's own relationships
// to worksheets/sheet1.xml, and rId2 leads to the shared strings. An Error from the loader is an
// accepted outcome; any other exception escapes and ends the run.
const char* const content_types =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
    "</Types>";
const char* const rels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"xl/workbook.xml\"/>"
    "</Relationships>";
const char* const workbook =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
    "<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
const char* const workbook_rels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" Target=\"sharedStrings.xml\"/>"
    "</Relationships>";
// Cells can refer to three entries by index: 0 is "Class", 1 is "tumor", and 2 is split into two
// runs, "1." and "5", which join to 1.5.
const char* const shared =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<si><t>Class</t></si><si><t>tumor</t></si><si><r><t>1.</t></r><r><t>5</t></r></si></sst>";

void add(zip_t* z, const char* name, const void* data, std::size_t size) {
  // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so the data
  // must live until then.
  zip_source_t* src = zip_source_buffer(z, data, size, 0);
  // A source that was added belongs to the archive; it is freed here only when adding failed.
  if (zip_file_add(z, name, src, ZIP_FL_OVERWRITE) < 0) zip_source_free(src);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrova;
  const auto path = fuzz::scratch() / "sheet.xlsx";
  int error = 0;
  zip_t* z = zip_open(path_to_utf8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) return 0;
  add(z, "[Content_Types].xml", content_types, std::strlen(content_types));
  add(z, "_rels/.rels", rels, std::strlen(rels));
  add(z, "xl/workbook.xml", workbook, std::strlen(workbook));
  add(z, "xl/_rels/workbook.xml.rels", workbook_rels, std::strlen(workbook_rels));
  add(z, "xl/sharedStrings.xml", shared, std::strlen(shared));
  add(z, "xl/worksheets/sheet1.xml", data, size);
  // A failed close leaves the handle open, so it has to be discarded.
  if (zip_close(z) != 0) {
    zip_discard(z);
    return 0;
  }
  try {
    load_table_xlsx(path);
  } catch (const Error&) {
  }
  return 0;
}
