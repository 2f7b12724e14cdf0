// The dataset framework over a small in-memory dataset: navigation with BOF/EOF,
// the buffer ring and the links' windows under random scrolling (checked against
// a plain model), editing, bookmarks, client filters and change notification.
#include "MemDataSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace dbtest;

namespace {

std::vector<TColumn> PlantColumns() {
  // ID is a required integer, NAME a twelve-character string and PHOTO a blob; the required ID is
  // why posting without it fails.
  return {{u"ID", ftInteger, 0, true}, {u"NAME", ftString, 12, false}, {u"PHOTO", ftBlob}};
}

// A dataset of `count` rows with ID 1..count and NAME "n<ID>".
std::unique_ptr<TMemDataSet> Plants(int count) {
  // Opened empty, filled by Append and Post, then left on the first record, so a fresh dataset
  // starts at BOF.
  auto dataSet = std::make_unique<TMemDataSet>(PlantColumns());
  dataSet->SetName(u"Plants");
  dataSet->Open();
  for (int id = 1; id <= count; ++id) {
    dataSet->Append();
    dataSet->FieldByName(u"ID").SetAsInteger(id);
    dataSet->FieldByName(u"NAME").SetAsString(u"n" + tdb::TdbUtf8ToUtf16(std::to_string(id)));
    dataSet->Post();
  }
  dataSet->First();
  return dataSet;
}

int Id(TDataSet& dataSet) { return dataSet.FieldByName(u"ID").GetAsInteger(); }

// Records what a link is told.
class TRecordingLink : public TDataLink {
 public:
  int Changed = 0, Scrolled = 0, Activations = 0, EditingChanges = 0, RecordChanges = 0;
  TField* LastField = nullptr;
  int LastScroll = 0;

  // The IDs this link's window shows, read the way a grid paints its rows.
  std::vector<int> WindowIds() {
    // Steps the link's active record over each window row to read its ID, then restores it so
    // reading never moves the link.
    std::vector<int> ids;
    const int saved = GetActiveRecord();
    for (int row = 0; row < GetRecordCount(); ++row) {
      SetActiveRecord(row);
      ids.push_back(Id(*GetDataSet()));
    }
    SetActiveRecord(saved);
    return ids;
  }

