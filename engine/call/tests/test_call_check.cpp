// The table check (TdbSessCheckTable, what `tdb table check` prints) and the
// container check over damaged copies of one database, made through SQL and
// damaged through the raw bytes of its files, as a failing disk or a careless
// copy damages them. The format keeps no checksum, so not every damage can be
// found; what the checks promise is tested case by case: a memo chain reachable
// from two records, chains whose length disagrees with their text's end or their
// size field, links and tiles outside the file, a value's block on the free list,
// record bytes no write leaves, container header and directory damage. A
// campaign of the damages the issue names (two memo blocks exchanged, one bit of
// ciphertext flipped) holds every check to one rule: a table the engine cannot
// read whole is never called sound. Both kinds of database; enciphered and not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "CallTestSupport.h"
#include "TdbCall.h"
#include "dwCompoundFile.h"
#include "dwCrypt.h"

namespace {

using namespace tdb;
using namespace tdb::calltest;
namespace fs = std::filesystem;

constexpr const char* kKey = "Zsalya-Menta";
constexpr int32_t kMemoBlock = 256;
constexpr int32_t kDataHeader = 4529;  // the data file's fixed header; then the structure block

int32_t Get32(const std::vector<uint8_t>& B, size_t At) {
  return int32_t(uint32_t(B[At]) | uint32_t(B[At + 1]) << 8 | uint32_t(B[At + 2]) << 16 | uint32_t(B[At + 3]) << 24);
}
void Put32(std::vector<uint8_t>& B, size_t At, int32_t V) {
  for (int I = 0; I < 4; ++I) B[At + size_t(I)] = uint8_t(uint32_t(V) >> (8 * I));
}

struct TParam {
  bool SingleFile;
  bool Enciphered;
};

// A database with table t: a key, a text, a number, a memo, a blob and a wide
// memo, values of one to several blocks each, an index on the text.
class CheckTest : public ::testing::TestWithParam<TParam> {
 protected:
  void SetUp() override {
    Pristine = Dir.File("pristine");
    fs::create_directories(Pristine);
    Location = Pristine + "/" + DbName();
    const int16_t Sess = TdbSessCreate(Location.c_str());
    ASSERT_EQ(TdbSessCreateDatabase(Sess, Location.c_str(), GetParam().SingleFile ? 1 : 0, 0, 0, ""), 0)
        << LastError(Sess);
    ASSERT_EQ(TdbSessOpenDb(Sess, Location.c_str(), "", "", 4096, 0), 0) << LastError(Sess);
    const std::string Cipher = GetParam().Enciphered ? std::string(" ENCRYPTION Rijndael PASSWORD '") + kKey + "'" : "";
    ASSERT_EQ(ExecIn(Sess, ("CREATE TABLE t" + Cipher +
                            " (k INTEGER NOT NULL, v VARCHAR(30), n INTEGER, m LONGVARCHAR, b LONGVARBINARY, "
                            "w LONGVARWCHAR, PRIMARY KEY (k))")
                               .c_str()),
              0)
        << LastError(Sess);
    ASSERT_EQ(ExecIn(Sess, "CREATE INDEX tv ON t (v)"), 0) << LastError(Sess);
    const int16_t Rltn = TdbSessFindRltnHdl(Sess, "t");
    const int16_t Table = TdbTableCreate(Rltn, "fill");
    ASSERT_GT(Table, 0) << LastError(Sess);
    for (int K = 1; K <= 24; ++K) {
      const std::string Memo = K % 4 == 0 ? "" : std::string(size_t(K % 4 == 1 ? 100 : K % 4 == 2 ? 600 : 1200), char('a' + K));
      std::string Sql = "INSERT INTO t VALUES (" + std::to_string(K) + ", 'herb " + std::to_string(K) + "', " +
                        std::to_string(K * 7) + ", " + (Memo.empty() ? "NULL" : "'" + Memo + "'") + ", NULL, " +
                        (K % 3 == 0 ? "NULL" : "'wide " + std::to_string(K) + "'") + ")";
      ASSERT_EQ(ExecIn(Sess, Sql.c_str()), 1) << LastError(Sess);
      std::vector<uint8_t> Blob = {3, 0};
      Blob.resize(size_t(K % 4 == 0 ? 0 : K % 4 == 1 ? 300 : K % 4 == 2 ? 1500 : 4000), uint8_t(K));
      const std::string Where = "k = " + std::to_string(K);
      ASSERT_EQ(TdbTableLocateRec3(Table, Where.c_str(), 5), 1) << LastError(Sess);
      ASSERT_EQ(TdbTableEdit(Table), 0) << LastError(Sess);
      ASSERT_GE(TdbTableSetBlob(Table, 5, Blob.data(), int32_t(Blob.size())), 0) << LastError(Sess);
      ASSERT_EQ(TdbTableEditConfirm(Table), 0) << LastError(Sess);
    }
    RecordSize = TdbTableGetRecordSize(Table);
    TdbTableDelete(Table);
    // Freed chains: the free lists hold blocks too.
    ASSERT_EQ(ExecIn(Sess, "UPDATE t SET m = 'short' WHERE k IN (3, 7)"), 2) << LastError(Sess);
    ASSERT_EQ(ExecIn(Sess, "DELETE FROM t WHERE k IN (6, 14)"), 2) << LastError(Sess);
    TdbSessDelete(Sess);
    ASSERT_TRUE(ReadAll(Location, PristineRows)) << PristineRows;
  }

