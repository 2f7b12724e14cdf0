// Links between tables: link texts read and refused, the tree of parent relations
// over tables joined by Link and Relation columns and static links, the limit of
// static links, and the catalogue opening and closing linked tables together.
#include <gtest/gtest.h>

#include <set>

#include "AccessTestUtil.h"

namespace tdb {
namespace {

using namespace accesstest;

struct ColumnSpec {
  std::u16string Name;
  int16_t Type;
  std::u16string Source;  // the linked table of a Link or Relation column
  int32_t Size;           // string length, record id start value
};

// Makes a level-6 table in the session's database straight through the table
// layer, which takes every column kind.
void MakeTable(SessionFixture& db, const std::u16string& file, const std::vector<ColumnSpec>& columns,
               const std::u16string& key = u"") {
  TTdbBaseTable table(db.Services(), TTdbPageManager::Instance(), *db.Services().GetDataFileSystem());
  table.SetFileName(file + u".tdbt");
  table.SetLevel(6);
  if (!key.empty()) {
    table.GetCryptor().SetEncryptionMethod(emBlowfish);
    table.GetCryptor().SetKey(key);
  }
  for (const ColumnSpec& c : columns)
    ASSERT_EQ(table.AddColumn(c.Name, c.Type, c.Source, u"", tcoNullable * (c.Type != ctRecordId), c.Size), 0)
        << U8(c.Name) << ": " << db.Error();
  ASSERT_EQ(table.NewFile(), 0) << db.Error();
  table.Close();
}

// Customers <- Orders (a Link column) <- Items (a Link column), and Herbs on its own.
void MakeShop(SessionFixture& db) {
  MakeTable(db, u"Customers", {{u"ID", ctRecordId, u"", 1}, {u"NAME", ctString, u"", 30}, {u"CITY", ctString, u"", 20}});
  MakeTable(db, u"Orders", {{u"OID", ctRecordId, u"", 1}, {u"CUST", ctLink, u"Customers", 0},
                            {u"CNAME", ctString, u"", 30}, {u"AMOUNT", ctLongInt, u"", 0}, {u"NOTE", ctMemo, u"", 0}});
  MakeTable(db, u"Items", {{u"IID", ctRecordId, u"", 1}, {u"ORD", ctLink, u"Orders", 0}, {u"QTY", ctInt16, u"", 0}});
  MakeTable(db, u"Herbs", {{u"HID", ctRecordId, u"", 1}, {u"NEV", ctString, u"", 30}});
}

class AdlModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeShop(Db);
    for (const char16_t* name : {u"Customers", u"Orders", u"Items", u"Herbs"}) {
      int16_t idx = Catalog().TryOpenTable(name, u"", 15, true, false);
      ASSERT_GT(idx, 0) << Db.Error();
    }
    Customers = Idx(u"Customers"), Orders = Idx(u"Orders"), Items = Idx(u"Items"), Herbs = Idx(u"Herbs");
  }
  TTdbCatalog& Catalog() { return Db.Catalog(); }
  TTdbAdlModel& Model() { return Catalog().GetAdlModel(); }
  TTdbRltnIdx Idx(const std::u16string& name) { return TTdbRltnIdx(Catalog().FindRltnIdx(name)); }
  int16_t Field(TTdbRltnIdx rltnIdx, const std::u16string& name) {
    return Catalog().GetRelation(rltnIdx)->FindColumn(name, false);
  }
  std::vector<int16_t> Fields(TTdbRltnIdx rltnIdx, std::initializer_list<const char16_t*> names) {
    std::vector<int16_t> numbers;
    for (const char16_t* name : names) numbers.push_back(Field(rltnIdx, name));
    return numbers;
  }

  SessionFixture Db;
  TTdbRltnIdx Customers = 0, Orders = 0, Items = 0, Herbs = 0;
};

