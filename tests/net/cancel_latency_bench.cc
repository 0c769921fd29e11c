// How long a blocked request takes to give up after a cancel or a close:
// the time from CancelContext::Cancel() (or the response's closer) to the
// return of the blocked call. Each iteration's manual time is that delay.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "net/http_client.h"
#include "tests/support/loopback_http.h"

namespace velmorin {
namespace {

using Clock = std::chrono::steady_clock;

// Triggers `action` on another thread once the caller has had time to
// block; answers the delay from the trigger to the end of `blocked_call`.
// The largest delay of a run goes into the counter "max_ms".
template <typename Action, typename Call>
double MeasureSeconds(benchmark::State& state, Action action, Call blocked_call) {
  Clock::time_point fired;
  std::thread trigger([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fired = Clock::now();
    action();
  });
  blocked_call();
  Clock::time_point returned = Clock::now();
  trigger.join();
  double seconds = std::chrono::duration<double>(returned - fired).count();
  double& max_ms = state.counters["max_ms"].value;
  max_ms = std::max(max_ms, seconds * 1000);
  return seconds;
}

void BM_CancelWhileWaitingForTheAnswer(benchmark::State& state) {
  SilentListener silent;
  for (auto _ : state) {
    CancelContextPtr ctx = CancelContext::Root();
    HttpRequest request;
    request.url = silent.http_url("/upload");
    request.cancel = ctx;
    state.SetIterationTime(MeasureSeconds(
        state, [&] { ctx->Cancel(); }, [&] { (void)HttpClient().Send(request); }));
    silent.TakeConnection();
  }
}
BENCHMARK(BM_CancelWhileWaitingForTheAnswer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);

void BM_CancelBlockedConnect(benchmark::State& state) {
  SaturatedListener saturated;
  if (!saturated.saturated()) {
    state.SkipWithError("a connect does not hang on this machine");
    return;
  }
  for (auto _ : state) {
    CancelContextPtr ctx = CancelContext::Root();
    HttpRequest request;
    request.url = saturated.http_url("/upload");
    request.cancel = ctx;
    state.SetIterationTime(MeasureSeconds(
        state, [&] { ctx->Cancel(); }, [&] { (void)HttpClient().Send(request); }));
  }
}
BENCHMARK(BM_CancelBlockedConnect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// A body whose first bytes arrive and whose rest never does.
class StallingServer {
 public:
  StallingServer() {
    server_.http().Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      int round = round_;
      res.set_content_provider(1000, "application/octet-stream",
                               [this, round](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write("0123456789", 10);
                                 while (released_ < round) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                 }
                                 return false;
                               });
    });
    server_.Start();
  }
  ~StallingServer() { released_ = 1 << 30; }
  std::string url() const { return server_.url("/stall"); }
  void NextRound() { released_ = round_++; }

 private:
  LoopbackHttpServer server_;
  std::atomic<int> round_{1};
  std::atomic<int> released_{0};
};

void BlockedBodyRead(benchmark::State& state, bool close) {
  StallingServer server;
  for (auto _ : state) {
    CancelContextPtr ctx = CancelContext::Root();
    HttpRequest request;
    request.url = server.url();
    request.cancel = ctx;
    auto response = HttpClient().Send(request);
    if (!response.ok()) {
      state.SkipWithError(response.status().ToString().c_str());
      return;
    }
    uint8_t buf[100];
    (void)(*response)->body().Read(buf);
    std::function<void()> trigger = close ? (*response)->Closer() : ctx->CancelFunc();
    state.SetIterationTime(
        MeasureSeconds(state, trigger, [&] { (void)(*response)->body().Read(buf); }));
    server.NextRound();
  }
}
void BM_CancelBlockedBodyRead(benchmark::State& state) { BlockedBodyRead(state, false); }
void BM_CloseBlockedBodyRead(benchmark::State& state) { BlockedBodyRead(state, true); }
BENCHMARK(BM_CancelBlockedBodyRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_CloseBlockedBodyRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace velmorin

BENCHMARK_MAIN();
