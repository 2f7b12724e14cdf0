// Parameters and their ":name" parser, string lists, streams and the connection
// base with its clients.
#include "DB.h"

#include <gtest/gtest.h>

using namespace db;

namespace {

// One parser case: the SQL, the text expected after parsing, and the parameter names in order.
struct ParseCase {
  std::u16string Sql;
  std::u16string Text;
  std::vector<std::u16string> Names;
};

TEST(Params, ParserFindsNamesOutsideLiteralsAndComments) {
  const ParseCase cases[] = {
      {u"select * from T where a = :a and b = :B1", u"select * from T where a = ? and b = ?", {u"a", u"B1"}},
      {u"x=:a or y=:A or z=:nev_2", u"x=? or y=? or z=?", {u"a", u"nev_2"}},
      {u"where n like ':no' and m = 'it''s :no'", u"where n like ':no' and m = 'it''s :no'", {}},
      {u"select \"col:x\" from T -- :c\nwhere /* :d */ e=:e", u"select \"col:x\" from T -- :c\nwhere /* :d */ e=?",
       {u"e"}},
      {u"t = '12::30' and u = 12::30 and v = :", u"t = '12::30' and u = 12:30 and v = :", {}},
      {u"w = :\"név ő\" + :\"a\"\"b\"", u"w = ? + ?", {u"név ő", u"a\"b"}},
      {u"w = :név", u"w = ?", {u"név"}},
      {u"unterminated 'lit :a", u"unterminated 'lit :a", {}},
      {u"a=:x,b=:y)", u"a=?,b=?)", {u"x", u"y"}},
  };
  for (const ParseCase& c : cases) {
    TParams params;
    EXPECT_EQ(params.ParseSQL(c.Sql, true), c.Text) << tdb::TdbUtf16ToUtf8(c.Sql);
    std::vector<std::u16string> names;
    for (int i = 0; i < params.GetCount(); ++i) names.push_back(params.Get(i).GetName());
    EXPECT_EQ(names, c.Names) << tdb::TdbUtf16ToUtf8(c.Sql);
  }
}

TEST(Params, ValuesTypesAndTransferBetweenGenerations) {
  TParams old;
  old.ParseSQL(u"select * from T where a=:a and b=:b", true);
  // Look-up by name ignores case; setting a value also sets the data type and marks the parameter
  // bound.
  old.ParamByName(u"A").SetAsInteger(7);
  old.ParamByName(u"b").SetAsString(u"Zsálya");
  EXPECT_EQ(old.Get(0).GetDataType(), ftInteger);
  EXPECT_TRUE(old.Get(1).GetBound());
  TParams fresh;
  fresh.ParseSQL(u"select * from T where b=:b and c=:c", true);
  // Values are copied by name: b takes its value and type, a has no match and is dropped, and c
  // stays null with an unknown type.
  fresh.AssignValues(old);
  EXPECT_EQ(fresh.ParamByName(u"b").GetAsString(), u"Zsálya");
  EXPECT_EQ(fresh.ParamByName(u"b").GetDataType(), ftString);
  EXPECT_TRUE(fresh.ParamByName(u"c").IsNull());
  EXPECT_EQ(fresh.ParamByName(u"c").GetDataType(), ftUnknown);
  // ParamByName raises EDatabaseError for an unknown name; FAIL runs only if it returns.
  try {
    fresh.ParamByName(u"zz");
    FAIL();
  } catch (const EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "Parameter 'zz' not found");
  }
  TParam untyped(u"p");
  // A parameter with no type takes it from the value: a date variant gives ftDateTime.
  untyped.SetValue(TVarDate{45000.5});
  EXPECT_EQ(untyped.GetDataType(), ftDateTime);
  EXPECT_DOUBLE_EQ(untyped.GetAsDateTime(), 45000.5);
  // The copy compares equal at first; a blob set in it then makes the two differ.
  TParams copy = fresh;
  EXPECT_TRUE(copy.IsEqual(fresh));
  copy.Get(0).SetAsBlob("\x01\x02");
  EXPECT_FALSE(copy.IsEqual(fresh));
  EXPECT_EQ(copy.Get(0).GetAsBytes(), "\x01\x02");
}

TEST(Strings, LinesTextAndOneNotificationPerUpdate) {
  TStrings sql;
  int changing = 0, changed = 0;
  sql.OnChanging = [&] { ++changing; };
  sql.OnChange = [&] { ++changed; };
  // CR LF, a lone CR and a lone LF each end a line, and the whole SetText raises one OnChanging
  // and one OnChange.
  sql.SetText(u"select *\r\nfrom Datas\rwhere x\norder by NEV");
  EXPECT_EQ(sql.GetLines(), (std::vector<std::u16string>{u"select *", u"from Datas", u"where x", u"order by NEV"}));
  EXPECT_EQ(changing, 1);
  EXPECT_EQ(changed, 1);
  // Between BeginUpdate and EndUpdate changes raise no events; EndUpdate raises one pair for all
  // of them.
  sql.BeginUpdate();
  sql.Clear();
  sql.Add(u"a");
  sql.Add(u"b");
  EXPECT_EQ(changed, 1);
  sql.EndUpdate();
  EXPECT_EQ(changing, 2);
  EXPECT_EQ(changed, 2);
  // GetText ends every line, the last one included, with LF.
  EXPECT_EQ(sql.GetText(), u"a\nb\n");
  sql.BeginUpdate();
  sql.EndUpdate();
  EXPECT_EQ(changed, 2) << "an empty bracket says nothing";
}