TEST_F(AdlModelTest, LinkTextsAreReadOrRefusedWithTheirCodes) {
  struct Case {
    const char16_t* Text;
    int16_t Result;
    // For a link read: the tables and columns of both sides.
    const char16_t* Left = u"";
    std::initializer_list<const char16_t*> LeftColumns = {};
    const char16_t* Right = u"";
    std::initializer_list<const char16_t*> RightColumns = {};
  };
  const Case cases[] = {
      {u"Orders[CUST]=Customers[ID]", 0, u"Orders", {u"CUST"}, u"Customers", {u"ID"}},
      {u" $Orders [ $CUST ] = $Customers[${ID}] ", 0, u"Orders", {u"CUST"}, u"Customers", {u"ID"}},
      {u"Orders.tdbt[CUST]=Customers[ID]", 0, u"Orders", {u"CUST"}, u"Customers", {u"ID"}},
      {u"Orders=Customers", 0, u"Orders", {u"CUST"}, u"Customers", {u"ID"}},  // from the Link column
      {u"Customers[]=Orders[]", 0, u"Customers", {u"ID"}, u"Orders", {u"CUST"}},
      {u"Orders[CUST]=Customers[]", 0, u"Orders", {u"CUST"}, u"Customers", {u"ID"}},
      {u"Orders[CNAME,CUST]=Customers[NAME,ID]", 0, u"Orders", {u"CNAME", u"CUST"}, u"Customers", {u"NAME", u"ID"}},
      {u"Orders[sys_In1]=Customers[sys_Inr]", 0, u"Orders", {u"CUST"}, u"Customers", {u"ID"}},  // index names
      {u"Items[QTY]=Orders[AMOUNT]", 0, u"Items", {u"QTY"}, u"Orders", {u"AMOUNT"}},  // integer kinds
      {u"Orders[CNAME,AMOUNT]=Customers[NAME]", -146},
      {u"Orders[AMOUNT]=Customers[NAME]", -146},
      {u"Orders[NOTE]=Customers[NAME]", -146},
      {u"Items=Customers", -146},            // no Link column between them
      {u"Orders[CNAME]=Customers[]", -146},  // not the Link column
      {u"Orders[CUST]", -151},
      {u"Orders[CUST]=Customers[ID]=Items[ORD]", -151},
      {u"[CUST]=Customers[ID]", -151},
      {u"Orders[CUST=Customers[ID]", -151},
      {u"Orders[CUST]]=Customers[ID]", -151},
      {u"", -151},
      {u"Nowhere[X]=Customers[ID]", -88},
      {u"Orders[NOSUCH]=Customers[ID]", -98},
      {u"Orders[(AMOUNT+1)]=Customers[ID]", -98},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.Text));
    TTdbStaticLink link;
    ASSERT_EQ(Model().ParseLink(c.Text, link), c.Result) << Db.Error();
    if (c.Result < 0) {
      EXPECT_EQ(Db.Services().GetLastErrorCode(), -c.Result);
      if (c.Result == -146) {
        EXPECT_NE(Db.Error().find(U8(c.Text)), std::string::npos) << Db.Error();
      }
      EXPECT_EQ(Model().AddStaticLink(c.Text), c.Result);
      EXPECT_EQ(Model().GetStaticLinkCount(), 0);
      continue;
    }
    EXPECT_EQ(link.Left.RltnIdx, Idx(c.Left));
    EXPECT_EQ(link.Left.Columns, Fields(Idx(c.Left), c.LeftColumns));
    EXPECT_EQ(link.Right.RltnIdx, Idx(c.Right));
    EXPECT_EQ(link.Right.Columns, Fields(Idx(c.Right), c.RightColumns));
    // The listing form reads back to the same link.
    const std::u16string listed = Model().ListLink(link);
    EXPECT_EQ(listed.substr(0, 1), u"$");
    TTdbStaticLink again;
    ASSERT_EQ(Model().ParseLink(listed, again), 0) << U8(listed);
    EXPECT_EQ(again.Left.Columns, link.Left.Columns);
    EXPECT_EQ(again.Right.Columns, link.Right.Columns);
  }
  TTdbStaticLink link;
  ASSERT_EQ(Model().ParseLink(u"Orders[CNAME,CUST]=Customers[NAME,ID]", link), 0);
  EXPECT_EQ(U8(Model().ListLink(link)), "$Orders[$CNAME,$CUST]=$Customers[$NAME,$ID]");
  EXPECT_EQ(U8(TTdbCatalog::ComposeLink(u"Orders", u"CUST", u"Customers", u"ID")), "Orders[CUST]=Customers[ID]");
  TTdbLinkText parts;
  ASSERT_EQ(Catalog().SplitLink(u"$Orders[$CUST]=Customers", parts), 0);
  EXPECT_EQ(U8(parts.LeftTable + u"|" + parts.LeftSpec + u"|" + parts.RightTable + u"|" + parts.RightSpec),
            "Orders|$CUST|Customers|");
}

