// Stored images cross process boundaries: one process writes records of every
// kind (and Hungarian names in code page 1250) to a file, a second process with
// a fresh type cache reads them back, checks every value and sorts the names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "../../storage/tests/ProcessTestSupport.h"
#include "../../types/tests/TypesTestUtil.h"
#include "TdbDefinitions.h"

using namespace tdb;
using namespace tdb::test;

namespace {

// Writes record images in this process and has a child process read them back. KColumns gives each
// column's type and text value, Columns turns it into column definitions for a level, and
// Reference points a value at a column's bytes inside a record. For levels 6 and then 5,
// WriteImages lays out one record with every value followed by one record per name in KNames.
// ReadAndSortImages walks the file in the same order and record sizes: it checks each value's
// text, then sorts the name records with the column type's comparison and checks the Hungarian
// order.
struct TColumn {
  const char16_t* Name;
  int16_t Code;
  int32_t Length;  // strings
  // Passed as the column collation for every column, and also to the type for string columns.
  const char16_t* Collation;
  // The text converted into the column; the exact text "NULL" instead sets the column NULL. The
  // reader must get the same text back.
  const char16_t* Value;
};

// Entry i is column i: both writer and reader index this array with the column number.
const TColumn KColumns[] = {
    {u"NEV", ctString, 40, u"Hungarian", u"Őszi kikerics"},
    {u"DB", ctInt16, 0, u"", u"-1234"},
    {u"AR", ctFloat, 0, u"", u"1234.5678"},
    {u"NAP", ctDate, 0, u"", u"29.02.2024"},
    {u"IDOPONT", ctDateTime, 0, u"", u"01.02.2025_08:30:15.250"},
    {u"ORA", ctTime, 0, u"", u"23:59:59.999"},
    {u"AZON", ctGuid, 0, u"", u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}"},
    {u"LATIN", ctWideString, 30, u"", u"Colchicum autumnale ő ű"},
    {u"NAGY", ctInt64, 0, u"", u"-9223372036854775808"},
    {u"JEL", ctChar, 0, u"", u"é"},
    {u"URES", ctLongInt, 0, u"", u"NULL"},
};

// Not in order; ReadAndSortImages spells out the Hungarian order these names must sort into.
const std::vector<std::u16string> KNames = {u"Zsálya", u"Üröm", u"Útifű", u"Csalán", u"Cickafark", u"Citromfű",
                                            u"Őszi kikerics", u"Ökörfarkkóró", u"Orbáncfű", u"Dzsungelbors",
                                            u"Dió", u"Gyömbér", u"Zeller", u"Cukorrépa"};

// A non-zero Length picks a string type with the column's collation; any other column gets the
// nullable type T gives for its code. Both processes must pass the same level to get the same
// record size and positions.
TTdbColumnDefs Columns(int16_t level) {
  TTdbColumnDefs defs;
  for (const auto& c : KColumns) {
    const TTdbDataType* type =
        c.Length ? TTdbDataType::GetStringType(c.Code, true, c.Length, c.Collation, level) : T(c.Code, true, level);
    defs.Add(TTdbColumnDef::CreateStringColumnDef(c.Name, type, tcoNullable, c.Collation));
  }
  return defs;
}

// Points the value at the column's bytes inside the record. Values set through it land in the
// record that goes to the file, and values read through it come from the file's bytes.
void Reference(const TTdbColumnDef& column, std::vector<uint8_t>& record, TTdbValue& cell) {
  column.GetDataType()->SetReference(*cell, record.data() + column.GetPosition());
}

// The file: for levels 6 and 5 one record of every column, then one record per name.
std::vector<uint8_t> WriteImages() {
  std::vector<uint8_t> file;
  // Level 6 first, then level 5; the reader walks the file in the same order, using each level's
  // own record size.
  for (int16_t level : {int16_t(6), int16_t(5)}) {
    TTdbColumnDefs defs = Columns(level);
    std::vector<uint8_t> record(size_t(defs.RecordSize()), 0);
    for (int i = 0; i < defs.Count(); ++i) {
      TTdbValue cell;
      Reference(*defs.GetColumnDef(i), record, cell);
      // The marker "NULL" sets NULL; any other text goes through the type's string conversion.
      if (std::u16string_view(KColumns[i].Value) == u"NULL") defs.GetColumnDef(i)->GetDataType()->SetNull(*cell);
      else defs.GetColumnDef(i)->GetDataType()->ConvertFromString(*cell, KColumns[i].Value);
    }
    file.insert(file.end(), record.begin(), record.end());
    for (const auto& name : KNames) {
      // The buffer is cleared so a name record holds only NEV, with the other columns left as zero
      // bytes.
      std::fill(record.begin(), record.end(), 0);
      TTdbValue cell;
      Reference(*defs.GetColumnDef(0), record, cell);
      defs.GetColumnDef(0)->GetDataType()->SetWideString(*cell, name);
      file.insert(file.end(), record.begin(), record.end());
    }
  }
  // Layout per level: one value record, then 14 name records, each RecordSize() bytes, back to
  // back with no separators.
  return file;
}

// The second process: reads the file of argument "file" with a type cache of its
// own, checks every value and sorts the names.
void ReadAndSortImages() {
  const std::string path = proctest::Arg("file");
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file into memory; a short or missing file is caught by the size check below.
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t offset = 0;
  for (int16_t level : {int16_t(6), int16_t(5)}) {
    TTdbColumnDefs defs = Columns(level);
    // Must equal the writer's size for this level, because the file has no record boundaries of
    // its own.
    size_t size = size_t(defs.RecordSize());
    // One value record plus one per name must fit, i.e. 15 records per level.
    ASSERT_LE(offset + size * (1 + KNames.size()), file.size());
    std::vector<uint8_t> record(file.begin() + long(offset), file.begin() + long(offset + size));
    offset += size;
    for (int i = 0; i < defs.Count(); ++i) {
      TTdbValue cell;
      Reference(*defs.GetColumnDef(i), record, cell);
      const TTdbDataType* type = defs.GetColumnDef(i)->GetDataType();
      // A NULL becomes the "NULL" marker, so it compares with the text that was written.
      std::string text = type->IsNull(*cell) ? "NULL" : U8(type->ConvertToString(*cell));
      EXPECT_EQ(text, U8(KColumns[i].Value)) << "level " << level << " column " << U8(KColumns[i].Name);
    }
    std::vector<std::vector<uint8_t>> records;
    // The offset moves past each name record, ending at the next level's value record.
    for (size_t n = 0; n < KNames.size(); ++n, offset += size)
      records.emplace_back(file.begin() + long(offset), file.begin() + long(offset + size));
    const TTdbColumnDef& nev = *defs.GetColumnDef(0);
    // Sorting positions with a stable sort keeps equal names in file order.
    std::vector<size_t> order(records.size());
    for (size_t n = 0; n < order.size(); ++n) order[n] = n;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      TTdbValue x, y;
      Reference(nev, records[a], x);
      Reference(nev, records[b], y);
      // Strictly less by the column type's comparison, which follows its Hungarian collation.
      return TTdbDataType::Compare(*x, *y, nev.GetDataType(), nev.GetDataType()) == cmpLess;
    });
    std::vector<std::u16string> sorted;
    for (size_t n : order) {
      TTdbValue x;
      Reference(nev, records[n], x);
      sorted.push_back(nev.GetDataType()->GetWideString(*x));
    }
    // Under Hungarian rules cs is a letter of its own after c, so Cukorrépa precedes Csalán,
    // unlike in a plain character order. The accented Ö and Ő names follow Orbáncfű.
    const std::vector<std::u16string> expected = {u"Cickafark", u"Citromfű", u"Cukorrépa", u"Csalán",
                                                  u"Dió", u"Dzsungelbors", u"Gyömbér", u"Orbáncfű",
                                                  u"Ökörfarkkóró", u"Őszi kikerics", u"Útifű", u"Üröm",
                                                  u"Zeller", u"Zsálya"};
    EXPECT_EQ(sorted, expected) << "level " << level;
  }
}

}  // namespace

TEST(StoredImagesAcrossProcesses, SecondProcessReadsEveryValueBack) {
  char path[] = "/tmp/quillory_images_XXXXXX";
  // mkstemp makes a unique file and returns its descriptor, which is closed at once; only the name
  // is used afterwards.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::vector<uint8_t> bytes = WriteImages();
  // The temporary stream is flushed and closed at the end of this statement, before the child
  // reads the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // The child runs ReadAndSortImages with the path as argument "file"; its status must be 0.
  const int status = proctest::RunInChild(ReadAndSortImages, {{"file", path}});
  // The file is removed before the status is checked.
  unlink(path);
  EXPECT_EQ(status, 0) << "the reading process failed";
}
