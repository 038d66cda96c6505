// Trace events as a TraceRecorder sees them: sections, their arguments, and flows.
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <binder/Trace.h>
#include <utils/Errors.h>

#include "AllocationProbe.h"
#include "TraceEvents.h"

namespace {

using android::binder::atrace_begin;
using android::binder::atrace_end;
using android::binder::TraceArg;
using android::binder::traceFlowIn;
using android::binder::traceFlowOut;
using android::binder::TraceRecorder;
using android::binder::traceSectionArgs;
using Phase = TraceRecorder::Event::Phase;
using Args = std::map<std::string, std::string>;

TEST(TraceRecorder, SeesBeginsAndEndsInOrderWithTagNameAndThread) {
    // This pair runs with no recorder yet and must be missing below, where the list begins with
    // "outer".
    atrace_begin(ATRACE_TAG_AIDL, "before the recorder");
    atrace_end(ATRACE_TAG_AIDL);

    TraceRecorder recorder;
    atrace_begin(ATRACE_TAG_AIDL, "outer");
    atrace_begin(ATRACE_TAG_AIDL, "inner");
    atrace_end(ATRACE_TAG_AIDL);
    std::thread::id other;
    // Joining at once fixes the order: this thread's two events fall between the end of "inner"
    // and the end of "outer". It also makes `other` readable afterwards without a race.
    std::thread([&other] {
        other = std::this_thread::get_id();
        atrace_begin(1, "other thread");
        atrace_end(1);
    }).join();
    atrace_end(ATRACE_TAG_AIDL);

    const std::thread::id self = std::this_thread::get_id();
    struct Expected {
        Phase phase;
        uint64_t tag;
        const char* name;
        std::thread::id thread;
    };
    // The recorder keeps one list for all threads, in call order. An end carries no name, so a
    // reader has to pair it with its begin by nesting within the same thread.
    const Expected expected[] = {
            {Phase::kBegin, ATRACE_TAG_AIDL, "outer", self},
            {Phase::kBegin, ATRACE_TAG_AIDL, "inner", self},
            {Phase::kEnd, ATRACE_TAG_AIDL, "", self},
            {Phase::kBegin, 1, "other thread", other},
            {Phase::kEnd, 1, "", other},
            {Phase::kEnd, ATRACE_TAG_AIDL, "", self},
    };
    const std::vector<TraceRecorder::Event> events = recorder.events();
    // The sizes must match before the loop, which indexes both lists by the same i.
    ASSERT_EQ(events.size(), std::size(expected));
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(events[i].phase, expected[i].phase);
        EXPECT_EQ(events[i].tag, expected[i].tag);
        EXPECT_EQ(events[i].name, expected[i].name);
        EXPECT_EQ(events[i].thread, expected[i].thread);
        EXPECT_TRUE(events[i].args.empty());
    }
    EXPECT_EQ(recorder.eventsOn(other).size(), 2u);
    EXPECT_EQ(recorder.eventsOn(self).size(), 4u);
    EXPECT_EQ(ATRACE_TAG_AIDL, 0x1000000u);
}

TEST(TraceRecorder, IsNoLongerCalledOnceDestroyed) {
    {
        // The inner scope ends the recorder's life before the next events are sent.
        TraceRecorder first;
        atrace_begin(ATRACE_TAG_AIDL, "seen");
        atrace_end(ATRACE_TAG_AIDL);
        EXPECT_EQ(first.events().size(), 2u);
    }
    // With no recorder installed these must not reach the destroyed one.
    atrace_begin(ATRACE_TAG_AIDL, "unseen");
    atrace_end(ATRACE_TAG_AIDL);
    // A later recorder starts empty: events sent while none was installed are dropped, not held
    // back for the next one.
    const TraceRecorder second;
    EXPECT_TRUE(second.events().empty());
}

// The arguments of each end, in order.
std::vector<Args> argsOfEnds(const std::vector<TraceRecorder::Event>& events) {
    std::vector<Args> ends;
    for (const TraceRecorder::Event& event : events) {
        // Arguments are delivered with a section's end, not its begin, so the result has one entry
        // for each end, including an empty one for a section given none.
        if (event.phase == Phase::kEnd) ends.push_back(event.args);
    }
    return ends;
}