TEST_F(AdlModelTest, ParentsAndLinkVectorsFollowThePrimaryRelation) {
  const TTdbIndexNo inrCustomers = Catalog().GetRelation(Customers)->GetInrIndexNo();
  const TTdbIndexNo linkIndexOrders = TTdbIndexNo(Catalog().GetRelation(Orders)->GetIndexNo(u"sys_In1"));
  // No primary: no relation has a parent.
  for (TTdbRltnIdx r : {Customers, Orders, Items, Herbs}) EXPECT_EQ(Model().GetParent(r), 0);

  struct Expect {
    TTdbRltnIdx Relation, Parent;
    std::vector<int16_t> Own, ParentColumns;
  };
  auto check = [&](const std::vector<Expect>& expected) {
    for (const Expect& e : expected) {
      SCOPED_TRACE(int(e.Relation));
      const TTdbAdlNode& node = Model().GetNode(e.Relation);
      EXPECT_EQ(node.Parent, e.Parent);
      EXPECT_EQ(node.OwnColumns, e.Own);
      EXPECT_EQ(node.ParentColumns, e.ParentColumns);
    }
  };
  Model().SetPrimaryRltnIdx(Customers);
  check({{Customers, 0, {}, {}},
         {Orders, Customers, Fields(Orders, {u"CUST"}), Fields(Customers, {u"ID"})},
         {Items, Orders, Fields(Items, {u"ORD"}), Fields(Orders, {u"OID"})},
         {Herbs, 0, {}, {}}});
  EXPECT_EQ(Model().GetNode(Items).Depth, 2);
  EXPECT_EQ(Model().GetNode(Herbs).Depth, -1);
  EXPECT_EQ(Model().GetOwnIndexNo(Orders), linkIndexOrders);
  EXPECT_EQ(Model().GetParentIndexNo(Orders), inrCustomers);
  EXPECT_EQ(Model().GetOwnIndexNo(Customers), NoSortNo);
  TTdbRltnIdxSet items;
  items.set(Items);
  TTdbRltnIdxSet chain = items;
  chain.set(Orders).set(Customers);
  EXPECT_EQ(Catalog().AllFiles(items), chain);
  TTdbRltnIdxSet neighbours;
  neighbours.set(Customers).set(Items);
  EXPECT_EQ(Catalog().LinkedRltnSet(Orders), neighbours);

  // From the other end the same links point the other way.
  Model().SetPrimaryRltnIdx(Items);
  check({{Items, 0, {}, {}},
         {Orders, Items, Fields(Orders, {u"OID"}), Fields(Items, {u"ORD"})},
         {Customers, Orders, Fields(Customers, {u"ID"}), Fields(Orders, {u"CUST"})}});
  EXPECT_EQ(Model().GetParentIndexNo(Orders), Catalog().GetRelation(Items)->GetIndexNo(u"sys_In1"));

  // A static link outweighs a longer way; once removed the column links rule again.
  Model().SetPrimaryRltnIdx(Customers);
  const int16_t no = Model().AddStaticLink(u"Items[QTY]=Customers[ID]");
  ASSERT_EQ(no, 1) << Db.Error();
  check({{Items, Customers, Fields(Items, {u"QTY"}), Fields(Customers, {u"ID"})}});
  EXPECT_EQ(Model().GetOwnIndexNo(Items), NoSortNo);  // no index orders by QTY
  ASSERT_GE(Catalog().GetRelation(Items)->CreateIndex(u"ByQty", u"QTY", false, 0, {}), 0) << Db.Error();
  EXPECT_EQ(Model().GetOwnIndexNo(Items), Catalog().GetRelation(Items)->GetIndexNo(u"ByQty"));
  // The same link again, either way round, is the same link.
  EXPECT_EQ(Model().AddStaticLink(u"Customers[ID]=Items[QTY]"), no);
  EXPECT_EQ(Model().GetStaticLinkCount(), 1);
  // Between two tables already linked by a column, a newer static link decides the columns.
  ASSERT_EQ(Model().AddStaticLink(u"Orders[CNAME]=Customers[NAME]"), 2) << Db.Error();
  check({{Orders, Customers, Fields(Orders, {u"CNAME"}), Fields(Customers, {u"NAME"})}});
  ASSERT_EQ(Model().RemoveStaticLink(2), 0);
  check({{Orders, Customers, Fields(Orders, {u"CUST"}), Fields(Customers, {u"ID"})}});
  // A temporary link joins Herbs in for one operation.
  ASSERT_EQ(Model().AddStaticLink(u"Herbs[HID]=Orders[AMOUNT]", true), 2) << Db.Error();
  check({{Herbs, Orders, Fields(Herbs, {u"HID"}), Fields(Orders, {u"AMOUNT"})}});
  EXPECT_EQ(Model().GetNode(Herbs).Depth, 2);
  Model().RemoveTemporaryLinks();
  EXPECT_EQ(Model().GetParent(Herbs), 0);
  // A temporary link asked for again for good stays when the temporary ones go.
  ASSERT_EQ(Model().AddStaticLink(u"Herbs[HID]=Orders[AMOUNT]", true), 2);
  ASSERT_EQ(Model().AddStaticLink(u"Orders[AMOUNT]=Herbs[HID]"), 2);
  Model().RemoveTemporaryLinks();
  EXPECT_EQ(Model().GetParent(Herbs), Orders);
  EXPECT_EQ(Model().RemoveStaticLink(3), -49);
  ASSERT_EQ(Model().RemoveStaticLink(no), 0);
  check({{Items, Orders, Fields(Items, {u"ORD"}), Fields(Orders, {u"OID"})}});
}

