// The end of a transaction over several tables, all or nothing.
//
// Each table of a transaction keeps its own redo log, and a table's log gone means
// its part committed. Erasing the logs one after another would leave, after a crash
// or a power cut between two of them, one table committed and the other taken back.
// So a transaction whose changes span two or more logs commits in steps:
//   1. every table is flushed (its log covers all its pages, both on disk);
//   2. every log gets the group's mark (a random id G of the transaction) and is synced;
//   3. the commit record "G.tdbc" beside the logs (in the logs' directory, or named
//      "<container>!G.tdbc" beside a single-file database) lists the logs; it is
//      written, synced and its directory synced: this is the commit point;
//   4. the logs are erased, then the record.
// An open that finds a log of a session that died (TTdbBaseTable::RollBackHotLog)
// looks at its newest entry: the group's mark and a whole record G that names the
// log say that the transaction committed, and the log is removed, not undone;
// otherwise it is undone as any other. A record goes once none of its logs is left.
// A failure before step 3 completes takes every table back and is reported.
//
// The mark is a flush mark whose number is the id, so a build that knows only flush
// marks reads such a log as before (and undoes it: a record is new to it).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dwFileSystem.h"

namespace tdb {

class TTdbBaseTable;
class TTdbServices;

// Ends the transaction of Tables (the session's open tables; their files stay owned
// by them and must stay open meanwhile): Commit makes it one change over all of them,
// else each is undone. A commit that fails before its commit point undoes every table
// and answers the failure (the services hold its error); after it, the transaction
// stands and 0 is answered. The session's thread.
int16_t TdbEndTransactionOf(TTdbServices& Services, std::span<TTdbBaseTable* const> Tables, bool Commit);

// The commit record of group GroupId beside the log LogName.
std::u16string TdbCommitRecordName(const std::u16string& LogName, uint32_t GroupId);
// Writes the record Name listing Logs and makes it durable; false on failure (the
// file system's error).
bool TdbWriteCommitRecord(TdwFileSystem& FileSystem, const std::u16string& Name, uint32_t GroupId,
                          const std::vector<std::u16string>& Logs);
// Whether a whole commit record of GroupId beside LogName names that log.
bool TdbGroupCommitted(TdwFileSystem& FileSystem, const std::u16string& LogName, uint32_t GroupId);
// After LogName, committed, was removed: the record goes once none of its logs is left.
void TdbForgetCommittedLog(TdwFileSystem& FileSystem, const std::u16string& LogName, uint32_t GroupId);
// Removes the records named Prefix + id + ".tdbc" (Prefix as a log's name begins, up
// to its table's name) that no log needs any more: a crash can leave one after its
// logs were removed. Called when a database is opened.
void TdbRemoveSpentCommitRecords(TdwFileSystem& FileSystem, const std::u16string& Prefix);

}  // namespace tdb
