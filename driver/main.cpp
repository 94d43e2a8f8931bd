// The program's entry point.
#include "driver/replacement.h"

namespace {
void PauseWithSleep(DWORD dwMilliseconds) { Sleep(dwMilliseconds); }
}  // namespace

extern "C" int wmain(int argc, wchar_t** argv) { return quastor::RunQuastor(argc, argv, PauseWithSleep); }
