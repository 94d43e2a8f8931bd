// Local time and waiting.
#include "platform/posix/posix_internal.h"

using namespace quastor::posix;

void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  struct timespec ts;
  sys::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tmLocal;
  time_t t = ts.tv_sec;
  localtime_r(&t, &tmLocal);  // the system's time zone, daylight saving applied
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1.
  lpSystemTime->wYear = static_cast<WORD>(tmLocal.tm_year + 1900);
  lpSystemTime->wMonth = static_cast<WORD>(tmLocal.tm_mon + 1);
  lpSystemTime->wDayOfWeek = static_cast<WORD>(tmLocal.tm_wday);
  lpSystemTime->wDay = static_cast<WORD>(tmLocal.tm_mday);
  lpSystemTime->wHour = static_cast<WORD>(tmLocal.tm_hour);
  lpSystemTime->wMinute = static_cast<WORD>(tmLocal.tm_min);
  lpSystemTime->wSecond = static_cast<WORD>(tmLocal.tm_sec > 59 ? 59 : tmLocal.tm_sec);  // a leap second reads as :59
  lpSystemTime->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
}

void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == INFINITE) {
    // pause returns after a handled signal, so only the loop makes the wait endless.
    for (;;) sys::pause();
  }
  struct timespec ts;
  ts.tv_sec = dwMilliseconds / 1000;
  // The remainder keeps tv_nsec below the 1000000000 that nanosleep rejects: 1500 ms gives 1 s and
  // 500000000 ns.
  ts.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
  // An interrupted nanosleep writes the unslept time back into ts, so the retry waits only for the
  // rest.
  while (sys::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Setting the wall clock does not make this jump, so differences measure elapsed time.
ULONGLONG GetTickCount64() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000 + static_cast<ULONGLONG>(ts.tv_nsec / 1000000);
}
