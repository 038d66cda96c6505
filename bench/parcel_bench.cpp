// Marshalling cost of MsgPayload and of a small call's parcels, each case beside its floor: a
// memcpy of the same encoded bytes. Written and read back: an empty payload, 64-element arrays,
// a 64 KiB and a 1 MiB byteArray, and 1,000 strings; and the parcels of a large call, made per
// call, with their page faults.
//
// Copy strategy and alignment: the floor copies between two heap blocks from operator new
// (16-byte aligned, distinct blocks), which is how the library's own copies are placed: a
// parcel's heap storage and a vector's storage are both such blocks. The C library's memcpy on
// x86-64 (glibc's memmove-vec-unaligned-erms) picks its strategy from the size and from the
// distance between the buffers: vector loads and stores up to its `rep movsb` threshold (a few
// KiB), `rep movsb` from there, so for the whole 4 KiB - 256 KiB range, unless source and
// destination lie within a few dozen bytes of each other modulo 4 KiB (then vector loops), and
// non-temporal stores only above the non-temporal threshold (about three quarters of the
// last-level cache, well past 1 MiB here). Library and floor copy the same sizes between blocks
// allocated the same way, so both get the same routine.
//
// Each iteration of a write case empties a parcel that is kept (as a transport or a service loop
// keeps its parcels) and writes the payload; each read case reads it into a new MsgPayload, so its
// allocations are the ones a stub's read makes. `allocs_per_op` counts every heap allocation.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <binder/Parcel.h>
#include <binder/Status.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/IZvChipSrvTovra.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/MsgPayload.h>

#include "BenchSupport.h"

using ::android::OK;
using ::android::Parcel;
using ::android::String16;
using ::android::binder::Status;
using ::vendor::zavex::hardware::zvchipsrvtovra::IZvChipSrvTovra;
using ::vendor::zavex::hardware::zvchipsrvtovra::MsgPayload;

namespace {

// A payload whose three arrays hold `n` elements each.
MsgPayload arraysOf(size_t n) {
    MsgPayload p;
    p.intValue1 = 1;
    p.intValue2 = 2;
    for (size_t i = 0; i < n; ++i) {
        p.intArray.push_back(static_cast<int32_t>(i));
        p.stringArray.push_back(String16("element"));
        p.byteArray.push_back(static_cast<uint8_t>(i));
    }
    p.stringValue = String16("a message for the chip");
    return p;
}

MsgPayload bytesOf(size_t n) {
    MsgPayload p;
    p.byteArray.resize(n);
    for (size_t i = 0; i < n; ++i)
        p.byteArray[i] = static_cast<uint8_t>(i * 31);
    return p;
}

MsgPayload stringsOf(size_t n) {
    MsgPayload p;
    for (size_t i = 0; i < n; ++i)
        p.stringArray.push_back(String16(("element " + std::to_string(i)).c_str()));
    return p;
}

std::vector<uint8_t> encoded(const MsgPayload& payload) {
    Parcel parcel;
    (void)parcel.writeParcelable(payload);
    return {parcel.data(), parcel.data() + parcel.dataSize()};
}

void finish(benchmark::State& state, size_t bytes, const benchsupport::AllocationCount& allocs) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    allocs.report(state);
}

// One operation of each library case, kept out of line so that an instruction profile
// (valgrind --tool=callgrind) shows its cost per call.
[[gnu::noinline]] android::status_t writeOnce(Parcel* parcel, const MsgPayload& payload) {
    parcel->setDataSize(0);
    return parcel->writeParcelable(payload);
}

[[gnu::noinline]] android::status_t readOnce(const Parcel& parcel) {
    parcel.setDataPosition(0);
    MsgPayload read;
    const android::status_t err = parcel.readParcelable(&read);
    benchmark::DoNotOptimize(read.byteArray.data());
    benchmark::DoNotOptimize(read.stringArray.data());
    return err;
}

void writeLibrary(benchmark::State& state, const MsgPayload& payload) {
    Parcel parcel;
    (void)parcel.writeParcelable(payload);  // the kept parcel has its capacity
    const size_t bytes = parcel.dataSize();
    benchsupport::AllocationCount allocs;
    for (auto _ : state) {
        if (writeOnce(&parcel, payload) != OK) state.SkipWithError("write failed");
        benchmark::DoNotOptimize(parcel.data());
        benchmark::ClobberMemory();
    }
    finish(state, bytes, allocs);
}