 protected:
  void ActiveChanged() override { ++Activations; }
  void DataSetChanged() override { ++Changed; }
  void DataSetScrolled(int distance) override {
    ++Scrolled;
    // Only the latest distance is kept.
    LastScroll = distance;
  }
  void EditingChanged() override { ++EditingChanges; }
  void RecordChanged(TField* field) override {
    ++RecordChanges;
    LastField = field;
  }
};

// A dataset of `rows` plants seen through a source by a link of `bufferCount`
// records, standing on the first record.
struct TViewedPlants {
  // The source gets its dataset before the link joins and sizes its window; First afterwards
  // starts the window at ID 1.
  TViewedPlants(int rows, int bufferCount) : Data(Plants(rows)) {
    Source.SetDataSet(Data.get());
    Grid.SetDataSource(&Source);
    Grid.SetBufferCount(bufferCount);
    Data->First();
  }
  // Declared first, so the dataset is destroyed after the link and source that watch it.
  std::unique_ptr<TMemDataSet> Data;
  TDataSource Source;
  TRecordingLink Grid;
};

TEST(DataSet, WalksForwardAndBackWithBofAndEof) {
  auto plants = Plants(7);
  EXPECT_TRUE(plants->GetBOF());
  EXPECT_FALSE(plants->GetEOF());
  std::vector<int> forward;
  for (plants->First(); !plants->GetEOF(); plants->Next()) forward.push_back(Id(*plants));
  EXPECT_EQ(forward, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  // Next past the last record sets EOF but keeps record 7 current.
  EXPECT_EQ(Id(*plants), 7) << "EOF leaves the last record current";
  plants->Prior();
  EXPECT_EQ(Id(*plants), 6);
  std::vector<int> backward;
  for (plants->Last(); !plants->GetBOF(); plants->Prior()) backward.push_back(Id(*plants));
  EXPECT_EQ(backward, (std::vector<int>{7, 6, 5, 4, 3, 2, 1}));
  // From ID 1 a move of 4 reaches ID 5; a move of 10 then stops after 2 at ID 7 with EOF; -100
  // goes back 6 to ID 1 with BOF.
  EXPECT_EQ(plants->MoveBy(4), 4);
  EXPECT_EQ(plants->MoveBy(10), 2);
  EXPECT_TRUE(plants->GetEOF());
  EXPECT_EQ(plants->MoveBy(-100), -6);
  EXPECT_TRUE(plants->GetBOF());
  EXPECT_EQ(plants->GetRecordCount(), 7);
  EXPECT_EQ(plants->GetRecNo(), 1);

  // An empty dataset is at BOF and EOF at once, its fields read as null or empty, and moves go
  // nowhere.
  auto empty = Plants(0);
  EXPECT_TRUE(empty->GetBOF());
  EXPECT_TRUE(empty->GetEOF());
  EXPECT_TRUE(empty->IsEmpty());
  EXPECT_TRUE(empty->FieldByName(u"ID").IsNull());
  EXPECT_EQ(empty->FieldByName(u"NAME").GetAsString(), u"");
  EXPECT_EQ(empty->MoveBy(1), 0);
  EXPECT_EQ(ErrorText([&] { empty->Delete(); }), "Cannot perform this operation on an empty dataset");
}

// Random scrolling against a model position: the current record, BOF/EOF, and
// every link's window (contiguous, in order, holding the active record) must agree
// with the model; buffers are allocated once per ring slot and all freed at close.
TEST(DataSet, BufferRingAndLinkWindowsFollowRandomScrolling) {
  constexpr int kRows = 60;
  TViewedPlants view(kRows, 9);
  auto& plants = view.Data;
  auto& grid = view.Grid;
  TRecordingLink single;
  // A second link whose buffer count is never set watches the same source.
  single.SetDataSource(&view.Source);

  // A fixed seed makes every run take the same 400 steps.
  std::mt19937 random(19);
  int position = 0;  // model: 0-based row
  for (int step = 0; step < 400; ++step) {
    // 0 jumps to First, 1 to Last, 2 resizes the grid's window, 3 to 9 move by -7 to 7.
    const int op = static_cast<int>(random() % 10);
    bool bof = false, eof = false;
    if (op == 0) {
      plants->First();
      position = 0;
      bof = true;
    } else if (op == 1) {
      plants->Last();
      position = kRows - 1;
      eof = true;
    } else if (op == 2) {
      // Resizes to 1 to 14 buffers and skips this step's checks.
      grid.SetBufferCount(1 + static_cast<int>(random() % 14));
      continue;
    } else {
      const int distance = static_cast<int>(random() % 15) - 7;
      if (distance == 0) continue;
      // The model clamps at the ends: from row 2 a move of -5 ends at row 0, and MoveBy must
      // report -2.
      const int target = std::clamp(position + distance, 0, kRows - 1);
      EXPECT_EQ(plants->MoveBy(distance), target - position);
      // BOF or EOF is expected only when the requested move ran past an end, as in that example,
      // where 2 - 5 < 0.
      bof = position + distance < 0;
      eof = position + distance > kRows - 1;
      position = target;
    }
    ASSERT_EQ(Id(*plants), position + 1) << "step " << step;
    EXPECT_EQ(plants->GetBOF(), bof) << "step " << step;
    EXPECT_EQ(plants->GetEOF(), eof) << "step " << step;
    for (TRecordingLink* link : {&grid, &single}) {
      const std::vector<int> ids = link->WindowIds();
      ASSERT_FALSE(ids.empty());
      EXPECT_LE(static_cast<int>(ids.size()), link->GetBufferCount());
      // A window fills to its buffer count unless the table has fewer rows.
      EXPECT_EQ(static_cast<int>(ids.size()), std::min(link->GetBufferCount(), kRows));
      // Row r holds ID r + 1, so a contiguous, ordered window has IDs rising by one.
      for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_EQ(ids[i], ids[i - 1] + 1) << "step " << step;
      EXPECT_EQ(ids.at(static_cast<std::size_t>(link->GetActiveRecord())), position + 1) << "step " << step;
    }
  }
  const int allocated = plants->AllocCount;
  plants->Close();
  // Closing must free every buffer ever allocated, including those from resizing.
  EXPECT_EQ(plants->FreeCount, allocated);
  EXPECT_FALSE(grid.GetActive());
}

// Random edits (insert, append, delete, edit, cancelled insert) and moves against
// a model list: after each step the current record and a grid-sized link window
// must show the model's rows around the model's position.
TEST(DataSet, RandomEditsKeepCursorAndWindowInStepWithAModel) {
  // Twelve rows through a six-record window; the model holds the IDs in row order.
  TViewedPlants view(12, 6);
  auto& plants = view.Data;
  auto& grid = view.Grid;
  std::vector<int> model;
  for (int id = 1; id <= 12; ++id) model.push_back(id);
  std::size_t position = 0;
  // New IDs start above the initial 1 to 12, so each ID in the model is unique and std::find
  // locates it.
  int nextId = 100;
  std::mt19937 random(7);
  for (int step = 0; step < 300; ++step) {
    // 0 inserts, 1 appends, 2 deletes, 3 edits the ID, 4 inserts then cancels, 5 and 6 move; ops
    // 2, 3, 5 and 6 do nothing on an empty model.
    const int op = static_cast<int>(random() % 7);
    if (op == 0) {
      plants->Insert();
      plants->FieldByName(u"ID").SetAsInteger(nextId);
      plants->Post();
      // The insert lands before the current row, or at 0 when empty; position is unchanged and now
      // names the new row.
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(model.empty() ? 0 : position), nextId++);
    } else if (op == 1) {
      plants->Append();
      plants->FieldByName(u"ID").SetAsInteger(nextId);
      plants->Post();
      model.push_back(nextId++);
      position = model.size() - 1;
    } else if (op == 2 && !model.empty()) {
      plants->Delete();
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(position));
      // Deleting the last row moves to its predecessor; deleting inside leaves the next row at the
      // same position.
      if (position >= model.size() && position > 0) --position;
    } else if (op == 3 && !model.empty()) {
      plants->Edit();
      plants->FieldByName(u"ID").SetAsInteger(nextId);
      plants->Post();
      model[position] = nextId++;
    } else if (op == 4) {
      plants->Insert();
      plants->FieldByName(u"ID").SetAsInteger(-1);
      // A cancelled insert changes neither the model nor the position.
      plants->Cancel();
    } else if (!model.empty()) {
      const int distance = static_cast<int>(random() % 9) - 4;
      plants->MoveBy(distance);
      // MoveBy stops at the ends, so the model position is clamped the same way.
      position = static_cast<std::size_t>(
          std::clamp(static_cast<int>(position) + distance, 0, static_cast<int>(model.size()) - 1));
    }
    ASSERT_EQ(plants->GetRecordCount(), static_cast<int>(model.size())) << "step " << step;
    if (model.empty()) {
      ASSERT_TRUE(plants->IsEmpty());
      // Once the table is empty the next insert or append lands at row 0.
      position = 0;
      continue;
    }
    ASSERT_EQ(Id(*plants), model[position]) << "step " << step << " op " << op;
    const std::vector<int> ids = grid.WindowIds();
    ASSERT_EQ(ids.size(), std::min<std::size_t>(6, model.size())) << "step " << step;
    // The window must be a contiguous slice of the model, starting wherever its first ID lies.
    const auto first = std::find(model.begin(), model.end(), ids.front());
    ASSERT_TRUE(std::equal(ids.begin(), ids.end(), first)) << "step " << step;
    EXPECT_EQ(ids.at(static_cast<std::size_t>(grid.GetActiveRecord())), model[position]);
  }
}

