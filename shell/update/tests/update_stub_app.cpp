// Stands in for the released program in the end-to-end update test: when started it records
// which executable it is, so the test can tell the relaunched version apart.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  const char* marker = std::getenv("VORLEN_STUB_MARKER");
  if (!marker) return 2;
  char self[PATH_MAX] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) < 0) return 3;
  // Written under a temporary name and renamed, so the test never reads half a line.
  std::string tmp = std::string(marker) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return 4;
  std::fprintf(f, "%s\n", self);
  std::fclose(f);
  return std::rename(tmp.c_str(), marker) == 0 ? 0 : 5;
}