TEST(TraceSectionArgs, GoToTheInnermostOpenSectionOfTheCallingThread) {
    TraceRecorder recorder;
    // These arguments are dropped, not saved for the section opened next: "lost" is absent from
    // the expected arguments of "outer".
    traceSectionArgs({{"lost", 1}});  // no section is open
    atrace_begin(ATRACE_TAG_AIDL, "outer");
    traceSectionArgs({{"code", 9u}, TraceArg::status("status", android::OK)});
    atrace_begin(ATRACE_TAG_AIDL, "inner");
    traceSectionArgs({{"offset", -1}, {"big", UINT64_MAX}, {"method", "tovraTest"}});
    // Open sections are tracked by thread. Although "inner" is open on the main thread,
    // "elsewhere" has nowhere to go, and "mine" goes to the section this thread opens itself.
    std::thread([] {
        traceSectionArgs({{"elsewhere", 1}});  // this thread has no section open
        atrace_begin(1, "other thread");
        traceSectionArgs({{"mine", 2}});
        atrace_end(1);
    }).join();
    // Named again: the later value replaces the earlier one.
    traceSectionArgs({{"method", std::string_view("tovraMsgExchange")}});
    atrace_end(ATRACE_TAG_AIDL);
    // With "inner" closed, "outer" is the innermost section again. The new status replaces the OK
    // given earlier, while code, which is not named again, stays.
    traceSectionArgs({TraceArg::status("status", android::DEAD_OBJECT), {"reply_bytes", 0}});
    atrace_end(ATRACE_TAG_AIDL);
    atrace_begin(ATRACE_TAG_AIDL, "after");
    atrace_end(ATRACE_TAG_AIDL);

    // Sections are listed in the order they end: the other thread's, "inner", "outer", "after".
    // The empty last entry shows that arguments do not leak into the following section. Args is a
    // map, so the order of arguments within a section is not checked.
    EXPECT_EQ(argsOfEnds(recorder.events()),
              (std::vector<Args>{
                      {{"mine", "2"}},
                      {{"offset", "-1"},
                       {"big", "18446744073709551615"},
                       {"method", "tovraMsgExchange"}},
                      {{"code", "9"}, {"status", "DEAD_OBJECT"}, {"reply_bytes", "0"}},
                      {},
              }));
}

TEST(TraceSectionArgs, StayWithinTheirBounds) {
    TraceRecorder recorder;
    // Nested 100 deep: only the outer 64 keep arguments, and each end still takes its own. The
    // 64th is given 20 arguments, of which it keeps 16, each text cut to 256 bytes.
    constexpr int kDepth = 100;
    std::vector<std::string> names;
    // The names run from arg100 to arg119. The vector outlives all the sections, so the c_str()
    // pointers passed below stay valid until the last end.
    for (int i = 0; i < 20; ++i)
        names.push_back("arg" + std::to_string(100 + i));
    for (int depth = 1; depth <= kDepth; ++depth) {
        atrace_begin(1, "nested");
        // This comes first at every depth, so in the 64th section it takes one of the 16 places.
        traceSectionArgs({{"depth", depth}});
        // Depth 64 is offered 1 + 20 = 21 arguments. After "depth" there is room for 15 names,
        // arg100 to arg114.
        if (depth != 64) continue;
        for (const std::string& name : names)
            traceSectionArgs({{name.c_str(), std::string(300, 'x')}});
    }
    for (int depth = kDepth; depth >= 1; --depth)
        atrace_end(1);

    const std::vector<Args> ends = argsOfEnds(recorder.events());
    ASSERT_EQ(ends.size(), size_t{kDepth});
    for (int depth = kDepth; depth >= 1; --depth) {
        // The deepest section ends first, so ends[0] belongs to depth 100 and ends[36] to depth
        // 64.
        const Args& args = ends[kDepth - depth];
        SCOPED_TRACE("depth " + std::to_string(depth));
        // Sections past the limit lose their arguments but must still be counted. Otherwise their
        // ends would take the arguments of the outer sections.
        if (depth > 64) {
            EXPECT_TRUE(args.empty());
        } else if (depth < 64) {
            EXPECT_EQ(args, (Args{{"depth", std::to_string(depth)}}));
        } else {
            // The size is asserted because at() throws on a missing key. arg114 is the last name
            // to fit and arg115 the first one dropped, so the earliest arguments win.
            ASSERT_EQ(args.size(), 16u);
            EXPECT_EQ(args.at("depth"), "64");
            EXPECT_EQ(args.count("arg114"), 1u);
            EXPECT_EQ(args.count("arg115"), 0u);
            EXPECT_EQ(args.at("arg100"), std::string(256, 'x'));
        }
    }
}