TEST(DataSet, ScrollingWithinTheWindowFetchesNothingAndTellsTheDistance) {
  TViewedPlants view(30, 5);
  auto& plants = view.Data;
  auto& grid = view.Grid;
  EXPECT_EQ(grid.WindowIds(), (std::vector<int>{1, 2, 3, 4, 5}));
  const int fetched = plants->FetchCount;
  // ID 5 is already in the window, so no row is fetched.
  plants->MoveBy(4);
  EXPECT_EQ(plants->FetchCount, fetched) << "records already buffered";
  EXPECT_EQ(grid.LastScroll, 0);
  // Two rows past the window's end: it slides down 2 to IDs 3 to 7, with the active record in the
  // last slot.
  plants->MoveBy(2);
  EXPECT_EQ(grid.LastScroll, 2);
  EXPECT_EQ(grid.WindowIds(), (std::vector<int>{3, 4, 5, 6, 7}));
  EXPECT_EQ(grid.GetActiveRecord(), 4);
  // Back to ID 3, the window's top slot, without scrolling.
  plants->MoveBy(-4);
  EXPECT_EQ(grid.WindowIds(), (std::vector<int>{3, 4, 5, 6, 7}));
  EXPECT_EQ(grid.GetActiveRecord(), 0);
  // One step above the window slides it up by one.
  plants->Prior();
  EXPECT_EQ(grid.LastScroll, -1);
  EXPECT_EQ(grid.WindowIds(), (std::vector<int>{2, 3, 4, 5, 6}));
}

