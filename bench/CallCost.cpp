// Costs of the calls that sit on every path of the module: a trace-log call
// with the log off and an event delivery with no callable set, each beside
// an empty function call (and the event beside an empty call with the same
// arguments).
#include <benchmark/benchmark.h>

#include "bench/EmptyCall.h"
#include "callback/PyCallback.h"
#include "diagnostics/DbgLog.h"

namespace {

void BM_EmptyCall(benchmark::State &state) {
  for (auto _ : state) EmptyCall();
}
BENCHMARK(BM_EmptyCall);

void BM_DbgLogA_Off(benchmark::State &state) {
  diagnostics::g_bDumpMsg.store(false);
  int n = 0;
  for (auto _ : state) {
    DbgLogA("PyCloudMgrWrapper::CheckCancel() thread (%d)\n", n);
    ++n;
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_DbgLogA_Off);

void BM_DbgLogW_Off(benchmark::State &state) {
  diagnostics::g_bDumpMsg.store(false);
  const wchar_t *path = L"/c/p/a.preset";
  for (auto _ : state) {
    DbgLogW(L" File Cloud (%s) => Local : (%s)", path, path);
  }
  benchmark::DoNotOptimize(path);
}
BENCHMARK(BM_DbgLogW_Off);

// The same arguments as the event below, to a variadic function that does
// nothing: what the call itself costs.
void BM_EmptyVariadicCall(benchmark::State &state) {
  long long sent = 0;
  for (auto _ : state) {
    EmptyVariadicCall("sLLiiu", "BGUD_Progress", sent, 1000LL, 1, 2,
                      L"/c/p/a.preset");
    ++sent;
  }
  benchmark::DoNotOptimize(sent);
}
BENCHMARK(BM_EmptyVariadicCall);

// A PyCallback without a callable never touches the interpreter.
void BM_InvokePyCallback_NoCallable(benchmark::State &state) {
  PyCallback channel;
  long long sent = 0;
  for (auto _ : state) {
    channel.InvokePyCallback("sLLiiu", "BGUD_Progress", sent, 1000LL, 1, 2,
                             L"/c/p/a.preset");
    ++sent;
  }
  benchmark::DoNotOptimize(sent);
}
BENCHMARK(BM_InvokePyCallback_NoCallable);

}  // namespace

BENCHMARK_MAIN();
