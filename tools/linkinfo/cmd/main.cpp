// linkinfo: prints what share links turn into, secrets redacted.
//
//   linkinfo < links.txt        one link a line (preferred: links hold credentials, and
//   linkinfo 'vless://...'      arguments are visible to other users of the machine)
#include <iostream>
#include <string>

#include "base/broken_pipe.h"
#include "tools/linkinfo/linkinfo.h"

namespace {

int describe(const std::string& link) {
  auto report = quilo::linkinfo::Describe(link);
  if (!report) {
    std::cout << "link refused: " << report.error().Text() << "\n";
    return 1;
  }
  std::cout << *report;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  quilo::base::IgnoreBrokenPipe();
  if (argc > 2 ||
      (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help"))) {
    std::cerr << "usage: linkinfo [LINK]   (without LINK: one link a line on standard input)\n";
    return 2;
  }
  if (argc == 2) return describe(argv[1]);
  int status = 0;
  bool first = true;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (!first) std::cout << "\n";
    first = false;
    status |= describe(line);
  }
  if (first) {
    std::cerr << "linkinfo: no link given\n"
                 "usage: linkinfo [LINK]   (without LINK: one link a line on standard input)\n";
    return 2;
  }
  return status;
}
