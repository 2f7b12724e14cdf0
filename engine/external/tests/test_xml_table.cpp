// XML data packets: the packet written line by line for every column type, escaped
// so that any text reads back unchanged (Python's xml.etree parses it to the same
// values), and packets that are not well-formed refused with the line.
#include <gtest/gtest.h>

#include "ExternalTestUtil.h"
#include "TdbDefinitions.h"
#include "TdbXmlTable.h"

using namespace tdb;
using namespace tdb::exttest;

namespace {

// Each test gets its own scratch directory and an OS file system, so the packets written and read
// by one test never meet another's.
class XmlTableTest : public ::testing::Test {
 protected:
  // Only names the file in the scratch directory: nothing is opened or read until a test calls
  // Open, Append or ReadAll.
  std::unique_ptr<TXmlTable> Packet(const std::string& name = "herbs.xml") {
    auto table = std::make_unique<TXmlTable>(FileSystem);
    table->SetTableName(Dir.File16(name));
    return table;
  }

  ScratchDir Dir;
  TdwOSFileSystem FileSystem;
};

// One row uses every column type and one row is all empty. The packet is compared byte for byte,
// then read back by this engine and by Python.
TEST_F(XmlTableTest, WritesEveryTypeAndReadsItBack) {
  // Name, engine column type and width. The expected packet shows a WIDTH only for string columns;
  // the enum column gets 40 although 0 is passed.
  struct Column {
    const char16_t* Name;
    int16_t Type;
    int32_t Width;
  } columns[] = {{u"Nev", ctString, 20},     {u"Db", ctInt16, 0},       {u"Ar", ctFloat, 0},
                 {u"Ok", ctBoolean, 0},      {u"Nap", ctDate, 0},       {u"Ido", ctTime, 0},
                 {u"Mikor", ctDateTime, 0},  {u"Jegyzet", ctMemo, 0},   {u"Kep", ctBlob, 0},
                 {u"Id", ctLongInt, 0},      {u"Nagy", ctInt64, 0},     {u"G", ctGuid, 0},
                 {u"Jel", ctChar, 1},        {u"Fajta", ctEnum, 0}};
  // The first row carries markup characters, CR LF, a tab, both quote kinds, a four-byte UTF-8
  // character and the lowest 64-bit integer. The second row's empty texts leave its ROW element
  // with nothing but RowState.
  const Table rows = {
      {"a&b<c>\r\n\"q\"\t'", "-7", "0.1", "True", "01.02.2025", "08:30:00.250", "01.02.2025_08:30:00.000",
       "memo \xc5\xb1 \xf0\x9f\x8c\xbf", "00ff10", "42", "-9223372036854775808", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}",
       "x", "Red"},
      {"", "", "", "", "", "", "", "", "", "", "", "", "", ""},
  };
  auto table = Packet();
  table->SetWriting(true);
  // XML comments may not hold "--", and the expected packet shows it split as "- -". The letters
  // beyond ASCII come out as entity references.
  table->SetComment(u"\u00e9\u00a9 \u00a4 a--b");
  for (const Column& c : columns) table->AddColumn(c.Name, c.Type, c.Width);
  table->Open();
  for (const Row& row : rows) {
    table->Append();
    for (size_t c = 0; c < row.size(); ++c) table->SetFieldString(int32_t(c), U16(row[c]));
    table->Post();
  }
  table->Close();

  // Lines end in CR LF. Dates are written as yyyymmdd, and times keep milliseconds without a dot.
  // The Guid column has no FIELD, and the memo is declared bin.hex with SUBTYPE Text while its
  // value stays plain text.
  EXPECT_EQ(ReadBytes(Dir.File("herbs.xml")),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
            "<!-- &eacute;&copy; &#164; a- -b -->\r\n"
            "<DATAPACKET Version=\"2.0\">\r\n"
            "  <METADATA>\r\n"
            "    <FIELDS>\r\n"
            "      <FIELD attrname=\"Nev\" fieldtype=\"string\" WIDTH=\"20\" />\r\n"
            "      <FIELD attrname=\"Db\" fieldtype=\"i2\" />\r\n"
            "      <FIELD attrname=\"Ar\" fieldtype=\"r8\" />\r\n"
            "      <FIELD attrname=\"Ok\" fieldtype=\"boolean\" />\r\n"
            "      <FIELD attrname=\"Nap\" fieldtype=\"date\" />\r\n"
            "      <FIELD attrname=\"Ido\" fieldtype=\"time\" />\r\n"
            "      <FIELD attrname=\"Mikor\" fieldtype=\"dateTime\" />\r\n"
            "      <FIELD attrname=\"Jegyzet\" fieldtype=\"bin.hex\" SUBTYPE=\"Text\" />\r\n"
            "      <FIELD attrname=\"Kep\" fieldtype=\"bin.hex\" SUBTYPE=\"Binary\" />\r\n"
            "      <FIELD attrname=\"Id\" fieldtype=\"i4\" />\r\n"
            "      <FIELD attrname=\"Nagy\" fieldtype=\"i8\" />\r\n"
            "      <FIELD attrname=\"Jel\" fieldtype=\"string\" WIDTH=\"1\" />\r\n"
            "      <FIELD attrname=\"Fajta\" fieldtype=\"string\" WIDTH=\"40\" />\r\n"
            "    </FIELDS>\r\n"
            "  </METADATA>\r\n"
            "  <ROWDATA>\r\n"
            "    <ROW RowState=\"4\" Nev=\"a&amp;b&lt;c&gt;&#13;&#10;&quot;q&quot;&#9;'\" Db=\"-7\" Ar=\"0.1\" "
            "Ok=\"TRUE\" Nap=\"20250201\" Ido=\"08:30:00250\" Mikor=\"20250201T08:30:00000\" "
            "Jegyzet=\"memo \xc5\xb1 \xf0\x9f\x8c\xbf\" Kep=\"00ff10\" Id=\"42\" Nagy=\"-9223372036854775808\" "
            "Jel=\"x\" Fajta=\"Red\" />\r\n"
            "    <ROW RowState=\"4\" />\r\n"
            "  </ROWDATA>\r\n"
            "</DATAPACKET>\r\n");