void readLibrary(benchmark::State& state, const MsgPayload& payload) {
    Parcel parcel;
    (void)parcel.writeParcelable(payload);
    benchsupport::AllocationCount allocs;
    for (auto _ : state) {
        if (readOnce(parcel) != OK) state.SkipWithError("read failed");
        benchmark::ClobberMemory();
    }
    finish(state, parcel.dataSize(), allocs);
}

// The floor of either direction: the encoded bytes copied from one heap block into another.
void copyFloor(benchmark::State& state, const MsgPayload& payload) {
    const std::vector<uint8_t> source = encoded(payload);
    std::vector<uint8_t> destination(source.size());
    benchsupport::AllocationCount allocs;
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), source.size());
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    finish(state, source.size(), allocs);
}

// A small call's parcels: the request (token, no arguments) written and checked as a stub does,
// the reply (OK header, int32) written and read as a proxy does. Parcels are made per call.
// Returns the bytes of request and reply, or 0 when a step failed.
[[gnu::noinline]] size_t smallCallOnce(const String16& descriptor) {
    Parcel request;
    Parcel reply;
    bool ok = request.writeInterfaceToken(descriptor) == OK;
    request.setDataPosition(0);
    ok = ok && request.enforceInterface(descriptor);
    ok = ok && Status::ok().writeToParcel(&reply) == OK && reply.writeInt32(42) == OK;
    reply.setDataPosition(0);
    Status status;
    int32_t result = 0;
    ok = ok && status.readFromParcel(reply) == OK && status.isOk() &&
         reply.readInt32(&result) == OK && result == 42;
    benchmark::DoNotOptimize(result);
    return ok ? request.dataSize() + reply.dataSize() : 0;
}

void smallCallLibrary(benchmark::State& state) {
    const String16& descriptor = IZvChipSrvTovra::descriptor;
    size_t bytes = 0;
    benchsupport::AllocationCount allocs;
    for (auto _ : state) {
        bytes = smallCallOnce(descriptor);
        if (bytes == 0) state.SkipWithError("small call marshalling failed");
    }
    finish(state, bytes, allocs);
}

void smallCallFloor(benchmark::State& state) {
    Parcel request;
    (void)request.writeInterfaceToken(IZvChipSrvTovra::descriptor);
    Parcel reply;
    (void)Status::ok().writeToParcel(&reply);
    (void)reply.writeInt32(42);
    const std::vector<uint8_t> requestBytes(request.data(), request.data() + request.dataSize());
    const std::vector<uint8_t> replyBytes(reply.data(), reply.data() + reply.dataSize());
    std::vector<uint8_t> requestCopy(requestBytes.size());
    std::vector<uint8_t> replyCopy(replyBytes.size());
    benchsupport::AllocationCount allocs;
    for (auto _ : state) {
        std::memcpy(requestCopy.data(), requestBytes.data(), requestBytes.size());
        std::memcpy(replyCopy.data(), replyBytes.data(), replyBytes.size());
        benchmark::DoNotOptimize(requestCopy.data());
        benchmark::DoNotOptimize(replyCopy.data());
        benchmark::ClobberMemory();
    }
    finish(state, requestBytes.size() + replyBytes.size(), allocs);
}

// The client side of a large exchange as a proxy makes it, with parcels new for every call: the
// request (interface token and a MsgPayload with a 900 KiB byteArray) written, the reply received
// into its own parcel (sized, then filled by one copy of its bytes, as the transport does) and
// read into the caller's fresh MsgPayload, then all of them destroyed. faults_per_op counts the
// thread's page faults per call. The floor copies the same bytes, request and reply, into
// buffers that are kept.
//
// The library case runs on a thread of its own, the only one of this program that allocates
// besides the main thread, so its heap arena holds nothing but what the case allocates: blocks
// freed there reach the top of the arena, which the C library gives back to the kernel past its
// trim threshold, as in a program whose heap has no large holes. On the main thread they would
// land in holes that this program's setup left in the heap, and be kept whatever the parcel
// does.
constexpr size_t kLargePayload = 900 * 1024;

template <typename Loop>
void onFreshThread(Loop loop) {
    std::thread thread(loop);
    thread.join();
}

