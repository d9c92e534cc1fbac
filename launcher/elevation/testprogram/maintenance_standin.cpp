// A stand-in for the maintenance program in the uninstall manager tests: it writes its arguments,
// one a line, to "manager-args" in its working folder and exits with the number in
// "manager-exit" there (0 when that file is absent).
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::ofstream out(std::filesystem::current_path() / "manager-args");
  for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
  out.close();
  std::ifstream code(std::filesystem::current_path() / "manager-exit");
  int n = 0;
  if (code >> n) return n;
  return 0;
}
