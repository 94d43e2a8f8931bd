// The program's start on POSIX: argv from native bytes to wide text, then the
// wide entry point, as the Windows C runtime does it. SIGPIPE is ignored, as
// Windows has no such signal: a message written to a standard error whose
// reader has gone fails quietly, and the exit code stays the run's own.
#include "platform/posix/posix_internal.h"

#include <cstring>
#include <vector>

extern "C" int wmain(int argc, wchar_t** argv);

int main(int argc, char** argv) {
  quastor::posix::IgnoreSignalInThisProcess(SIGPIPE);
  std::vector<std::wstring> arrArguments;
  arrArguments.reserve(argc > 0 ? argc : 0);
  for (int i = 0; i < argc; ++i) arrArguments.push_back(quastor::posix::WideFromNative(argv[i], strlen(argv[i])));
  std::vector<wchar_t*> arrPointers;
  arrPointers.reserve(arrArguments.size() + 1);
  for (auto& str : arrArguments) arrPointers.push_back(&str[0]);
  arrPointers.push_back(nullptr);
  return wmain(argc, arrPointers.data());
}