TEST(Streams, MemoryStreamReadsWritesSeeksAndRefusesShortReads) {
  TMemoryStream stream;
  stream.WriteBuffer("abcdef", 6);
  EXPECT_EQ(stream.GetSize(), 6);
  // Seeking 2 back from the end of 6 bytes lands at 4; writing "XYZ" there overwrites "ef" and
  // grows the stream to 7 bytes.
  EXPECT_EQ(stream.Seek(-2, soEnd), 4);
  stream.WriteBuffer("XYZ", 3);
  EXPECT_EQ(stream.GetData(), "abcdXYZ");
  stream.SetPosition(0);
  char buffer[8] = {};
  // Only 7 bytes exist, so asking ReadBuffer for 8 throws instead of giving a short read.
  EXPECT_THROW(stream.ReadBuffer(buffer, 8), EStreamError);
  stream.SetPosition(5);
  EXPECT_EQ(stream.ReadAll(), "YZ");
  TMemoryStream copy;
  // ReadAll left the source position at the end, yet a count of 0 copies the whole stream from its
  // start.
  copy.CopyFrom(stream, 0);
  EXPECT_EQ(copy.GetData(), "abcdXYZ");
}

// A connection whose connect and disconnect only log and flip IsOpen; FailConnect makes DoConnect
// raise. Log must be set before Open or Close.
class TTestConnection : public TCustomConnection {
 public:
  bool IsOpen = false;
  bool FailConnect = false;
  std::vector<std::string>* Log = nullptr;
  bool GetConnected() override { return IsOpen; }

 protected:
  void DoConnect() override {
    Log->push_back("DoConnect");
    if (FailConnect) DatabaseError(u"refused");
    IsOpen = true;
  }
  void DoDisconnect() override {
    Log->push_back("DoDisconnect");
    IsOpen = false;
  }
};

TEST(Connection, EventsInOrderAndClientsToldOfEachChange) {
  std::vector<std::string> log;
  TTestConnection connection;
  connection.Log = &log;
  connection.BeforeConnect = [&](TCustomConnection&) { log.push_back("BeforeConnect"); };
  connection.AfterConnect = [&](TCustomConnection&) { log.push_back("AfterConnect"); };
  connection.BeforeDisconnect = [&](TCustomConnection&) { log.push_back("BeforeDisconnect"); };
  connection.AfterDisconnect = [&](TCustomConnection&) { log.push_back("AfterDisconnect"); };
  auto* a = reinterpret_cast<TDataSet*>(0x10);
  auto* b = reinterpret_cast<TDataSet*>(0x20);
  connection.RegisterClient(a, [&](bool on) { log.push_back(on ? "a on" : "a off"); });
  connection.RegisterClient(b, [&](bool on) {
    log.push_back(on ? "b on" : "b off");
    // b unregisters itself from inside its own off notification; the test expects this to work and
    // to leave only a registered.
    if (!on) connection.UnRegisterClient(b);
  });
  // Registering a again replaces its callback: the count stays 2 and only "a2" appears in the log.
  connection.RegisterClient(a, [&](bool on) { log.push_back(on ? "a2 on" : "a2 off"); });
  EXPECT_EQ(connection.GetDataSetCount(), 2);
  connection.Open();
  // Opening an open connection repeats no event.
  connection.Open();
  connection.Close();
  // Clients hear of a connect after DoConnect and before AfterConnect, and of a disconnect after
  // BeforeDisconnect and before DoDisconnect, in registration order.
  EXPECT_EQ(log, (std::vector<std::string>{"BeforeConnect", "DoConnect", "a2 on", "b on", "AfterConnect",
                                           "BeforeDisconnect", "a2 off", "b off", "DoDisconnect",
                                           "AfterDisconnect"}));
  EXPECT_EQ(connection.GetDataSetCount(), 1);
  EXPECT_EQ(connection.GetDataSet(0), a);

  log.clear();
  connection.FailConnect = true;
  // DoConnect raises, and the exception passes out of Open.
  EXPECT_THROW(connection.Open(), EDatabaseError);
  EXPECT_EQ(log, (std::vector<std::string>{"BeforeConnect", "DoConnect"})) << "no after-event, no client told";
  EXPECT_FALSE(connection.GetConnected());
}

}  // namespace
