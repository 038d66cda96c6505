// One call through a proxy and the loopback binder (request and reply parcels, a copy of the
// bytes each way, the stub's token check and dispatch), beside the floor: the same method called
// directly on the implementation. `allocs_per_op` counts every heap allocation of a call, on
// both sides, since the loopback runs the service on the caller's thread, and `faults_per_op`
// the page faults of a call.
#include <benchmark/benchmark.h>

#include <string>

#include <binder/LoopbackBinder.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/BnZvChipSrvTovra.h>

#include "BenchSupport.h"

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

sp<IZvChipSrvTovra> direct() {
    return sp<Chip>::make();
}

sp<IZvChipSrvTovra> throughLoopback() {
    return IZvChipSrvTovra::asInterface(::android::makeLoopbackBinder(sp<Chip>::make()));
}

void tovraTest(benchmark::State& state, const sp<IZvChipSrvTovra>& chip) {
    int32_t last = 0;
    benchsupport::AllocationCount allocs;
    for (auto _ : state) {
        int32_t result = 0;
        if (!chip->tovraTest(&result).isOk() || result != last + 1) {
            state.SkipWithError("the call failed");
        }
        last = result;
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    allocs.report(state);
}

// `ints` int32 and `bytes` bytes each way, into a fresh response as a caller writes it.
void msgExchange(benchmark::State& state, const sp<IZvChipSrvTovra>& chip, size_t ints,
                 size_t bytes) {
    MsgPayload request;
    request.intArray.assign(ints, 7);
    request.byteArray.assign(bytes, 9);
    benchsupport::AllocationCount allocs;
    benchsupport::PageFaultCount faults;
    for (auto _ : state) {
        MsgPayload response;
        if (!chip->tovraMsgExchange(request, &response).isOk() ||
            response.intArray.size() != ints || response.byteArray.size() != bytes) {
            state.SkipWithError("the payload did not come back");
        }
        benchmark::DoNotOptimize(response.byteArray.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    faults.report(state);
    allocs.report(state);
}

void registerAll() {
    benchmark::RegisterBenchmark("tovraTest.loopback.library", [](benchmark::State& s) {
        tovraTest(s, throughLoopback());
    })->UseRealTime();
    benchmark::RegisterBenchmark("tovraTest.loopback.floor", [](benchmark::State& s) {
        tovraTest(s, direct());
    })->UseRealTime();
    struct Sizes {
        std::string name;
        size_t ints;
        size_t bytes;
    };
    // The large one is a proxy's parcels made per call, past the heap's mapping threshold.
    for (const Sizes& c : {Sizes{"ints-bytes0", 0, 0}, Sizes{"ints-bytes64", 64, 64},
                           Sizes{"bytes900KiB", 0, 900 * 1024}}) {
        const std::string name = "tovraMsgExchange.loopback." + c.name;
        benchmark::RegisterBenchmark((name + ".library").c_str(), [c](benchmark::State& s) {
            msgExchange(s, throughLoopback(), c.ints, c.bytes);
        })->UseRealTime();
        benchmark::RegisterBenchmark((name + ".floor").c_str(), [c](benchmark::State& s) {
            msgExchange(s, direct(), c.ints, c.bytes);
        })->UseRealTime();
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    return benchsupport::runInterleaved(argc, argv);
}
