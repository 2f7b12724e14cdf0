// A second process for the file-system tests: opens one file through the OS file
// system and obeys commands read line by line from stdin, answering each with one
// line on stdout. It exits at end of input, which gives back everything it held.
//
//   exclusive 0|1        set PhysicallyExclusive
//   open MODE            OpenFile(file, MODE) -> "<valid 0|1> <last error>"
//   lock START END       LockFile -> result
//   unlock START END     UnlockFile -> "ok"
//   streamlock           engine stream Lock -> result (no retries)
//   streamunlock         engine stream Unlock -> remaining lock count
//   close                CloseFile -> "ok"
#include <iostream>
#include <sstream>
#include <string>

#include "TdbCommon.h"
#include "dwFileSystem.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: filesystem_helper FILE\n";
    return 2;
  }
  tdb::TdwOSFileSystem fileSystem;
  const std::u16string file = tdb::TdbUtf8ToUtf16(argv[1]);
  tdb::TdwFileSystemTdbStream stream(fileSystem);
  stream.SetLockRetries(0);
  int32_t handle = -1;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "exclusive") {
      int on = 0;
      in >> on;
      fileSystem.SetPhysicallyExclusive(on != 0);
      std::cout << "ok\n";
    } else if (command == "open") {
      uint32_t mode = 0;
      in >> std::hex >> mode;
      handle = fileSystem.OpenFile(file, mode);
      std::cout << (handle >= 0 ? 1 : 0) << ' ' << fileSystem.GetLastError() << '\n';
    } else if (command == "lock" || command == "unlock") {
      int64_t start = 0, end = 0;
      in >> start >> end;
      if (command == "lock") std::cout << fileSystem.LockFile(handle, start, end, true) << '\n';
      else std::cout << (fileSystem.UnlockFile(handle, start, end, true) ? "ok" : "failed") << '\n';
    } else if (command == "streamlock") {
      if (stream.GetHandle() < 0) stream.Reset(file, tdb::fmOpenReadWrite | tdb::fmShareDenyNone);
      std::cout << stream.Lock() << '\n';
    } else if (command == "streamunlock") {
      stream.Unlock();
      std::cout << stream.GetLockCount() << '\n';
    } else if (command == "close") {
      fileSystem.CloseFile(handle);
      handle = -1;
      std::cout << "ok\n";
    } else {
      std::cout << "unknown\n";
    }
    std::cout.flush();
  }
  return 0;
}