TEST_F(AdlModelTest, StaticLinksAreListedAndGoWithTheirTablesAndTheSession) {
  ASSERT_EQ(Model().AddStaticLink(u"Orders[CNAME]=Customers[NAME]"), 1) << Db.Error();
  ASSERT_EQ(Model().AddStaticLink(u"Herbs[HID]=Items[QTY]"), 2) << Db.Error();
  const std::vector<std::u16string> listed = Model().GetStaticLinks();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(U8(listed[0]), "$Orders[$CNAME]=$Customers[$NAME]");
  EXPECT_EQ(U8(listed[1]), "$Herbs[$HID]=$Items[$QTY]");
  // Closing a table forgets the links that use it: its index may name another table next.
  ASSERT_EQ(Catalog().TryCloseRelation(Herbs, true, true), 0) << Db.Error();
  ASSERT_EQ(Model().GetStaticLinkCount(), 1);
  EXPECT_EQ(U8(Model().GetStaticLinks()[0]), "$Orders[$CNAME]=$Customers[$NAME]");
  // Links live in the session's catalogue only: a fresh open starts without them.
  Db.Session.CloseDb();
  EXPECT_EQ(Model().GetStaticLinkCount(), 0);
  ASSERT_EQ(Db.Session.OpenDb(), 0) << Db.Error();
  EXPECT_EQ(Model().GetStaticLinkCount(), 0);
  EXPECT_EQ(Model().GetPrimaryRltnIdx(), 0);
}

