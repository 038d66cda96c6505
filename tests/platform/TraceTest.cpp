// Trace sections as a TraceRecorder sees them.
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <binder/Trace.h>

#include "AllocationProbe.h"

namespace {

using android::binder::atrace_begin;
using android::binder::atrace_end;
using android::binder::TraceRecorder;

TEST(TraceRecorder, SeesBeginsAndEndsInOrderWithTagNameAndThread) {
    atrace_begin(ATRACE_TAG_AIDL, "before the recorder");
    atrace_end(ATRACE_TAG_AIDL);

    TraceRecorder recorder;
    atrace_begin(ATRACE_TAG_AIDL, "outer");
    atrace_begin(ATRACE_TAG_AIDL, "inner");
    atrace_end(ATRACE_TAG_AIDL);
    std::thread::id other;
    std::thread([&other] {
        other = std::this_thread::get_id();
        atrace_begin(1, "other thread");
        atrace_end(1);
    }).join();
    atrace_end(ATRACE_TAG_AIDL);

    const std::thread::id self = std::this_thread::get_id();
    struct Expected {
        bool begin;
        uint64_t tag;
        const char* name;
        std::thread::id thread;
    };
    const Expected expected[] = {
            {true, ATRACE_TAG_AIDL, "outer", self},
            {true, ATRACE_TAG_AIDL, "inner", self},
            {false, ATRACE_TAG_AIDL, "", self},
            {true, 1, "other thread", other},
            {false, 1, "", other},
            {false, ATRACE_TAG_AIDL, "", self},
    };
    const std::vector<TraceRecorder::Event> events = recorder.events();
    ASSERT_EQ(events.size(), std::size(expected));
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(events[i].begin, expected[i].begin);
        EXPECT_EQ(events[i].tag, expected[i].tag);
        EXPECT_EQ(events[i].name, expected[i].name);
        EXPECT_EQ(events[i].thread, expected[i].thread);
    }
    EXPECT_EQ(recorder.eventsOn(other).size(), 2u);
    EXPECT_EQ(recorder.eventsOn(self).size(), 4u);
    EXPECT_EQ(ATRACE_TAG_AIDL, 0x1000000u);
}

TEST(TraceRecorder, IsNoLongerCalledOnceDestroyed) {
    {
        TraceRecorder first;
        atrace_begin(ATRACE_TAG_AIDL, "seen");
        atrace_end(ATRACE_TAG_AIDL);
        EXPECT_EQ(first.events().size(), 2u);
    }
    // With no recorder installed these must not reach the destroyed one.
    atrace_begin(ATRACE_TAG_AIDL, "unseen");
    atrace_end(ATRACE_TAG_AIDL);
    const TraceRecorder second;
    EXPECT_TRUE(second.events().empty());
}

TEST(TraceSections, AllocateNothingWhileNoSinkIsInstalled) {
    if (!platformtest::allocationProbeWorks()) GTEST_SKIP() << "allocations cannot be seen here";
    if (std::getenv("BINDER_TRACE_FILE")) GTEST_SKIP() << "the trace file sink is on";
    const auto sections = [] {
        for (int i = 0; i < 100; ++i) {
            atrace_begin(ATRACE_TAG_AIDL, "AIDL::cpp::IZvChipSrvTovra::test::cppClient");
            atrace_end(ATRACE_TAG_AIDL);
        }
    };
    EXPECT_EQ(platformtest::largestAllocationDuring(sections), 0u);
    // The probe does see what a sink costs.
    const TraceRecorder recorder;
    EXPECT_GT(platformtest::largestAllocationDuring(sections), 0u);
}

}  // namespace
