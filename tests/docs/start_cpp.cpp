// The C++ start example of docs/integration.md as the body of an updater's
// function: started with the download's digest, it starts Quastor and ends
// the process (0), or returns 3 with the start's error.
#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <string>

namespace {

std::wstring expected_sha256;  // the example's placeholder, given as the argument
DWORD g_dwStartError = 0;

void ReportUpdateNotStarted(DWORD dwError) { g_dwStartError = dwError; }

void StartUpdate() {
#include "start-cpp.cpp"
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  expected_sha256 = argv[1];
  StartUpdate();
  fprintf(stderr, "the start failed with %lu\n", g_dwStartError);
  return 3;
}
