/*
 * Checks the spreadsheet readers end to end by packing .xlsx and .ods files in memory and
 * comparing what comes back with rows written out by hand. Small builders produce the XML, zip()
 * turns the parts into an archive string, and the fixture writes that string to a temporary
 * directory for loadContacts to open. The limit tests skip the disk and hand the same bytes to
 * sheet::read with small limits. Both formats are held to one table, kCellKinds, so the two
 * builders of that sheet must change together with it.
 */
#include "contacts/columns.h"
#include "contacts/contacts.h"
#include "contacts/sheet.h"
#include "contacts/slow_reader_testing.h"
#include "core/temp_dir_testing.h"

#include <archive.h>
#include <archive_entry.h>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace morvel {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using Parts = std::vector<std::pair<std::string, std::string>>;

// libarchive's write callback: `out` is the string given to archive_write_open as client data.
// Returning the full size tells the library that the whole block was taken; a smaller count would
// make it offer the rest again.
la_ssize_t appendTo(archive*, void* out, const void* data, std::size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// A zip of the parts, deflated, as office programs write them.
std::string zip(const Parts& parts) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // Without this, libarchive pads the last block with zeros when it writes through a callback, and
  // the archive would no longer end at its end-of-directory record.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, appendTo, nullptr);
  for (const auto& [name, text] : parts) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size has to be set before the header is written, as libarchive takes no more data for an
    // entry than its header declares.
    archive_entry_set_size(e, static_cast<la_int64_t>(text.size()));
    archive_write_header(a, e);
    archive_write_data(a, text.data(), text.size());
    archive_entry_free(e);
  }
  // Closing writes the central directory and flushes the last block into `out`, so it must come
  // before the string is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// XML namespace names, compared as text and never fetched. kRel serves twice: as the namespace of
// r:id in the workbook and as the stem of the relationship types.
const std::string kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// `tail` goes after sheetData, where the format expects elements such as mergeCells. Both
// arguments are pasted in as raw XML.
std::string sheetXml(const std::string& rows, const std::string& tail = "") {
  return "<worksheet xmlns=\"" + kMain + "\"><sheetData>" + rows + "</sheetData>" + tail +
         "</worksheet>";
}

// An .xlsx of one sheet (and an ignored second one), its texts in the shared strings.
std::string xlsx(const std::string& sheet, const std::vector<std::string>& strings,
                 const std::string& target = "worksheets/sheet1.xml") {
  // A cell with t="s" holds a position in this list, counted from 0, so the order of `strings`
  // matters. The texts are not escaped here: a caller that wants "<b>" passes "&lt;b&gt;".
  std::string sst = "<sst xmlns=\"" + kMain + "\">";
  for (const auto& s : strings)
    sst += "<si><t>" + s + "</t></si>";
  sst += "</sst>";
  // The sheet is found through a chain: _rels/.rels names the workbook, the workbook's first sheet
  // carries rId1, and the workbook's own rels map rId1 to `target`. Only that link varies; the
  // entry stays at xl/worksheets/sheet1.xml, so `target` must lead there. The second sheet holds
  // 99, which would show up in the rows if the wrong sheet were read. A cell's s attribute counts
  // into cellXfs: 1 is the built-in date format 14, 2 the custom format 164.
  return zip({
      {"[Content_Types].xml",
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"rels\" "
       "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
       "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
       "<Override PartName=\"/xl/workbook.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/"
       ">"
       "</Types>"},
      {"_rels/.rels", "<Relationships "
                      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                      "<Relationship Id=\"rId1\" Type=\"" +
                          kRel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml", "<workbook xmlns=\"" + kMain + "\" xmlns:r=\"" + kRel +
                              "\"><sheets><sheet name=\"客户\" sheetId=\"1\" r:id=\"rId1\"/>"
                              "<sheet name=\"Other\" sheetId=\"2\" r:id=\"rId4\"/></sheets>"
                              "</workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"" +
           kRel + "/worksheet\" Target=\"" + target +
           "\"/>"
           "<Relationship Id=\"rId4\" Type=\"" +
           kRel +
           "/worksheet\" Target=\"worksheets/sheet2.xml\"/>"
           "<Relationship Id=\"rId2\" Type=\"" +
           kRel +
           "/sharedStrings\" Target=\"sharedStrings.xml\"/>"
           "<Relationship Id=\"rId3\" Type=\"" +
           kRel + "/styles\" Target=\"styles.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml", sheet},
      {"xl/worksheets/sheet2.xml", sheetXml("<row r=\"1\"><c r=\"A1\"><v>99</v></c></row>")},
      {"xl/sharedStrings.xml", sst},
      {"xl/styles.xml", "<styleSheet xmlns=\"" + kMain +
                            "\"><numFmts count=\"1\"><numFmt numFmtId=\"164\" "
                            "formatCode=\"yyyy\\-mm\\-dd\"/></numFmts><cellXfs count=\"3\">"
                            "<xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/>"
                            "</cellXfs></styleSheet>"},
  });
}