TEST_F(AdlModelTest, The255thStaticLinkIsRefused) {
  std::vector<ColumnSpec> left, right;
  for (int i = 1; i <= 16; ++i) {
    left.push_back({u"A" + TTdbRelation::Number(i), ctLongInt, u"", 0});
    right.push_back({u"B" + TTdbRelation::Number(i), ctLongInt, u"", 0});
  }
  MakeTable(Db, u"Lefts", left);
  MakeTable(Db, u"Rights", right);
  ASSERT_GT(Catalog().TryOpenTable(u"Lefts", u"", 15, true, false), 0) << Db.Error();
  ASSERT_GT(Catalog().TryOpenTable(u"Rights", u"", 15, true, false), 0) << Db.Error();
  auto text = [](int n) {
    return u"Lefts[A" + TTdbRelation::Number(n / 16 + 1) + u"]=Rights[B" + TTdbRelation::Number(n % 16 + 1) + u"]";
  };
  for (int n = 0; n < TTdbAdlModel::KMaxStaticLinks; ++n) ASSERT_EQ(Model().AddStaticLink(text(n)), n + 1) << n;
  EXPECT_EQ(Model().AddStaticLink(text(254)), -99);
  EXPECT_EQ(Db.Error(), "Not enough memory");
  EXPECT_EQ(Model().GetStaticLinkCount(), 254);
  // A link already there is still found; a freed place takes the refused link.
  EXPECT_EQ(Model().AddStaticLink(text(7)), 8);
  ASSERT_EQ(Model().RemoveStaticLink(1), 0);
  EXPECT_EQ(Model().AddStaticLink(text(254)), 254);
}

// Opening a table with its relation tables brings the tables its Link columns
// point to; they stay in use while a table links to them.
TEST(AdlCatalog, LinkedTablesOpenAndCloseWithTheirTable) {
  SessionFixture db;
  MakeShop(db);
  TTdbCatalog& catalog = db.Catalog();
  const int16_t items = catalog.TryOpenTable(u"Items", u"", 15, true, false);
  ASSERT_GT(items, 0) << db.Error();
  const int16_t orders = catalog.FindRltnIdx(u"Orders"), customers = catalog.FindRltnIdx(u"Customers");
  ASSERT_GT(orders, 0);
  ASSERT_GT(customers, 0);
  EXPECT_EQ(catalog.FindRltnIdx(u"Herbs"), 0);
  auto* link = dynamic_cast<TTdbAdlColumnDef*>(catalog.GetRelation(TTdbRltnIdx(items))->GetColumnDef(2));
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->LinkedRltnIdx, orders);
  // A link given as text is looked up in the connected table (unconnected: 88).
  TTdbRelation& itemsRel = *catalog.GetRelation(TTdbRltnIdx(items));
  std::vector<uint8_t> item(size_t(itemsRel.GetRecordSize()));
  ASSERT_EQ(itemsRel.InitRecord(item.data(), true), 0);
  const TTdbDataType* text = TTdbDataType::GetStringType(ctWideString, true, 20, u"", 6);
  TTdbValue value;
  text->SetWideString(*value, u"menta");
  EXPECT_EQ(itemsRel.PutValue(item.data(), 2, *value, text), -int16_t(TdbErrRecordNotFound)) << db.Error();

  EXPECT_TRUE(catalog.IsInUse(TTdbRltnIdx(customers)));
  EXPECT_EQ(catalog.TryCloseRelation(TTdbRltnIdx(customers), true, true), -175);
  EXPECT_NE(db.Error().find("Customers"), std::string::npos) << db.Error();
  EXPECT_FALSE(catalog.IsInUse(TTdbRltnIdx(items)));
  // Closing the tables no longer needed goes down the chain: each table freed frees the next.
  catalog.CloseUnneededTables(false, false);
  EXPECT_EQ(catalog.GetRelationCount(), 0);
}