TEST(DataSet, EditInsertPostCancelAndDelete) {
  auto plants = Plants(5);
  TDataSource source;
  source.SetDataSet(plants.get());
  TRecordingLink link;
  link.SetDataSource(&source);
  TField& name = plants->FieldByName(u"NAME");

  EXPECT_EQ(ErrorText([&] { name.SetAsString(u"x"); }), "Dataset not in edit or insert mode");
  plants->MoveBy(1);
  plants->Edit();
  EXPECT_EQ(plants->GetState(), dsEdit);
  EXPECT_TRUE(link.GetEditing());
  // The value is cut to NAME's twelve characters, "Zsálya is lo".
  name.SetAsString(u"Zsálya is longer than twelve");
  EXPECT_EQ(name.GetAsString(), u"Zsálya is lo") << "cut to the field's size";
  // The field change reached the link naming NAME.
  EXPECT_EQ(link.LastField, &name);
  EXPECT_TRUE(plants->GetModified());
  plants->Post();
  EXPECT_EQ(plants->GetState(), dsBrowse);
  EXPECT_FALSE(link.GetEditing());
  // Moving away and back rereads the row, showing the posted value was stored.
  plants->First();
  plants->Next();
  EXPECT_EQ(name.GetAsString(), u"Zsálya is lo");

  plants->Edit();
  name.SetAsString(u"dropped");
  plants->Cancel();
  EXPECT_EQ(name.GetAsString(), u"Zsálya is lo");

  // Insert before record 3, cancel: back on 3; insert and post: the new row sits
  // before 3 and is current.
  plants->Next();
  plants->Insert();
  // A fresh insert record has every field null.
  EXPECT_TRUE(plants->FieldByName(u"ID").IsNull());
  plants->Cancel();
  EXPECT_EQ(Id(*plants), 3);
  plants->Insert();
  plants->FieldByName(u"ID").SetAsInteger(30);
  plants->Post();
  EXPECT_EQ(Id(*plants), 30);
  std::vector<int> ids;
  for (plants->First(); !plants->GetEOF(); plants->Next()) ids.push_back(Id(*plants));
  // The new row went before ID 3, which was current when inserting.
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 30, 3, 4, 5}));

  // A required field without a value refuses the post and stays in insert state.
  plants->Append();
  EXPECT_EQ(ErrorText([&] { plants->Post(); }), "Field 'ID' must have a value");
  EXPECT_EQ(plants->GetState(), dsInsert);
  // Clearing the required field is refused as well.
  EXPECT_EQ(ErrorText([&] { plants->FieldByName(u"ID").Clear(); }), "Field 'ID' must have a value");
  plants->FieldByName(u"ID").SetAsInteger(99);
  // Moving away posts a modified record.
  plants->Prior();
  plants->Last();
  // The posted row was appended: 1, 2, 30, 3, 4, 5, 99.
  EXPECT_EQ(Id(*plants), 99);
  EXPECT_EQ(plants->GetRecordCount(), 7);

  // Deleting the last record leaves its predecessor current; deleting inside
  // moves to the next.
  plants->Delete();
  EXPECT_EQ(Id(*plants), 5);
  plants->First();
  plants->Delete();
  // With ID 1 gone the rows are 2, 30, 3, 4, 5.
  EXPECT_EQ(Id(*plants), 2);
  EXPECT_EQ(plants->GetRecordCount(), 5);

  // Makes GetCanModify false, so Edit is refused and the state stays browse.
  plants->ReadOnly = true;
  EXPECT_EQ(ErrorText([&] { plants->Edit(); }), "Cannot modify a read-only dataset");
  EXPECT_EQ(plants->GetState(), dsBrowse);

  auto only = Plants(1);
  only->Delete();
  // Deleting the only record leaves an empty dataset at EOF.
  EXPECT_TRUE(only->GetEOF());
  EXPECT_TRUE(only->IsEmpty());
}

