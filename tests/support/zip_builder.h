#pragma once
// Builds a zip archive in memory from (entry name, content) pairs, for tests
// and fuzz targets that need workbooks with exactly the parts they describe.
// Header-only so the fuzz targets (which link only kiv_lib) can use it too.
#include <zip.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kiv::test {

struct ZipEntry {
  std::string name, content;
};

// deflate: compress entries (a zip bomb needs it); otherwise store them.
inline std::string make_zip(const std::vector<ZipEntry>& entries, bool deflate = false) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!out) throw std::runtime_error("zip_source_buffer_create");
  zip_source_keep(out);  // the archive releases it on close; we read it afterwards
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  if (!z) {
    zip_source_free(out);
    throw std::runtime_error("zip_open_from_source");
  }
  for (const auto& e : entries) {
    zip_source_t* s = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
    const zip_int64_t index = zip_file_add(z, e.name.c_str(), s, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(s);
      zip_discard(z);
      zip_source_free(out);
      throw std::runtime_error("zip_file_add");
    }
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  if (zip_close(z) < 0) {
    zip_discard(z);
    zip_source_free(out);
    throw std::runtime_error("zip_close");
  }
  std::string bytes;
  if (zip_source_open(out) == 0) {
    char buffer[1 << 16];
    zip_int64_t n;
    while ((n = zip_source_read(out, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    zip_source_close(out);
  }
  zip_source_free(out);
  return bytes;
}

// The smallest workbook around one sheet: the parts a reader needs, with the
// given sheet XML body (the children of <sheetData>), shared strings and styles.
struct MiniWorkbook {
  std::string sheet_data;         // e.g. R"(<row r="1"><c r="A1"><v>1</v></c></row>)"
  std::string shared_strings;     // children of <sst>; empty: no shared-strings part
  std::string styles;             // children of <styleSheet>; empty: no styles part
  std::string workbook_extra;     // children of <workbook> before <sheets> (views, workbookPr)
  int sheets = 1;                 // sheet i+1 reads "sheet i+1" in A1, except the
  int data_sheet = 0;             // one at this index, which holds sheet_data
};

inline std::string sheet_xml(const std::string& data) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
         data + "</sheetData></worksheet>";
}

inline std::vector<ZipEntry> mini_workbook_entries(const MiniWorkbook& w) {
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  std::string sheets, rels;
  std::vector<ZipEntry> entries;
  for (int i = 0; i < w.sheets; ++i) {
    const std::string n = std::to_string(i + 1);
    sheets += "<sheet name=\"S" + n + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet" + n +
            ".xml\"/>";
    entries.push_back({"xl/worksheets/sheet" + n + ".xml",
                       sheet_xml(i == w.data_sheet ? w.sheet_data
                                                   : "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>sheet " + n +
                                                         "</t></is></c></row>")});
  }
  if (!w.shared_strings.empty()) {
    rels += "<Relationship Id=\"rSst\" Type=\"" + rel + "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    entries.push_back({"xl/sharedStrings.xml",
                       "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" + w.shared_strings +
                           "</sst>"});
  }
  if (!w.styles.empty()) {
    rels += "<Relationship Id=\"rSty\" Type=\"" + rel + "/styles\" Target=\"styles.xml\"/>";
    entries.push_back(
        {"xl/styles.xml",
         "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" + w.styles + "</styleSheet>"});
  }
  entries.push_back({"[Content_Types].xml",
                     R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)"});
  entries.push_back({"_rels/.rels", "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                                    "<Relationship Id=\"rId1\" Type=\"" +
                                        rel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"});
  entries.push_back({"xl/workbook.xml",
                     "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns:r=\"" + rel +
                         "\">" + w.workbook_extra + "<sheets>" + sheets + "</sheets></workbook>"});
  entries.push_back({"xl/_rels/workbook.xml.rels",
                     "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + rels +
                         "</Relationships>"});
  return entries;
}

inline std::string mini_workbook(const MiniWorkbook& w) { return make_zip(mini_workbook_entries(w)); }

}  // namespace kiv::test