TEST(AdlCatalog, ALinkedTableThatCannotBeOpenedFailsTheOpenAndLeavesNothing) {
  SessionFixture db;
  MakeTable(db, u"Secret", {{u"SID", ctRecordId, u"", 1}, {u"NEV", ctString, u"", 20}}, u"titok");
  MakeTable(db, u"Notes", {{u"NID", ctRecordId, u"", 1}, {u"SECRET", ctLink, u"Secret", 0}});
  MakeTable(db, u"Loose", {{u"LID", ctRecordId, u"", 1}, {u"GONE", ctLink, u"Missing", 0}});
  TTdbCatalog& catalog = db.Catalog();
  EXPECT_EQ(catalog.TryOpenTable(u"Notes", u"", 15, true, false), -38);
  EXPECT_EQ(catalog.GetRelationCount(), 0);
  // Without relation tables, or with force, the table itself opens.
  EXPECT_GT(catalog.OpenTable(u"Notes", u"", 15, false, false, false), 0) << db.Error();
  EXPECT_EQ(catalog.GetRelationCount(), 1);
  catalog.CloseUnneededTables(false, false);
  EXPECT_GT(catalog.OpenTable(u"Notes", u"", 15, true, true, false), 0) << db.Error();
  EXPECT_EQ(catalog.GetRelationCount(), 1);
  catalog.CloseUnneededTables(false, false);
  // A key from the application opens both.
  db.Services().SetPasswordCallback([](uint16_t, std::u16string_view, std::u16string& key) {
    key = u"titok";
    return true;
  });
  EXPECT_GT(catalog.TryOpenTable(u"Notes", u"", 15, true, false), 0) << db.Error();
  EXPECT_GT(catalog.FindRltnIdx(u"Secret"), 0);
  // A linked table with no file leaves the link unconnected.
  const int16_t loose = catalog.TryOpenTable(u"Loose", u"", 15, true, false);
  ASSERT_GT(loose, 0) << db.Error();
  EXPECT_EQ(dynamic_cast<TTdbAdlColumnDef*>(catalog.GetRelation(TTdbRltnIdx(loose))->GetColumnDef(2))->LinkedRltnIdx, 0);
}

// A Relation column keeps its pairs in a link table of its own: the table's id
// against the first column, the second column against the related table's id.
// In a directory and in a single-file database.
class AdlRelationColumn : public ::testing::TestWithParam<bool> {};

TEST_P(AdlRelationColumn, JoinsThroughItsLinkTable) {
  SessionFixture db(GetParam());
  MakeTable(db, u"Tags", {{u"TID", ctRecordId, u"", 1}, {u"TAG", ctString, u"", 20}});
  MakeTable(db, u"Plants", {{u"PID", ctRecordId, u"", 1}, {u"NEV", ctString, u"", 30}, {u"TAGS", ctRelation, u"Tags", 0}});
  MakeTable(db, u"Plants!rel_TAGS", {{u"PLANT", ctLongInt, u"", 0}, {u"TAG", ctLongInt, u"", 0}});
  TTdbCatalog& catalog = db.Catalog();
  const TTdbRltnIdx plants = TTdbRltnIdx(catalog.TryOpenTable(u"Plants", u"", 15, true, false));
  ASSERT_GT(plants, 0) << db.Error();
  const TTdbRltnIdx pairs = TTdbRltnIdx(catalog.FindRltnIdx(u"Plants!rel_TAGS"));
  const TTdbRltnIdx tags = TTdbRltnIdx(catalog.FindRltnIdx(u"Tags"));
  ASSERT_GT(pairs, 0);
  ASSERT_GT(tags, 0);
  auto* column = dynamic_cast<TTdbAdlColumnDef*>(catalog.GetRelation(plants)->GetColumnDef(3));
  ASSERT_NE(column, nullptr);
  EXPECT_EQ(column->LinkedRltnIdx, pairs);
  EXPECT_EQ(column->RelatedRltnIdx, tags);
  EXPECT_EQ(column->LinkIndexNo, NoIndexNo);  // no index over PLANT yet

  TTdbAdlModel& model = catalog.GetAdlModel();
  model.SetPrimaryRltnIdx(plants);
  EXPECT_EQ(model.GetParent(pairs), plants);
  EXPECT_EQ(model.GetNode(pairs).OwnColumns, std::vector<int16_t>{1});
  EXPECT_EQ(model.GetNode(pairs).ParentColumns, std::vector<int16_t>{1});  // PID
  EXPECT_EQ(model.GetParent(tags), pairs);
  EXPECT_EQ(model.GetNode(tags).OwnColumns, std::vector<int16_t>{1});      // TID
  EXPECT_EQ(model.GetNode(tags).ParentColumns, std::vector<int16_t>{2});   // TAG of the pairs
  model.SetPrimaryRltnIdx(tags);
  EXPECT_EQ(model.GetParent(plants), pairs);
  EXPECT_EQ(model.GetNode(plants).ParentColumns, std::vector<int16_t>{1});

  // The column names the two links itself, for one operation; a column of another kind does not.
  EXPECT_EQ(model.AddRelationColumnLinks(plants, u"NEV"), -154);
  EXPECT_EQ(model.AddRelationColumnLinks(pairs, u"TAGS"), -154);
  ASSERT_EQ(model.AddRelationColumnLinks(plants, u"tags"), 0) << db.Error();
  ASSERT_EQ(model.GetStaticLinkCount(), 2);
  EXPECT_EQ(U8(model.GetStaticLinks()[0]), "$Plants[$PID]=$Plants!rel_TAGS[$PLANT]");
  EXPECT_EQ(U8(model.GetStaticLinks()[1]), "$Plants!rel_TAGS[$TAG]=$Tags[$TID]");
  EXPECT_TRUE(model.GetStaticLink(1).Temporary);
  model.RemoveTemporaryLinks();
  EXPECT_EQ(model.GetStaticLinkCount(), 0);

  // The link table goes with its table; the related table stays until it is unneeded.
  ASSERT_EQ(catalog.CloseRelation(plants, true, true), 0);
  EXPECT_EQ(catalog.FindRltnIdx(u"Plants!rel_TAGS"), 0);
  EXPECT_EQ(catalog.FindRltnIdx(u"Tags"), tags);
  EXPECT_EQ(model.GetParent(pairs), 0);
}

