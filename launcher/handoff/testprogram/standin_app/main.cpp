// A stand-in for the desktop app in the launch tests, installed as a release's "QuiloApp.exe".
// It checks that it was started as the launcher starts the app (exactly "--launcher-lease" and
// a lease, in its own folder), appends the lease to the file $QUILO_STANDIN_LOG when that is
// set, and then does what the lease says:
//
//   exit-N        exits with code N
//   hold:<fifo>   reads the FIFO until its writer closes it, then exits with 0
//
// A wrong command line exits with 90, a wrong working folder with 91.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--launcher-lease") return 90;
  const std::string lease = argv[2];
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || std::filesystem::current_path(ec) != exe.parent_path()) return 91;
  if (const char* log = std::getenv("QUILO_STANDIN_LOG")) {
    std::ofstream(log, std::ios::app) << lease << "\n";
  }
  if (lease.starts_with("exit-")) return std::atoi(lease.c_str() + 5);
  if (lease.starts_with("hold:")) {
    std::ifstream fifo(lease.substr(5));
    if (!fifo) return 92;
    std::string rest((std::istreambuf_iterator<char>(fifo)), std::istreambuf_iterator<char>());
    return 0;
  }
  return 93;
}