[[gnu::noinline]] android::status_t largeCallOnce(const String16& descriptor,
                                                  const MsgPayload& payload,
                                                  const std::vector<uint8_t>& wireReply) {
    Parcel request;
    android::status_t err = request.writeInterfaceToken(descriptor);
    if (err == OK) err = request.writeParcelable(payload);
    benchmark::DoNotOptimize(request.data());
    Parcel reply;
    uint8_t* data = reply.resizeForReceive(wireReply.size());
    if (!data) return android::NO_MEMORY;
    std::memcpy(data, wireReply.data(), wireReply.size());
    Status status;
    MsgPayload response;
    if (err == OK) err = status.readFromParcel(reply);
    if (err == OK) err = reply.readParcelable(&response);
    benchmark::DoNotOptimize(response.byteArray.data());
    return err;
}

struct LargeCallBytes {
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply;
};

LargeCallBytes largeCallBytes(const MsgPayload& payload) {
    Parcel request;
    (void)request.writeInterfaceToken(IZvChipSrvTovra::descriptor);
    (void)request.writeParcelable(payload);
    Parcel reply;
    (void)Status::ok().writeToParcel(&reply);
    (void)reply.writeParcelable(payload);
    return {{request.data(), request.data() + request.dataSize()},
            {reply.data(), reply.data() + reply.dataSize()}};
}

void largeCallLibrary(benchmark::State& state, const MsgPayload& payload,
                      const LargeCallBytes& wire) {
    onFreshThread([&] {
        const String16& descriptor = IZvChipSrvTovra::descriptor;
        benchsupport::AllocationCount allocs;
        benchsupport::PageFaultCount faults;
        for (auto _ : state) {
            if (largeCallOnce(descriptor, payload, wire.reply) != OK) {
                state.SkipWithError("marshalling failed");
            }
            benchmark::ClobberMemory();
        }
        faults.report(state);
        finish(state, wire.request.size() + wire.reply.size(), allocs);
    });
}

void largeCallFloor(benchmark::State& state, const LargeCallBytes& wire) {
    std::vector<uint8_t> request(wire.request.size());
    std::vector<uint8_t> reply(wire.reply.size());
    benchsupport::AllocationCount allocs;
    benchsupport::PageFaultCount faults;
    for (auto _ : state) {
        std::memcpy(request.data(), wire.request.data(), request.size());
        std::memcpy(reply.data(), wire.reply.data(), reply.size());
        benchmark::DoNotOptimize(request.data());
        benchmark::DoNotOptimize(reply.data());
        benchmark::ClobberMemory();
    }
    faults.report(state);
    finish(state, request.size() + reply.size(), allocs);
}

void registerLargeCall() {
    static const MsgPayload payload = bytesOf(kLargePayload);
    static const LargeCallBytes wire = largeCallBytes(payload);
    benchmark::RegisterBenchmark("largeCall.client900KiB.library", [](benchmark::State& s) {
        largeCallLibrary(s, payload, wire);
    })->UseRealTime();
    benchmark::RegisterBenchmark("largeCall.client900KiB.floor", [](benchmark::State& s) {
        largeCallFloor(s, wire);
    })->UseRealTime();
}

struct Case {
    const char* name;
    MsgPayload payload;
};

void registerAll() {
    static const std::vector<Case> cases = {
            {"empty", MsgPayload()},
            {"arrays64", arraysOf(64)},
            {"bytes64KiB", bytesOf(64 * 1024)},
            {"bytes1MiB", bytesOf(1024 * 1024)},
            {"strings1000", stringsOf(1000)},
    };
    for (const Case& c : cases) {
        const MsgPayload* payload = &c.payload;
        const std::string prefix = std::string("MsgPayload.");
        benchmark::RegisterBenchmark((prefix + "write." + c.name + ".library").c_str(),
                                     [payload](benchmark::State& s) { writeLibrary(s, *payload); })
                ->UseRealTime();
        benchmark::RegisterBenchmark((prefix + "write." + c.name + ".floor").c_str(),
                                     [payload](benchmark::State& s) { copyFloor(s, *payload); })
                ->UseRealTime();
        benchmark::RegisterBenchmark((prefix + "read." + c.name + ".library").c_str(),
                                     [payload](benchmark::State& s) { readLibrary(s, *payload); })
                ->UseRealTime();
        benchmark::RegisterBenchmark((prefix + "read." + c.name + ".floor").c_str(),
                                     [payload](benchmark::State& s) { copyFloor(s, *payload); })
                ->UseRealTime();
    }
    benchmark::RegisterBenchmark("smallCall.marshal.library", smallCallLibrary)->UseRealTime();
    benchmark::RegisterBenchmark("smallCall.marshal.floor", smallCallFloor)->UseRealTime();
    registerLargeCall();
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    return benchsupport::runInterleaved(argc, argv);
}