INSTANTIATE_TEST_SUITE_P(Databases, AdlRelationColumn, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "SingleFile" : "Directory");
                         });

// Another process holds a linked table exclusively: opening the table that links
// to it fails, and the table it had opened is given back at the file, so that the
// other process can take it exclusively at once.
TEST(AdlCatalog, LinkedTableHeldByAnotherProcessLeavesNoLockBehind) {
  SKIP_FORKED_CLIENTS_UNDER_TSAN();
  SessionFixture db;
  MakeShop(db);
  compoundtest::Signal held, tried;
  const std::u16string location = db.Location;
  compoundtest::Child holder(
      [] {
        compoundtest::Signal held("held"), tried("tried");
        TTdbLocalSession s;
        s.Initialize(2);
        s.GetCatalog().SetLocation(TdbUtf8ToUtf16(proctest::Arg("location")));
        if (s.OpenDb() != 0) throw std::runtime_error("open");
        const uint16_t exclusive = 15 | TTdbBaseTable::RightExclusive;
        if (s.GetCatalog().OpenTable(u"Orders", u"", exclusive, false, false, true) <= 0) throw std::runtime_error("Orders");
        held.Post();
        tried.Wait();
        if (s.GetCatalog().OpenTable(u"Items", u"", exclusive, false, false, true) <= 0) throw std::runtime_error("Items");
      },
      {{"location", TdbUtf16ToUtf8(location)}, held.Pass("held"), tried.Pass("tried")});
  ASSERT_TRUE(held.Wait());
  TTdbCatalog& catalog = db.Catalog();
  EXPECT_EQ(catalog.TryOpenTable(u"Items", u"", 15, true, false), -103);
  EXPECT_NE(db.Error().find("Orders"), std::string::npos) << db.Error();
  EXPECT_EQ(catalog.GetRelationCount(), 0);
  tried.Post();
  EXPECT_EQ(holder.Join(), 0);
  // The process gone, the tables open together.
  EXPECT_GT(catalog.TryOpenTable(u"Items", u"", 15, true, false), 0) << db.Error();
  EXPECT_EQ(catalog.GetRelationCount(), 3);
}

}  // namespace
}  // namespace tdb