// The prefixes office, table and text are declared on the root element, so fragments in `rows` can
// use them freely. As in xlsx(), a second table holds 99 to expose a reader that goes past the
// first.
std::string ods(const std::string& rows) {
  const std::string ns = "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                         "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
                         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"";
  return zip({
      {"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
      {"META-INF/manifest.xml",
       "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">"
       "<manifest:file-entry manifest:full-path=\"/\" "
       "manifest:media-type=\"application/vnd.oasis.opendocument.spreadsheet\"/>"
       "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>"
       "</manifest:manifest>"},
      {"content.xml",
       "<office:document-content " + ns +
           "><office:body><office:spreadsheet><table:table table:name=\"客户\">" + rows +
           "</table:table><table:table table:name=\"Other\"><table:table-row><table:table-cell "
           "office:value-type=\"float\" office:value=\"99\"/></table:table-row></table:table>"
           "</office:spreadsheet></office:body></office:document-content>"},
  });
}

std::string odsText(const std::string& s) {
  return "<table:table-cell office:value-type=\"string\"><text:p>" + s +
         "</text:p></table:table-cell>";
}

// One sheet in each format with every kind of cell: titles, an integer phone stored as a number,
// a text phone, a formula's cached value, dates, an empty row, a merged cell over a value, markup.
const Rows kCellKinds = {
    {"姓名", "手机号", "日期", "公式"},
    {"张三", "8613800138000", "2024-03-05", "2"},
    {"Li <b>", "", "+86 139", "0.1"},
    {"", "-3", "1900-01-01", "TRUE"},
};

// Row 3 has only a valueless cell and must vanish, so five XML rows become the four of kCellKinds.
// Serial 45356 with style 1 is 2024-03-05, and serial 1 with style 2 is 1900-01-01. B4 holds 7 but
// lies under the merge A4:B4, so it reads as empty. A5 is absent, which must leave an empty first
// field rather than shift -3 to the left.
std::string cellKindsXlsx(const std::string& target = "worksheets/sheet1.xml") {
  return xlsx(sheetXml("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v>"
                       "</c><c r=\"C1\" t=\"s\"><v>2</v></c><c r=\"D1\" t=\"s\"><v>3</v></c></row>"
                       "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>4</v></c><c r=\"B2\"><v>8613800138000"
                       "</v></c><c r=\"C2\" s=\"1\"><v>45356</v></c><c r=\"D2\"><f>1+1</f><v>2"
                       "</v></c></row>"
                       "<row r=\"3\"><c r=\"A3\"/></row>"
                       "<row r=\"4\"><c r=\"A4\" t=\"s\"><v>5</v></c><c r=\"B4\"><v>7</v></c>"
                       "<c r=\"C4\" t=\"s\"><v>6</v></c><c r=\"D4\"><v>0.1</v></c></row>"
                       "<row r=\"5\"><c r=\"B5\"><v>-3</v></c><c r=\"C5\" s=\"2\"><v>1</v></c>"
                       "<c r=\"D5\" t=\"b\"><v>1</v></c></row>",
                       "<mergeCells count=\"1\"><mergeCell ref=\"A4:B4\"/></mergeCells>"),
              {"姓名", "手机号", "日期", "公式", "张三", "Li &lt;b&gt;", "+86 139"}, target);
}

// The same sheet in the other format. Numbers and dates outside the merge have no text:p, so their
// text can come only from the value attributes. The covered cell carries both a value and a text,
// and neither may appear. TRUE is a plain string here, while the .xlsx stores a boolean 1.
std::string cellKindsOds() {
  return ods("<table:table-row>" + odsText("姓名") + odsText("手机号") + odsText("日期") +
             odsText("公式") + "</table:table-row><table:table-row>" + odsText("张三") +
             "<table:table-cell office:value-type=\"float\" office:value=\"8613800138000\"/>"
             "<table:table-cell office:value-type=\"date\" office:date-value=\"2024-03-05\"/>"
             "<table:table-cell table:formula=\"of:=1+1\" office:value-type=\"float\" "
             "office:value=\"2\"/></table:table-row>"
             "<table:table-row><table:table-cell/></table:table-row>"
             "<table:table-row><table:table-cell table:number-columns-spanned=\"2\" "
             "office:value-type=\"string\"><text:p>Li &lt;b&gt;</text:p></table:table-cell>"
             "<table:covered-table-cell office:value-type=\"float\" office:value=\"7\">"
             "<text:p>7</text:p></table:covered-table-cell>" +
             odsText("+86 139") +
             "<table:table-cell office:value-type=\"float\" office:value=\"0.1\"/>"
             "</table:table-row><table:table-row><table:table-cell/>"
             "<table:table-cell office:value-type=\"float\" office:value=\"-3\"/>"
             "<table:table-cell office:value-type=\"date\" office:date-value=\"1900-01-01\"/>"
             "<table:table-cell office:value-type=\"string\"><text:p>TRUE</text:p>"
             "</table:table-cell>"
             "</table:table-row>");
}

class SheetFiles : public testing::Test {
protected:
  std::string write(const std::string& name, const std::string& data) {
    const std::string path = dir.path() + "/" + name;
    // The stream is a temporary, so the file is flushed and closed before the path is returned.
    // Binary mode keeps the zip bytes unchanged, and writing to a name again replaces the file.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  TempDir dir{"sheet-test"};
};

TEST_F(SheetFiles, EveryKindOfCell) {
  const struct {
    const char* name;
    std::string data;
  } files[] = {
      {"list.xlsx", cellKindsXlsx()},
      {"list.ods", cellKindsOds()},
      // Some writers name the sheet from the archive's root.
      {"rooted.xlsx", cellKindsXlsx("/xl/worksheets/sheet1.xml")},
      {"named-otherwise.zip", cellKindsXlsx()}, // the content decides
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    auto got = loadContacts(write(f.name, f.data));
    ASSERT_FALSE(got.error) << *got.error;
    EXPECT_EQ(reference::rowsOf(got.value), kCellKinds);
    // Row 0 is the title row and stays in the list, so the first contact is row 1.
    EXPECT_EQ(got.value[1].Phone, "8613800138000");
    const Columns columns = detectColumns(got.value);
    EXPECT_TRUE(columns.titled);
    EXPECT_EQ(columns.titles, kCellKinds[0]);
    EXPECT_EQ(columns.phoneColumn, 1u);
  }
}

TEST(SheetNumbers, IntegersAsDigitsOthersShortest) {
  // One ulp above 447700900002 is about 447700900002.00006; printed exactly, a phone number would
  // gain a fraction. Large integers must not turn to exponent form, and negative zero loses its
  // sign.
  const std::pair<double, std::string> cases[] = {
      {8613800138000.0, "8613800138000"},
      {1e20, "100000000000000000000"},
      {-3.0, "-3"},
      {0.0, "0"},
      {-0.0, "0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {123456.789, "123456.789"},
      // A reader's parse an ulp off still gives the text the file held.
      {std::nextafter(447700900002.0, 1e12), "447700900002"},
      {std::nextafter(0.1, 1.0), "0.1"},
      {std::nextafter(-2.5, 0.0), "-2.5"},
      {0.30000000000000004, "0.3"},
  };
  for (const auto& [value, text] : cases)
    EXPECT_EQ(sheet::numberText(value), text) << value;
}

// An inline-text sheet as some writers make it, with an empty row and a short row; named from the
// archive's root or not.
TEST_F(SheetFiles, InlineTextsAndRaggedRows) {
  for (const std::string target : {"/xl/worksheets/sheet1.xml", "worksheets/sheet1.xml"}) {
    // E1 sets the width to five, so the missing C1 and D1 become empty fields and row 3 is padded
    // from two fields to five. Row 2 is absent and leaves no row behind. The two runs in A3 join
    // into "An".
    const std::string data =
        xlsx(sheetXml("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>name</t></is></c>"
                      "<c r=\"B1\" t=\"inlineStr\"><is><t>phone</t></is></c>"
                      "<c r=\"E1\" t=\"inlineStr\"><is><t>note</t></is></c></row>"
                      "<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><r><t>A</t></r><r><t>n</t></r>"
                      "</is></c><c r=\"B3\"><v>1</v></c></row>"),
             {}, target);
    SCOPED_TRACE(target);
    auto got = loadContacts(write("inline.xlsx", data));
    ASSERT_FALSE(got.error) << *got.error;
    EXPECT_EQ(got.value.columns(), 5u);
    EXPECT_EQ(reference::rowsOf(got.value),
              (Rows{{"name", "phone", "", "", "note"}, {"An", "1", "", "", ""}}));
  }
}

TEST_F(SheetFiles, WideSheetAndHugeCell) {
  // XFD is column 24*676 + 6*26 + 4 = 16384, index 16383. B1 and XFD1 both hold <v>1</v>, but only
  // XFD1 has t="s", so it alone means shared string 1, the 10 MiB text.
  const std::string big(10 << 20, 'x');
  const std::string data = xlsx(sheetXml("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c>"
                                         "<c r=\"B1\"><v>1</v></c><c r=\"XFD1\" t=\"s\"><v>1</v>"
                                         "</c></row>"),
                                {"a", big});
  auto got = loadContacts(write("wide.xlsx", data));
  ASSERT_FALSE(got.error) << *got.error;
  EXPECT_EQ(got.value.columns(), 16384u);
  EXPECT_EQ(got.value.field(0, 16383), big);
}

// Sets the size that the central directory gives every entry, as a crafted file would.
std::string claimSizes(std::string data, std::uint32_t size) {
  // Each central directory record starts with this signature and keeps the uncompressed size 24
  // bytes in. The local headers and the packed data stay as they were.
  for (std::size_t at = 0; (at = data.find("PK\x01\x02", at)) != std::string::npos; at += 4)
    std::memcpy(&data[at + 24], &size, 4);
  return data;
}

TEST_F(SheetFiles, RefusedFiles) {
  std::string compound("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  compound += std::string(512, '\0');
  // The name in UTF-16: 16 letters with 15 zero bytes between them. The length is explicit because
  // the constructor would otherwise stop at the first zero.
  const std::string encryptedName("E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e", 31);
  const std::string bigPath = write("big.xlsx", "");
  // Grows the empty file to one byte over the default Limits::fileBytes without building 100 MiB
  // in memory.
  std::filesystem::resize_file(bigPath, (100u << 20) + 1);
  // The claimed size 0xF0000000 is nearly 4 GiB, far over the 1 GiB default of unpackedBytes, so
  // the headers alone condemn the file. A claim of 10 passes that check, but the parts are longer,
  // and the mismatch counts as damage. The two compound files differ only in the appended name,
  // which is what separates sheet_encrypted from sheet_unknown.
  const struct {
    const char* what;
    std::string path;
    std::string code;
  } cases[] = {
      {"a text file renamed", write("renamed.xlsx", "name,phone\nAnn,+1\n"), "sheet_unknown"},
      {"an old binary workbook", write("old.xlsx", compound), "sheet_unknown"},
      {"a protected workbook", write("locked.xlsx", compound + encryptedName), "sheet_encrypted"},
      {"another zip", write("doc.xlsx", zip({{"word/document.xml", "<w/>"}})), "sheet_unknown"},
      {"a protected .ods",
       write("locked.ods", zip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                                {"META-INF/manifest.xml", "<m><manifest:encryption-data/></m>"},
                                {"content.xml", "garbled"}})),
       "sheet_encrypted"},
      {"a cut-off archive", write("cut.xlsx", cellKindsXlsx().substr(0, 600)), "sheet_damaged"},
      {"broken XML", write("xml.xlsx", xlsx("<worksheet><sheetData><row", {})), "sheet_damaged"},
      {"a bomb's headers", write("bomb.xlsx", claimSizes(cellKindsXlsx(), 0xF0000000u)),
       "sheet_too_large"},
      {"headers that understate", write("liar.xlsx", claimSizes(cellKindsXlsx(), 10)),
       "sheet_damaged"},
      {"over 100 MiB", bigPath, "file_too_large"},
  };
  for (const auto& c : cases) {
    auto got = loadContacts(c.path);
    ASSERT_TRUE(got.error) << c.what;
    EXPECT_EQ(got.error->code, c.code) << c.what << ": " << *got.error;
    // The user must be able to tell which file failed, and a refusal must not leave a partial list
    // behind.
    EXPECT_TRUE(got.error->detail.starts_with(c.path)) << *got.error;
    EXPECT_TRUE(got.value.empty());
  }
}

// The limits at small sizes: what a bomb that passes the headers meets while it unpacks.
TEST(SheetLimits, RowsCellsAndUnpackedBytes) {
  const std::string data = cellKindsXlsx();
  // Each case lowers one limit and leaves the others at their defaults, so only that one can trip.
  // The sheet has 4 rows with a value and 4 columns: 3 rows fill the 12 cells allowed, and the
  // fourth goes over.
  const struct {
    const char* what;
    sheet::Limits limits;
    std::string detail;
  } cases[] = {
      {"rows", {.rows = 3}, "x.xlsx: the sheet holds more than 3 rows"},
      {"cells", {.cells = 12}, "x.xlsx: the sheet holds more than 12 cells"},
      {"unpacked",
       {.unpackedBytes = 1000},
       "x.xlsx: the spreadsheet unpacks to more than 1000 bytes"},
      {"file", {.fileBytes = 100}, "x.xlsx: the file is larger than 100 bytes"},
  };
  for (const auto& c : cases) {
    // The path is not a real file; the bytes are passed in and the name shows up only in the
    // message.
    auto got = sheet::read(data, "x.xlsx", c.limits);
    ASSERT_TRUE(got.error) << c.what;
    EXPECT_EQ(got.error->detail, c.detail);
  }
  // Limits are inclusive: exactly 4 rows and 4 * 4 = 16 cells are accepted. It also shows that the
  // empty row is not counted.
  EXPECT_FALSE(sheet::read(data, "x.xlsx", {.rows = 4, .cells = 16}).error);
  auto ods = sheet::read(cellKindsOds(), "x.ods", {.rows = 3});
  ASSERT_TRUE(ods.error);
  EXPECT_EQ(ods.error->detail, "x.ods: the sheet holds more than 3 rows");
}

} // namespace
} // namespace morvel