  std::string DbName() const { return GetParam().SingleFile ? "herbs.tdbd" : "herbs"; }
  const char* Key() const { return GetParam().Enciphered ? kKey : ""; }

  // A fresh copy of the database to damage; its location.
  std::string Copy(const std::string& Name) {
    const std::string Target = Dir.File(Name);
    fs::remove_all(Target);
    fs::create_directories(Target);
    fs::copy(Pristine, Target, fs::copy_options::recursive);
    return Target + "/" + DbName();
  }

  // ---- The raw bytes of one file of a database.
  std::vector<uint8_t> ReadFile(const std::string& Db, const std::string& Name) {
    std::vector<uint8_t> Bytes;
    if (!GetParam().SingleFile) {
      std::ifstream In(Db + "/" + Name, std::ios::binary);
      Bytes.assign(std::istreambuf_iterator<char>(In), {});
      return Bytes;
    }
    TdwCompoundFileIntf Cf(TdbUtf8ToUtf16(Db));
    Cf.Open();
    const int32_t H = Cf.OpenFile(TdbUtf8ToUtf16(Name), fmOpenRead);
    EXPECT_GE(H, 0) << Name;
    Bytes.resize(size_t(Cf.GetFileSize(H)));
    EXPECT_EQ(Cf.FileRead(H, 0, Bytes.data(), int32_t(Bytes.size())), int32_t(Bytes.size()));
    Cf.CloseFile(H);
    Cf.Close();
    return Bytes;
  }
  void WriteFile(const std::string& Db, const std::string& Name, const std::vector<uint8_t>& Bytes) {
    if (!GetParam().SingleFile) {
      std::ofstream(Db + "/" + Name, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
      return;
    }
    TdwCompoundFileIntf Cf(TdbUtf8ToUtf16(Db));
    Cf.Open();
    const int32_t H = Cf.OpenFile(TdbUtf8ToUtf16(Name), fmOpenReadWrite);
    ASSERT_GE(H, 0) << Name;
    Cf.SetFileSize(H, int64_t(Bytes.size()));
    ASSERT_EQ(Cf.FileWrite(H, 0, Bytes.data(), int32_t(Bytes.size())), int32_t(Bytes.size()));
    Cf.CloseFile(H);
    Cf.Close();
  }

  // ---- Units as the table's cipher sees them.
  void Decipher(uint8_t* Unit, int32_t Size) {
    if (TTdbEncryption* E = Cipher()) E->DecryptBlock(Unit, Size);
  }
  void Encipher(uint8_t* Unit, int32_t Size) {
    if (TTdbEncryption* E = Cipher()) E->EncryptBlock(Unit, Size);
  }
  TTdbEncryption* Cipher() {
    if (!GetParam().Enciphered) return nullptr;
    if (!FCryptor.GetEncryption()) {
      FCryptor.SetEncryptionMethod(emRijndael);
      FCryptor.SetKey(TdbUtf8ToUtf16(kKey));
      FCryptor.Initialize();
    }
    return FCryptor.GetEncryption();
  }
  // Changes block Block of a memo or blob file (BlockSize bytes a block) as its plain
  // bytes.
  void EditBlock(std::vector<uint8_t>& File, int32_t BlockSize, int32_t Block,
                 const std::function<void(std::vector<uint8_t>&)>& Edit) {
    std::vector<uint8_t> Plain(File.begin() + int64_t(Block) * BlockSize, File.begin() + int64_t(Block + 1) * BlockSize);
    Decipher(Plain.data(), BlockSize);
    Edit(Plain);
    Encipher(Plain.data(), BlockSize);
    std::copy(Plain.begin(), Plain.end(), File.begin() + int64_t(Block) * BlockSize);
  }
  std::vector<uint8_t> PlainBlock(const std::vector<uint8_t>& File, int32_t BlockSize, int32_t Block) {
    std::vector<uint8_t> Plain(File.begin() + int64_t(Block) * BlockSize, File.begin() + int64_t(Block + 1) * BlockSize);
    Decipher(Plain.data(), BlockSize);
    return Plain;
  }
  // The values' chains of a memo or blob file, in the order of their first blocks
  // (a first block is one no link names; the free list is left out).
  std::vector<std::vector<int32_t>> Chains(const std::vector<uint8_t>& File, int32_t BlockSize) {
    const int32_t Last = Get32(File, 4), FreeHead = Get32(File, 0);
    std::vector<bool> Named(size_t(Last) + 2, false);
    for (int32_t B = 1; B <= Last; ++B) {
      const int32_t Link = Get32(PlainBlock(File, BlockSize, B), 0);
      if (Link >= 1 && Link <= Last) Named[size_t(Link)] = true;
    }
    std::vector<std::vector<int32_t>> Result;
    for (int32_t B = 1; B <= Last; ++B) {
      if (Named[size_t(B)] || B == FreeHead) continue;
      std::vector<int32_t> Chain;
      for (int32_t At = B; At >= 1 && At <= Last && Chain.size() <= size_t(Last); At = Get32(PlainBlock(File, BlockSize, At), 0))
        Chain.push_back(At);
      Result.push_back(Chain);
    }
    return Result;
  }
  std::vector<int32_t> ChainOfLength(const std::vector<uint8_t>& File, int32_t BlockSize, size_t Length) {
    for (const auto& Chain : Chains(File, BlockSize))
      if (Chain.size() == Length) return Chain;
    ADD_FAILURE() << "no chain of " << Length << " blocks";
    return {};
  }

  // ---- Reading and checking a damaged copy.
  // Every row as text (memo, blob and wide memo bytes whole); false when a read fails.
  bool ReadAll(const std::string& Db, std::string& Rows) {
    Rows.clear();
    const int16_t Sess = TdbSessCreate(Db.c_str());
    bool Ok = TdbSessOpenDb(Sess, Db.c_str(), "", "", 4096, 0) == 0;
    const int16_t Rltn = Ok ? TdbSessOpenTable(Sess, "t", Key(), 0) : int16_t(-1);
    const int16_t Table = Rltn > 0 ? TdbTableCreate(Rltn, "read") : int16_t(-1);
    Ok = Table > 0;
    const int32_t Count = Ok ? TdbTableGetRowCount(Table) : -1;
    Ok = Ok && Count >= 0;
    std::vector<char> Text(1 << 16);
    for (int32_t I = 0; Ok && I < Count; ++I) {
      Ok = (I == 0 ? TdbTableFirst(Table) : TdbTableMoveBy(Table, 1)) >= 0;
      for (int16_t F = 1; Ok && F <= 3; ++F) {
        Ok = TdbTableGetFieldText(Table, F, Text.data(), int32_t(Text.size())) >= 0;
        Rows += std::string(Text.data()) + "|";
      }
      for (int16_t F = 4; Ok && F <= 6; ++F) {
        int16_t Type = 0;
        const int32_t Size = TdbTableInitGetBlob(Table, F, -1, &Type);
        std::string Value(size_t(std::max(Size, 0)), '\0');
        Ok = Size >= 0 && (Size == 0 || TdbTablePerformGetBlob(Table, Value.data(), Size) == Size);
        Rows += std::to_string(Type) + ":" + Value + "|";
      }
      Rows += "\n";
    }
    if (!Ok) Rows = LastError(Sess);
    TdbSessDelete(Sess);
    return Ok;
  }
  // What the checks say of a copy: the table check's lines and the container
  // check's, or why the table does not open.
  std::string Defects(const std::string& Db) {
    std::string Found;
    {
      const int16_t Sess = TdbSessCreate(Db.c_str());
      std::vector<char> Report(1 << 20);
      if (TdbSessOpenDb(Sess, Db.c_str(), "", "", 4096, 0) != 0) {
        Found = "database does not open: " + LastError(Sess) + "\n";
      } else {
        const int16_t Count = TdbSessCheckTable(Sess, "t", Key(), Report.data(), int32_t(Report.size()));
        if (Count < 0) Found = "table does not open: " + LastError(Sess) + "\n";
        else if (Count > 0) Found = std::string(Report.data()) + "\n";
      }
      TdbSessDelete(Sess);
    }
    if (GetParam().SingleFile) {
      TdwCompoundFileIntf Cf(TdbUtf8ToUtf16(Db));
      try {
        Cf.PerformCheck([&](const std::u16string& Path, const std::u16string& Message) {
          Found += "container: " + TdbUtf16ToUtf8(Path) + ": " + TdbUtf16ToUtf8(Message) + "\n";
        });
      } catch (const Exception& E) {
        Found += "container check fails: " + TdbUtf16ToUtf8(E.GetMessage()) + "\n";
      }
    }
    return Found;
  }

  // The damage Damage, made on a fresh copy, must be found with a line holding Expected.
  void ExpectFound(const std::string& What, const std::function<void(const std::string&)>& Damage,
                   const std::string& Expected) {
    SCOPED_TRACE(What);
    const std::string Db = Copy("case");
    Damage(Db);
    const std::string Found = Defects(Db);
    EXPECT_NE(Found.find(Expected), std::string::npos) << "found:\n" << Found;
  }

  ScratchDir Dir;
  std::string Pristine, Location, PristineRows;
  int32_t RecordSize = 0;
  TdwCryptor FCryptor;
};

TEST_P(CheckTest, AnUndamagedDatabasePassesBothChecks) { EXPECT_EQ(Defects(Location), ""); }

TEST_P(CheckTest, MemoChainsThatAWriterNeverLeavesAreFound) {
  auto Memo = [this](const std::string& Db, const std::function<void(std::vector<uint8_t>&)>& Edit) {
    std::vector<uint8_t> File = ReadFile(Db, "t.tdbm");
    Edit(File);
    WriteFile(Db, "t.tdbm", File);
  };
  ExpectFound("a chain runs into another value's block", [&](const std::string& Db) {
    Memo(Db, [&](std::vector<uint8_t>& F) {
      const std::vector<int32_t> Long = ChainOfLength(F, kMemoBlock, 5), Short = ChainOfLength(F, kMemoBlock, 1);
      EditBlock(F, kMemoBlock, Long[0], [&](std::vector<uint8_t>& B) { Put32(B, 0, Short[0]); });
    });
  }, "memo block shared by records");
  ExpectFound("the text ends but the chain goes on", [&](const std::string& Db) {
    Memo(Db, [&](std::vector<uint8_t>& F) {
      const std::vector<int32_t> Long = ChainOfLength(F, kMemoBlock, 3), Other = ChainOfLength(F, kMemoBlock, 5);
      EditBlock(F, kMemoBlock, Long.back(), [&](std::vector<uint8_t>& B) { Put32(B, 0, Other[1]); });
    });
  }, "but its chain goes on to block");
  ExpectFound("the chain ends before its text", [&](const std::string& Db) {
    Memo(Db, [&](std::vector<uint8_t>& F) {
      const std::vector<int32_t> Long = ChainOfLength(F, kMemoBlock, 3);
      EditBlock(F, kMemoBlock, Long[1], [&](std::vector<uint8_t>& B) { Put32(B, 0, -1); });
    });
  }, "before its text does");
  ExpectFound("a link outside the file", [&](const std::string& Db) {
    Memo(Db, [&](std::vector<uint8_t>& F) {
      const std::vector<int32_t> Long = ChainOfLength(F, kMemoBlock, 3);
      EditBlock(F, kMemoBlock, Long[0], [&](std::vector<uint8_t>& B) { Put32(B, 0, Get32(F, 4) + 7); });
    });
  }, "memo value unreadable in record");
  ExpectFound("bytes after the end of a text", [&](const std::string& Db) {
    Memo(Db, [&](std::vector<uint8_t>& F) {
      const std::vector<int32_t> Short = ChainOfLength(F, kMemoBlock, 1);
      EditBlock(F, kMemoBlock, Short[0], [&](std::vector<uint8_t>& B) { B[kMemoBlock - 1] = 'x'; });
    });
  }, "holds bytes after the end of its text");
  ExpectFound("a block of a value on the free list", [&](const std::string& Db) {
    Memo(Db, [&](std::vector<uint8_t>& F) {
      const std::vector<int32_t> Short = ChainOfLength(F, kMemoBlock, 1);
      Put32(F, 0, Short[0]);  // the header's free list starts at a value's last block
    });
  }, "is on the free list");
  ExpectFound("a file shorter than its header counts", [&](const std::string& Db) {
    // Cut at a whole tile of the storage (8192 bytes) below the last block.
    Memo(Db, [&](std::vector<uint8_t>& F) { F.resize(size_t((Get32(F, 4) + 1) * kMemoBlock / 8192 * 8192)); });
  }, "its header counts blocks the file does not hold");
}

TEST_P(CheckTest, BlobChainsWhoseLengthDisagreesWithTheirSizeAreFound) {
  auto Blob = [this](const std::string& Db, const std::function<void(std::vector<uint8_t>&, int32_t)>& Edit) {
    std::vector<uint8_t> File = ReadFile(Db, "t.tdbb");
    Edit(File, Get32(File, 8));
    WriteFile(Db, "t.tdbb", File);
  };
  // 1500 bytes and the type word in 512-byte blocks: three blocks (a wide memo has one).
  ExpectFound("a size field larger than the chain", [&](const std::string& Db) {
    Blob(Db, [&](std::vector<uint8_t>& F, int32_t Size) {
      EditBlock(F, Size, ChainOfLength(F, Size, 3)[0], [&](std::vector<uint8_t>& B) { Put32(B, 4, Get32(B, 4) + 700); });
    });
  }, "blob value unreadable in record");
  ExpectFound("a size field smaller than the chain", [&](const std::string& Db) {
    Blob(Db, [&](std::vector<uint8_t>& F, int32_t Size) {
      EditBlock(F, Size, ChainOfLength(F, Size, 3)[0], [&](std::vector<uint8_t>& B) { Put32(B, 4, Get32(B, 4) - 600); });
    });
  }, "but its chain goes on to block");
  ExpectFound("a size field one short", [&](const std::string& Db) {
    Blob(Db, [&](std::vector<uint8_t>& F, int32_t Size) {
      EditBlock(F, Size, ChainOfLength(F, Size, 3)[0], [&](std::vector<uint8_t>& B) { Put32(B, 4, Get32(B, 4) - 1); });
    });
  }, "holds bytes after the end of its value");
  ExpectFound("a chain that ends early", [&](const std::string& Db) {
    Blob(Db, [&](std::vector<uint8_t>& F, int32_t Size) {
      EditBlock(F, Size, ChainOfLength(F, Size, 3)[1], [&](std::vector<uint8_t>& B) { Put32(B, 0, -1); });
    });
  }, "blob value unreadable in record");
}

// Record bytes that no write leaves: a null flag other than 0 or 1, a length past
// the column, a character after the text's end.
TEST_P(CheckTest, RecordBytesNoWriteLeavesAreFound) {
  const struct {
    const char* What;
    size_t Offset;  // in record 2: k at 0 (4 bytes), v at 4 (flag, length, 30 characters), n at 36 (flag, 4)
    uint8_t Value;
  } Cases[] = {{"a text's flag 2", 4, 2}, {"a text's length past its column", 5, 31}, {"a byte after the text", 20, 'x'},
               {"a number's flag 7", 36, 7}};
  for (const auto& C : Cases)
    ExpectFound(C.What, [&](const std::string& Db) {
      std::vector<uint8_t> File = ReadFile(Db, "t.tdbt");
      const size_t At = size_t(kDataHeader + Get32(File, kDataHeader - 4) + RecordSize);  // record 2
      std::vector<uint8_t> Record(File.begin() + int64_t(At), File.begin() + int64_t(At) + RecordSize);
      Decipher(Record.data(), RecordSize);
      ASSERT_EQ(Get32(Record, 0), 2) << "record 2 holds key 2";
      Record[C.Offset] = C.Value;
      Encipher(Record.data(), RecordSize);
      std::copy(Record.begin(), Record.end(), File.begin() + int64_t(At));
      WriteFile(Db, "t.tdbt", File);
    }, "record 2, column ");
}

TEST_P(CheckTest, ContainerDamageIsFound) {
  if (!GetParam().SingleFile) GTEST_SKIP() << "a directory database has no container";
  auto Raw = [](const std::string& Db, const std::function<void(std::fstream&)>& Edit) {
    std::fstream F(Db, std::ios::in | std::ios::out | std::ios::binary);
    Edit(F);
  };
  ExpectFound("a reserved header byte", [&](const std::string& Db) {
    Raw(Db, [](std::fstream& F) { F.seekp(100).put(1); });
  }, "reserved bytes are not zero");
  ExpectFound("a tile past the end of the file", [&](const std::string& Db) {
    fs::resize_file(Db, fs::file_size(Db) - 3 * 8192);
  }, "past the end of the container file");
  ExpectFound("an unknown attribute bit", [&](const std::string& Db) {
    Raw(Db, [](std::fstream& F) { F.seekp(8192 + 80).put(char(0x40)); });  // the root's first entry
  }, "unknown attribute bits");
}

// The damages of a careless disk: two memo blocks exchanged, one bit of a table's
// file flipped (through the cipher, where there is one). Not all can be found
// without a checksum; none may leave a table the engine cannot read called sound.
TEST_P(CheckTest, ADamageThatBreaksAReadIsNeverCalledSound) {
  std::mt19937 Random(GetParam().SingleFile * 2 + GetParam().Enciphered + 11);
  const std::vector<std::string> Files = {"t.tdbt", "t.tdbm", "t.tdbb", "t!tv.tdbi", "t!sys_Primary.tdbi"};
  struct TTally {
    int Runs = 0, Found = 0, Unreadable = 0, ReadOther = 0, Unnoticed = 0;
  } Swaps, Flips;
  const int Runs = getenv("CHECK_FULL") ? 400 : 40;
  for (int Run = 0; Run < 2 * Runs; ++Run) {
    const bool Swap = Run < Runs;
    TTally& T = Swap ? Swaps : Flips;
    const std::string Db = Copy("campaign");
    std::string What;
    if (Swap) {
      // Two blocks of the memo file (or, one time in four, of the blob file).
      const std::string Name = Random() % 4 == 0 ? "t.tdbb" : "t.tdbm";
      std::vector<uint8_t> Bytes = ReadFile(Db, Name);
      const int32_t Last = Get32(Bytes, 4), Size = Name == "t.tdbm" ? kMemoBlock : Get32(Bytes, 8);
      const int32_t A = int32_t(1 + Random() % uint32_t(Last));
      int32_t B = int32_t(1 + Random() % uint32_t(Last - 1));
      if (B >= A) ++B;
      std::swap_ranges(Bytes.begin() + int64_t(A) * Size, Bytes.begin() + int64_t(A + 1) * Size,
                       Bytes.begin() + int64_t(B) * Size);
      WriteFile(Db, Name, Bytes);
      What = Name + " blocks " + std::to_string(A) + " and " + std::to_string(B) + " exchanged";
    } else {
      const std::string& Name = Files[Random() % Files.size()];
      std::vector<uint8_t> Bytes = ReadFile(Db, Name);
      // Past the plain header of each file (block 0, the data file's fixed header).
      const size_t From = Name == "t.tdbt" ? kDataHeader : Name == "t.tdbm" ? kMemoBlock : Name == "t.tdbb" ? 512 : 4096;
      const size_t At = From + Random() % (Bytes.size() - From);
      const int Bit = int(Random() % 8);
      Bytes[At] ^= uint8_t(1 << Bit);
      WriteFile(Db, Name, Bytes);
      What = Name + " byte " + std::to_string(At) + " bit " + std::to_string(Bit) + " flipped";
    }
    SCOPED_TRACE(What);
    ++T.Runs;
    const std::string Found = Defects(Db);
    std::string Rows;
    const bool Readable = ReadAll(Db, Rows);
    T.Found += !Found.empty();
    T.Unreadable += !Readable;
    if (Readable && Rows != PristineRows) {
      ++T.ReadOther;
      T.Unnoticed += Found.empty();
    }
    EXPECT_TRUE(Readable || !Found.empty()) << "a read fails (" << Rows << ") but both checks pass";
  }
  // The figures the check's help speaks of.
  for (const auto& [Name, T] : {std::pair{"exchanged blocks", Swaps}, std::pair{"flipped bits", Flips}})
    std::cout << Name << ": " << T.Runs << " damaged copies, " << T.Found << " found, " << T.Unreadable
              << " unreadable, " << T.ReadOther << " read other values, " << T.Unnoticed
              << " of them unnoticed by the checks\n";
}

INSTANTIATE_TEST_SUITE_P(Kinds, CheckTest,
                         ::testing::Values(TParam{false, false}, TParam{false, true}, TParam{true, false},
                                           TParam{true, true}),
                         [](const auto& Info) {
                           return std::string(Info.param.SingleFile ? "SingleFile" : "Directory") +
                                  (Info.param.Enciphered ? "Enciphered" : "Plain");
                         });

}  // namespace