  // Read back: the same texts (the Guid column is not in a packet).
  Table expected = rows;
  // Index 11 is the Guid column "G". Removing it lines the expected rows up with the 13 columns
  // the packet holds.
  for (Row& row : expected) row.erase(row.begin() + 11);
  auto back = Packet();
  back->Open();
  EXPECT_EQ(ColumnNames(*back), (Row{"Nev", "Db", "Ar", "Ok", "Nap", "Ido", "Mikor", "Jegyzet", "Kep", "Id", "Nagy",
                                     "Jel", "Fajta"}));
  EXPECT_EQ(ReadAll(*back), expected);

  // Another parser sees the same values.
  const std::string script =
      "import json, sys, xml.etree.ElementTree as ET\n"
      "rows = ET.parse(sys.argv[1]).getroot().find('ROWDATA')\n"
      "print(json.dumps([r.attrib for r in rows], ensure_ascii=False, sort_keys=True))\n";
  // Keys are sorted, so the attribute order in the JSON is fixed. Nev comes back with its CR LF,
  // quotes and tab, so the character references decode the same in a standard parser.
  EXPECT_EQ(RunPython(script, Dir.File("herbs.xml")),
            "[{\"Ar\": \"0.1\", \"Db\": \"-7\", \"Fajta\": \"Red\", \"Id\": \"42\", \"Ido\": \"08:30:00250\", "
            "\"Jegyzet\": \"memo \xc5\xb1 \xf0\x9f\x8c\xbf\", \"Jel\": \"x\", \"Kep\": \"00ff10\", \"Mikor\": "
            "\"20250201T08:30:00000\", \"Nagy\": \"-9223372036854775808\", \"Nap\": \"20250201\", \"Nev\": "
            "\"a&b<c>\\r\\n\\\"q\\\"\\t'\", \"Ok\": \"TRUE\", \"RowState\": \"4\"}, {\"RowState\": \"4\"}]\n");
}

// U+0007 is not allowed in XML 1.0 text. The expected code is 9, and the message names the row and
// the column.
TEST_F(XmlTableTest, TextsXmlCannotCarryAreRefused) {
  auto table = Packet();
  table->SetWriting(true);
  table->AddColumn(u"Nev", ctString, 10);
  table->Open();
  table->Append();
  // Setting the field is not refused here; the refusal is expected from Post.
  table->SetFieldString(0, u"bell\u0007");
  int16_t code = 0;
  const std::string message = Failure([&] { table->Post(); }, &code);
  EXPECT_NE(message.find("row 1, column \"Nev\": the text holds a character XML cannot carry"), std::string::npos)
      << message;
  EXPECT_EQ(code, 9);
}

// Every case must be refused with a message that names the file and holds the expected fragment.
TEST_F(XmlTableTest, PacketsThatAreNotWellFormedAreRefusedWithTheLine) {
  const std::string head =
      "<?xml version=\"1.0\"?>\n<DATAPACKET Version=\"2.0\">\n<METADATA><FIELDS>\n"
      "<FIELD attrname=\"A\" fieldtype=\"string\" WIDTH=\"5\"/>\n</FIELDS></METADATA>\n<ROWDATA>\n";
  // Bytes of the file and a fragment its refusal must contain.
  struct Case {
    std::string Bytes;
    std::string Message;
  } cases[] = {
      {head + "<ROW A=\"x\"/>\n<ROW A=\"y\">\n</ROWDATA></DATAPACKET>", "does not close <ROW>"},
      {head + "<ROW A=\"a&b\"/>\n</ROWDATA></DATAPACKET>", "line 7"},
      {head + "<ROW A=\"a<b\"/>\n</ROWDATA></DATAPACKET>", "line 7"},
      {head + "<ROW A=\"x\" A=\"y\"/>\n</ROWDATA></DATAPACKET>", "line 7"},
      {head + "<ROW B=\"x\"/>\n</ROWDATA></DATAPACKET>", "line 7: the row has a value for \"B\""},
      {head + "<ROW A=\"x\"/>\n", "line 8"},
      {"<!DOCTYPE x [<!ENTITY a \"b\">]>\n<DATAPACKET/>", "document type declarations are not accepted"},
      {"<DATAPACKET><ROWDATA></ROWDATA></DATAPACKET>", "<ROWDATA> comes before the columns"},
      {"<OTHER/>", "the document's element is not <DATAPACKET>"},
      {head + "<ROW A=\"&#0;\"/>\n</ROWDATA></DATAPACKET>", "line 7"},
  };
  // Each case rewrites the same bad.xml and reads it through a new table, so no state carries over
  // between cases.
  for (const Case& c : cases) {
    WriteBytes(Dir.File("bad.xml"), c.Bytes);
    auto table = Packet("bad.xml");
    const std::string message = Failure([&] { ReadAll(*table); });
    EXPECT_NE(message.find(c.Message), std::string::npos) << "-> " << message;
    EXPECT_NE(message.find("bad.xml"), std::string::npos) << message;
  }
}

}  // namespace