TEST(DataSet, BookmarksReturnToTheirRecord) {
  TViewedPlants view(40, 7);
  auto& plants = view.Data;
  auto& grid = view.Grid;
  // From ID 1, 25 rows on is ID 26.
  plants->MoveBy(25);
  const TBookmark mark = plants->GetBookmark();
  ASSERT_EQ(mark.size(), 4u);
  plants->First();
  const TBookmark first = plants->GetBookmark();
  plants->GotoBookmark(mark);
  EXPECT_EQ(Id(*plants), 26);
  // A seven-record window centred on the record has three rows each side, so its slot is 3.
  EXPECT_EQ(grid.GetActiveRecord(), 3) << "the record is centred in the window";
  // Bookmarks compare by row index: 0 - 25 is negative.
  EXPECT_LT(plants->CompareBookmarks(first, mark), 0);
  EXPECT_GT(plants->CompareBookmarks(mark, first), 0);
  EXPECT_EQ(plants->CompareBookmarks(mark, mark), 0);
  // Empty bookmarks go to the base comparison: empty sorts below a real bookmark and equals
  // another empty one.
  EXPECT_LT(plants->CompareBookmarks({}, mark), 0);
  EXPECT_EQ(plants->CompareBookmarks({}, {}), 0);
  EXPECT_TRUE(plants->BookmarkValid(mark));

  // Another user deletes rows before it: the bookmark still finds the record.
  plants->DeleteRowBehindTheBack(0);
  plants->DeleteRowBehindTheBack(0);
  plants->Refresh();
  plants->GotoBookmark(mark);
  EXPECT_EQ(Id(*plants), 26);
  // Index 23 now holds ID 26 itself, so the bookmark names no row.
  plants->DeleteRowBehindTheBack(23);
  EXPECT_FALSE(plants->BookmarkValid(mark));
  EXPECT_EQ(ErrorText([&] { plants->GotoBookmark(mark); }), "Record not found");

  auto empty = Plants(0);
  EXPECT_TRUE(empty->GetBookmark().empty());
}

