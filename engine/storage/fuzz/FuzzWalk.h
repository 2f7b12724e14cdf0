// Shared by the container fuzz targets: walks a container's directory tree (bounded
// in depth and entries) and reads every member, ignoring what fails.
#pragma once

#include <string>
#include <vector>

#include "dwCompoundFile.h"

namespace tdb {

inline void WalkContainer(TdwCompoundFileIntf& Cf, const std::u16string& Dir, int Depth) {
  if (Depth > 4) return;
  std::vector<std::u16string> Subdirs;
  TdwFindFileRec Rec;
  int Entries = 0;
  for (bool Ok = Cf.FindFirstFile(Dir + u"*", faAnyFile, Rec); Ok && ++Entries < 64; Ok = Cf.FindNextFile(Rec)) {
    if (Rec.Attr & faDirectory) {
      Subdirs.push_back(Dir + Rec.Name + u"\\");
      continue;
    }
    const int32_t H = Cf.OpenFile(Dir + Rec.Name, fmOpenRead);
    if (H < 0) continue;
    std::vector<uint8_t> Buffer(20000);
    for (int64_t Pos = 0; Pos < Cf.GetFileSize(H) && Pos < 200000; Pos += int64_t(Buffer.size()))
      if (Cf.FileRead(H, Pos, Buffer.data(), int32_t(Buffer.size())) <= 0) break;
    Cf.CloseFile(H);
  }
  Cf.FindFileClose(Rec);
  for (const auto& Sub : Subdirs) WalkContainer(Cf, Sub, Depth + 1);
}

}  // namespace tdb
