// The cost of one log line: the formatter alone, and Logger::Write switched
// off, writing without a flush, and writing with the flush after every line
// that the program uses. The log file is made in the current directory.
#include "logging/logger.h"
#include "platform/wide_text.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

using quastor::Logger;
using quastor::LogLevel;

const wchar_t kCopyLine[] = L"파일 복사 : \"%s\" => \"%s\"";  // the longest line of a run
const wchar_t kPathNew[] = L"/srv/app/update/staging/bin/application-updated.dll";
const wchar_t kPathOld[] = L"/srv/app/bin/application.dll";
const wchar_t kLogName[] = L"quastor_microbench.log";

void FormatIntoBuffer(benchmark::State& state) {
  wchar_t tszBuffer[1024];
  for (auto _ : state) {
    int cch = quastor::FormatInto(tszBuffer, 1024, kCopyLine, kPathNew, kPathOld);
    benchmark::DoNotOptimize(cch);
    benchmark::DoNotOptimize(tszBuffer);
  }
}
BENCHMARK(FormatIntoBuffer);

void FormatIntoNumber(benchmark::State& state) {
  wchar_t tszBuffer[128];
  int nCode = 32;
  for (auto _ : state) {
    benchmark::DoNotOptimize(nCode);
    int cch = quastor::FormatInto(tszBuffer, 128, L"Invalid updated file path (5). Error Code : %d", nCode);
    benchmark::DoNotOptimize(cch);
    benchmark::DoNotOptimize(tszBuffer);
  }
}
BENCHMARK(FormatIntoNumber);

void FormatWideString(benchmark::State& state) {
  for (auto _ : state) {
    std::wstring str = quastor::FormatWide(kCopyLine, kPathNew, kPathOld);
    benchmark::DoNotOptimize(str.data());
  }
}
BENCHMARK(FormatWideString);

// Opens the logger as the program does, with the given flush setting.
void OpenLikeTheProgram(Logger& logger, bool bEnable, bool bFlush) {
  logger.Open(kLogName, bEnable, true);
  logger.SetLineBreak(true);
  logger.SetFlushAfterWrite(bFlush);
  logger.SetTimePrefix(true);
  logger.SetLevelPrefix(true);
  logger.SetLevelMask(LogLevel::All);
}

void LoggerWriteOff(benchmark::State& state) {
  Logger logger;
  OpenLikeTheProgram(logger, false, true);
  for (auto _ : state) benchmark::DoNotOptimize(logger.Write(LogLevel::Trace, kCopyLine, kPathNew, kPathOld));
}
BENCHMARK(LoggerWriteOff);

void LoggerWriteNoFlush(benchmark::State& state) {
  Logger logger;
  OpenLikeTheProgram(logger, true, false);
  for (auto _ : state) benchmark::DoNotOptimize(logger.Write(LogLevel::Trace, kCopyLine, kPathNew, kPathOld));
  logger.Close();
  std::remove("quastor_microbench.log");
}
BENCHMARK(LoggerWriteNoFlush);

// What -enablelog costs per line: the program forces every line to disk.
void LoggerWriteFlushEachLine(benchmark::State& state) {
  Logger logger;
  OpenLikeTheProgram(logger, true, true);
  for (auto _ : state) benchmark::DoNotOptimize(logger.Write(LogLevel::Trace, kCopyLine, kPathNew, kPathOld));
  logger.Close();
  std::remove("quastor_microbench.log");
}
BENCHMARK(LoggerWriteFlushEachLine)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
