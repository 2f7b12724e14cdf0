// crashcut_probe: the system calls whose fate under libcrashcut the power-cut
// tests know, in a fixed order (the watched calls counted in the comments).
//   crashcut_probe DIR [dirsync|rename]
// DIR holds "old" (made before, durable). The probe makes "new" and syncs its
// bytes; writes "old" and syncs it, writes it again without a sync; then, with
// dirsync, syncs DIR; with rename, renames "old" to "renamed"; and makes a last
// write, which the tests cut at.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string Dir = argv[1], Mode = argc > 2 ? argv[2] : "";
  const int New = open((Dir + "/new").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);  // 1
  if (New < 0 || pwrite(New, "first", 5, 0) != 5 || fdatasync(New) != 0) return 3;  // 2, 3
  const int Old = open((Dir + "/old").c_str(), O_RDWR);
  if (Old < 0 || pwrite(Old, "synced", 6, 0) != 6 || fdatasync(Old) != 0) return 4;  // 4, 5
  if (pwrite(Old, "lost!!", 6, 0) != 6) return 5;                                    // 6
  if (Mode == "dirsync") {
    const int D = open(Dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (D < 0 || fsync(D) != 0) return 6;  // 7
  } else if (Mode == "rename") {
    if (rename((Dir + "/old").c_str(), (Dir + "/renamed").c_str()) != 0) return 7;  // 7
  } else if (pwrite(New, "!", 1, 5) != 1) {  // 7
    return 8;
  }
  if (pwrite(New, "end", 3, 6) != 3) return 9;  // 8
  return 0;
}