TEST(DataSet, OnFilterRecordHidesRowsFromNavigationAndCount) {
  auto plants = Plants(10);
  // The handler runs in filter state and accepts even IDs.
  plants->SetOnFilterRecord([](TDataSet& dataSet, bool& accept) {
    EXPECT_EQ(dataSet.GetState(), dsFilter);
    accept = Id(dataSet) % 2 == 0;
  });
  // The handler has no effect until Filtered is set.
  EXPECT_EQ(plants->GetRecordCount(), 10) << "not filtered yet";
  plants->SetFiltered(true);
  std::vector<int> ids;
  for (plants->First(); !plants->GetEOF(); plants->Next()) ids.push_back(Id(*plants));
  EXPECT_EQ(ids, (std::vector<int>{2, 4, 6, 8, 10}));
  // Counting runs the filter over every row.
  EXPECT_EQ(plants->GetRecordCount(), 5);
  EXPECT_EQ(plants->GetState(), dsBrowse);

  // A handler rejecting every row empties the view, leaving BOF and EOF both set.
  plants->SetOnFilterRecord([](TDataSet&, bool& accept) { accept = false; });
  EXPECT_EQ(plants->GetRecordCount(), 0);
  EXPECT_TRUE(plants->GetBOF() && plants->GetEOF());

  plants->SetFiltered(false);
  EXPECT_EQ(plants->GetRecordCount(), 10);
  EXPECT_EQ(Id(*plants), 1);
}

TEST(DataSet, SourcesAndLinksHearStateDataAndScrollAndDetachSafely) {
  auto plants = Plants(4);
  auto source = std::make_unique<TDataSource>();
  int stateChanges = 0, dataChanges = 0;
  source->OnStateChange = [&](TDataSource&) { ++stateChanges; };
  source->OnDataChange = [&](TDataSource&, TField*) { ++dataChanges; };
  source->SetDataSet(plants.get());
  TRecordingLink link;
  link.SetDataSource(source.get());
  EXPECT_TRUE(link.GetActive());
  // Joining a source whose dataset is open activates the link once.
  EXPECT_EQ(link.Activations, 1);

  TFieldDataLink nameLink;
  nameLink.SetDataSource(source.get());
  nameLink.SetFieldName(u"NAME");
  std::vector<std::u16string> shown;
  // Records the NAME text each time the field link hears of a data change.
  nameLink.OnDataChange = [&] {
    shown.push_back(nameLink.GetField() ? nameLink.GetField()->GetAsString() : u"(no field)");
  };
  // Two moves from ID 1 show n2, then n3.
  plants->Next();
  plants->Next();
  EXPECT_EQ(shown, (std::vector<std::u16string>{u"n2", u"n3"}));
  plants->Edit();
  plants->FieldByName(u"ID").SetAsInteger(33);
  EXPECT_EQ(shown.size(), 3u) << "a record change without a field reaches every field link";
  plants->FieldByName(u"NAME").SetAsString(u"x");
  EXPECT_EQ(shown.back(), u"x");
  plants->Post();

  // Controls disabled: nothing arrives until they are enabled, then one change.
  const int changed = link.Changed, scrolled = link.Scrolled;
  plants->DisableControls();
  plants->First();
  plants->Next();
  EXPECT_EQ(link.Changed, changed);
  EXPECT_EQ(link.Scrolled, scrolled);
  plants->EnableControls();
  // Enabling delivers one whole-data change instead of the missed moves.
  EXPECT_EQ(link.Changed, changed + 1);

  plants->Close();
  EXPECT_FALSE(link.GetActive());
  // Closing destroys the default fields, so the field link holds none and reports "(no field)".
  EXPECT_EQ(nameLink.GetField(), nullptr);
  EXPECT_EQ(shown.back(), u"(no field)");
  plants->Open();
  EXPECT_TRUE(link.GetActive());
  // Reopening creates new fields, and the field link binds to the new NAME.
  EXPECT_EQ(nameLink.GetField(), &plants->FieldByName(u"NAME"));
  EXPECT_GT(stateChanges, 3);
  EXPECT_GT(dataChanges, 3);

  // A source that dies first leaves its links detached; a dataset that dies first
  // leaves its source empty.
  source.reset();
  EXPECT_EQ(link.GetDataSource(), nullptr);
  EXPECT_FALSE(link.GetActive());
  TDataSource second;
  second.SetDataSet(plants.get());
  link.SetDataSource(&second);
  // Destroying the dataset first clears the source's dataset and leaves the link inactive.
  plants.reset();
  EXPECT_EQ(second.GetDataSet(), nullptr);
  EXPECT_FALSE(link.GetActive());
}

