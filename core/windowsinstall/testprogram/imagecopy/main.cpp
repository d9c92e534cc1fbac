// A stand-in program for the image tests: copies the executable it was started from (as the
// kernel runs it, not as its path names it now) to "started.image" in its working folder.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main() {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  if (!self) return 5;
  const std::string bytes((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  {
    std::ofstream out("started.image.tmp", std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return 6;
  }
  return std::rename("started.image.tmp", "started.image") == 0 ? 0 : 7;
}
