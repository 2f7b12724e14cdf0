// Entry point of the `tdb` tool: hands the command line to the framework.
#include <iostream>
#include <string>
#include <vector>

#include "TdbTool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = tdbtool::RunTool(args, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