TEST(DataSet, CalculatedFieldsAreComputedPerRecordAndReadOnlyToUsers) {
  TMemDataSet plants(PlantColumns());
  // With fields added before Open, only these two exist; NAME and PHOTO have columns but no
  // fields, so posts store them as null.
  plants.AddField(std::make_unique<TIntegerField>()).SetFieldName(u"ID");
  auto& doubled = plants.AddField(std::make_unique<TIntegerField>());
  doubled.SetFieldName(u"DOUBLED");
  // A calculated field lives in the buffer's calculated area, filled by OnCalcFields each time a
  // row is loaded.
  doubled.SetFieldKind(fkCalculated);
  plants.OnCalcFields = [](TDataSet& dataSet) {
    dataSet.FieldByName(u"DOUBLED").SetAsInteger(2 * dataSet.FieldByName(u"ID").GetAsInteger());
  };
  plants.Open();
  EXPECT_EQ(plants.GetFieldCount(), 2) << "persistent fields only";
  for (int id : {4, 9}) {
    plants.Append();
    plants.FieldByName(u"ID").SetAsInteger(id);
    plants.Post();
  }
  plants.First();
  // ID 4 gives 8; on the next row ID 9 gives 18.
  EXPECT_EQ(doubled.GetAsInteger(), 8);
  plants.Next();
  EXPECT_EQ(doubled.GetAsInteger(), 18);
  EXPECT_EQ(plants.FindField(u"NAME"), nullptr);
  EXPECT_EQ(ErrorText([&] { plants.FieldByName(u"NAME"); }), "Field 'NAME' not found");
  plants.Close();
  // Fields added by the test stay when the dataset closes.
  EXPECT_EQ(plants.GetFieldCount(), 2) << "persistent fields survive closing";
}

TEST(DataSet, LocateFindsByValueOrStaysPutAndLookupNeverMoves) {
  auto plants = Plants(20);
  // From ID 1 to ID 4.
  plants->MoveBy(3);
  // Case-insensitive matching lets "N15" find "n15".
  EXPECT_TRUE(plants->Locate(u"NAME", {std::u16string(u"N15")}, loCaseInsensitive));
  EXPECT_EQ(Id(*plants), 15);
  // Several fields are joined by semicolons, with one value each, in the same order.
  EXPECT_TRUE(plants->Locate(u"ID;NAME", {std::int64_t{7}, std::u16string(u"n7")}, 0));
  EXPECT_EQ(Id(*plants), 7);
  // Case-sensitive "N15" finds nothing, and the cursor stays on 7.
  EXPECT_FALSE(plants->Locate(u"NAME", {std::u16string(u"N15")}, 0));
  EXPECT_EQ(Id(*plants), 7);
  // Both "n2" and "n20" begin with "n2"; the expected match is ID 2.
  EXPECT_TRUE(plants->Locate(u"NAME", {std::u16string(u"n2")}, loPartialKey));
  EXPECT_EQ(Id(*plants), 2);

  plants->MoveBy(5);
  // From ID 2, 5 on is ID 7; the result lists NAME then ID, in the order requested.
  const auto found = plants->Lookup(u"ID", {std::int64_t{12}}, u"NAME;ID");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (std::vector<TVariant>{std::u16string(u"n12"), std::int64_t{12}}));
  // No matching row gives an empty optional.
  EXPECT_FALSE(plants->Lookup(u"ID", {std::int64_t{99}}, u"NAME").has_value());
  EXPECT_EQ(Id(*plants), 7) << "Lookup leaves the cursor where it was";
}

}  // namespace