TEST(TraceFlows, CarryAnIdFromTheSendingThreadToTheReceivingOne) {
    // This has to run before the recorder is installed, since it checks the value returned while
    // nothing listens.
    EXPECT_EQ(traceFlowOut(), 0u) << "tracing is off: no flow, no id to send";
    TraceRecorder recorder;
    atrace_begin(ATRACE_TAG_AIDL, "client");
    const uint64_t first = traceFlowOut();
    const uint64_t second = traceFlowOut();
    atrace_end(ATRACE_TAG_AIDL);
    EXPECT_NE(first, 0u);
    // Two flows started in one section still get separate ids; a shared one would tie two calls to
    // the same receiver.
    EXPECT_NE(first, second);
    // The process id above, so that the processes of one run do not share ids.
    EXPECT_EQ(first >> 32, static_cast<uint64_t>(getpid()));

    std::thread::id receiver;
    std::thread([&] {
        receiver = std::this_thread::get_id();
        // Id 0 stands for no flow and must record nothing; an event for it would raise the count
        // below to 8.
        traceFlowIn(0);  // none was sent
        traceFlowIn(first);
        atrace_begin(ATRACE_TAG_AIDL, "service");
        atrace_end(ATRACE_TAG_AIDL);
    }).join();

    const std::vector<TraceRecorder::Event> events = recorder.events();
    // Four events come from the client, namely a begin, two flow starts and an end, and three from
    // the receiver. The join puts the receiver's after them, from index 4. The second flow is left
    // without an end.
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[1].phase, Phase::kFlowOut);
    EXPECT_EQ(events[1].flowId, first);
    EXPECT_EQ(events[1].thread, std::this_thread::get_id());
    EXPECT_EQ(events[2].phase, Phase::kFlowOut);
    EXPECT_EQ(events[2].flowId, second);
    EXPECT_EQ(events[4].phase, Phase::kFlowIn);
    EXPECT_EQ(events[4].flowId, first);
    EXPECT_EQ(events[4].thread, receiver);
    EXPECT_EQ(events[5].phase, Phase::kBegin);
    EXPECT_EQ(events[5].name, "service");
}

TEST(TraceSections, AllocateNothingWhileNoSinkIsInstalled) {
    if (!platformtest::allocationProbeWorks()) GTEST_SKIP() << "allocations cannot be seen here";
    // The file sink would count as an installed sink, and the zero expected below would not hold.
    if (std::getenv("BINDER_TRACE_FILE")) GTEST_SKIP() << "the trace file sink is on";
    const auto sections = [] {
        for (int i = 0; i < 100; ++i) {
            atrace_begin(ATRACE_TAG_AIDL, "AIDL::cpp::IZvChipSrvTovra::test::cppClient");
            // With no sink traceFlowOut() returns 0, which traceFlowIn() then ignores, so this
            // covers the idle path of both. Under the recorder the same line passes on a real id.
            traceFlowIn(traceFlowOut());
            traceSectionArgs({{"code", 9u},
                              {"method", "test"},
                              TraceArg::status("status", android::DEAD_OBJECT)});
            atrace_end(ATRACE_TAG_AIDL);
        }
    };
    // The probe reports the size of the largest allocation, so 0 means there was none in all 100
    // rounds.
    EXPECT_EQ(platformtest::largestAllocationDuring(sections), 0u);
    // The probe does see what a sink costs.
    const TraceRecorder recorder;
    // The same lambda runs again with a recorder installed. Without this control, a probe that
    // missed these allocations would let the zero above pass for the wrong reason.
    EXPECT_GT(platformtest::largestAllocationDuring(sections), 0u);
}

}  // namespace
