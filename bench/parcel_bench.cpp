// Marshalling cost of MsgPayload, next to a plain memcpy of the same number of bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <binder/Parcel.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/MsgPayload.h>

using ::android::Parcel;
using ::android::String16;
using ::vendor::zavex::hardware::zvchipsrvtovra::MsgPayload;

namespace {

// A payload whose arrays hold `n` elements each.
MsgPayload payloadOf(int n) {
    MsgPayload p;
    p.intValue1 = 1;
    p.intValue2 = 2;
    for (int i = 0; i < n; ++i) {
        p.intArray.push_back(i);
        p.stringArray.push_back(String16("element"));
        p.byteArray.push_back(static_cast<uint8_t>(i));
    }
    p.stringValue = String16("a message for the chip");
    return p;
}

void BM_WriteMsgPayload(benchmark::State& state) {
    const MsgPayload payload = payloadOf(static_cast<int>(state.range(0)));
    Parcel parcel;
    for (auto _ : state) {
        parcel.setDataSize(0);
        benchmark::DoNotOptimize(parcel.writeParcelable(payload));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * parcel.dataSize()));
}

void BM_ReadMsgPayload(benchmark::State& state) {
    Parcel parcel;
    (void)parcel.writeParcelable(payloadOf(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        parcel.setDataPosition(0);
        MsgPayload read;
        benchmark::DoNotOptimize(parcel.readParcelable(&read));
        benchmark::DoNotOptimize(read.intArray.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * parcel.dataSize()));
}

// The floor: copying the encoded bytes with no framing or checks at all.
void BM_MemcpyBaseline(benchmark::State& state) {
    Parcel parcel;
    (void)parcel.writeParcelable(payloadOf(static_cast<int>(state.range(0))));
    std::vector<uint8_t> out(parcel.dataSize());
    for (auto _ : state) {
        std::memcpy(out.data(), parcel.data(), parcel.dataSize());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * parcel.dataSize()));
}

}  // namespace

BENCHMARK(BM_WriteMsgPayload)->Arg(0)->Arg(16)->Arg(1024);
BENCHMARK(BM_ReadMsgPayload)->Arg(0)->Arg(16)->Arg(1024);
BENCHMARK(BM_MemcpyBaseline)->Arg(0)->Arg(16)->Arg(1024);

BENCHMARK_MAIN();
