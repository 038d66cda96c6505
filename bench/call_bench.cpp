// The cost of one call through a proxy and the loopback binder (two parcels, a copy each way,
// the stub's checks and dispatch), next to calling the implementation directly.
#include <benchmark/benchmark.h>

#include <binder/LoopbackBinder.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/BnZvChipSrvTovra.h>

using ::android::sp;
using ::android::binder::Status;
using namespace ::vendor::zavex::hardware::zvchipsrvtovra;

namespace {

class Chip : public BnZvChipSrvTovra {
  public:
    Status getTovraTestResult(int32_t* r) override { return *r = 1, Status::ok(); }
    Status tovraTest(int32_t* r) override { return *r = ++mCalls, Status::ok(); }
    Status tovraTestAsyn(std::string* r) override { return *r = "started", Status::ok(); }
    Status sendBTStatus(bool, int32_t* r) override { return *r = 0, Status::ok(); }
    Status stopTovraTest(int32_t* r) override { return *r = 0, Status::ok(); }
    Status test(int32_t* r) override { return *r = 42, Status::ok(); }
    Status setCommReq(const MsgPayload& p, int32_t* r) override {
        return *r = static_cast<int32_t>(p.byteArray.size()), Status::ok();
    }
    Status getCommReq(int32_t, MsgPayload* p) override { return *p = MsgPayload(), Status::ok(); }
    Status tovraMsgExchange(const MsgPayload& in, MsgPayload* out) override {
        return *out = in, Status::ok();
    }

  private:
    int32_t mCalls = 0;
};

void BM_DirectCall(benchmark::State& state) {
    sp<IZvChipSrvTovra> chip = sp<Chip>::make();
    int32_t sum = 0;
    for (auto _ : state) {
        int32_t result = 0;
        benchmark::DoNotOptimize(chip->tovraTest(&result));
        sum += result;
    }
    benchmark::DoNotOptimize(sum);
}

void BM_LoopbackCall(benchmark::State& state) {
    sp<IZvChipSrvTovra> chip =
            IZvChipSrvTovra::asInterface(::android::makeLoopbackBinder(sp<Chip>::make()));
    int32_t sum = 0;
    for (auto _ : state) {
        int32_t result = 0;
        benchmark::DoNotOptimize(chip->tovraTest(&result));
        sum += result;
    }
    if (sum == 0) state.SkipWithError("the calls returned nothing");
}

void BM_LoopbackMsgExchange(benchmark::State& state) {
    sp<IZvChipSrvTovra> chip =
            IZvChipSrvTovra::asInterface(::android::makeLoopbackBinder(sp<Chip>::make()));
    MsgPayload request;
    request.intArray.assign(static_cast<size_t>(state.range(0)), 7);
    request.byteArray.assign(static_cast<size_t>(state.range(0)), 9);
    for (auto _ : state) {
        MsgPayload response;
        benchmark::DoNotOptimize(chip->tovraMsgExchange(request, &response));
        if (response.intArray.size() != request.intArray.size()) {
            state.SkipWithError("the payload did not come back");
        }
    }
}

}  // namespace

BENCHMARK(BM_DirectCall);
BENCHMARK(BM_LoopbackCall);
BENCHMARK(BM_LoopbackMsgExchange)->Arg(0)->Arg(64)->Arg(4096);

BENCHMARK_MAIN();
