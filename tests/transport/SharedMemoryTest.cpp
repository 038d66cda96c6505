// Frames through shared regions between a client in this process and a service process
// (transport_service): every size arrives whole by the socket and by a region, the recorded bytes
// are the parcel's either way, the transaction limit holds on both paths, a region that cannot be
// made or kept sends its frame by the socket, and raw peers that hand the service bad regions,
// many regions, or rewrite a region while it reads are refused or served without harm, as is a
// fake service that answers a real client with bad regions.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <binder/Parcel.h>

#include "Descriptors.h"
#include "Hex.h"
#include "MemoryFile.h"
#include "RawFrame.h"
#include "TransportFixture.h"

namespace transport_test {
namespace {

using android::FAILED_TRANSACTION;
using android::IBinder;
using android::OK;
using android::Parcel;
using android::sp;
using zvtest::kRegionSeals;
using zvtest::memoryFile;

constexpr const char* kName = "binderhost.test.ITestService/shm";
constexpr const char* kSocketFile = "binderhost.test.ITestService@shm.sock";
const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

std::vector<uint8_t> pattern(size_t size, uint32_t seed = 1) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>((i * 131 + seed * 7) >> 3);
    return out;
}

class SharedMemoryTest : public ServiceProcessTest {
  protected:
    sp<IBinder> serve(std::vector<std::string> extra = {}) {
        return ServiceProcessTest::serve(kName, std::move(extra));
    }
    // Waits until the service has `count` descriptors open and maps no region of a raw peer.
    ::testing::AssertionResult serviceBackTo(const sp<IBinder>& binder, int count) {
        const std::string pid = std::to_string(mService->pid());
        return ServiceProcessTest::serviceBackTo(binder, count,
                                                 [&] { return zvtest::mappingsOf(pid); });
    }
    // A raw connection that has read the service's greeting.
    std::unique_ptr<RawConnection> greeted() {
        auto raw = std::make_unique<RawConnection>(socketPath(kSocketFile));
        if (!raw->connected() || !raw::readGreeting(*raw)) return nullptr;
        return raw;
    }
};

// ---- Both paths ----

enum class Path { kSocket, kShared };

std::string pathName(const ::testing::TestParamInfo<Path>& info) {
    return info.param == Path::kShared ? "SharedMemory" : "Socket";
}

class BothPathsTest : public SharedMemoryTest, public ::testing::WithParamInterface<Path> {
  protected:
    // Both ends send every frame with a body through a region, or none.
    std::vector<std::string> usePath() {
        const bool shared = GetParam() == Path::kShared;
        android::host::setSharedMemoryThreshold(shared ? 0 : SIZE_MAX);
        return {"--shm-threshold", shared ? "0" : "-1"};
    }
};

TEST_P(BothPathsTest, EverySizeArrivesWholeAndTheRecordedBytesAreTheParcels) {
    const std::string record = mDir.path() + "/served.jsonl";
    ASSERT_EQ(::setenv("BINDER_RECORD_FILE", record.c_str(), 1), 0);
    sp<IBinder> binder = serve(usePath());
    ::unsetenv("BINDER_RECORD_FILE");
    ASSERT_TRUE(binder);
    const bool shared = GetParam() == Path::kShared;
    const size_t limit = android::host::kDefaultTransactionSizeLimit;
    const std::vector<size_t> sizes = {4,         4096,       16383,      16384, 16385,
                                       64 * 1024, 300 * 1024, 900 * 1024, limit, 0};
    const ServiceStats serviceBefore = stats(binder);
    const android::host::TransportStats before = android::host::transportStats();
    size_t requestsWithBodies = 0;
    // Up, then down: regions grow by replacement, then serve smaller frames as they are.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < sizes.size(); ++i) {
            const size_t size = pass == 0 ? sizes[i] : sizes[sizes.size() - 1 - i];
            SCOPED_TRACE(std::to_string(size) + " bytes, pass " + std::to_string(pass));
            EXPECT_EQ(echo(binder, pattern(size, static_cast<uint32_t>(i + pass))), OK);
            if (size > 0) ++requestsWithBodies;
        }
    }
    // Descriptors with a body in a region: the objects' offsets travel with it.
    {
        Parcel data, reply;
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(data.writeDupFileDescriptor(STDERR_FILENO), OK);
        }
        ASSERT_EQ(binder->transact(kCountDescriptors, data, &reply), OK);
        EXPECT_EQ(reply.readInt32(), 3);
        ++requestsWithBodies;
        Parcel ask, back;
        const std::vector<uint8_t> bytes = pattern(40000);
        ASSERT_EQ(ask.writeByteVector(bytes), OK);
        ASSERT_EQ(binder->transact(kReadableDescriptor, ask, &back), OK);
        ++requestsWithBodies;
        ASSERT_EQ(back.fileDescriptorCount(), 1u);
        bool complete = false;
        EXPECT_EQ(zvtest::readToEnd(back.readFileDescriptor(), &complete),
                  std::string(bytes.begin(), bytes.end()));
        EXPECT_TRUE(complete);
    }
    const android::host::TransportStats after = android::host::transportStats();
    const ServiceStats serviceAfter = stats(binder);
    EXPECT_EQ(after.framesInSharedMemory - before.framesInSharedMemory,
              shared ? requestsWithBodies : 0);
    EXPECT_EQ(after.sharedMemoryFallbacks, before.sharedMemoryFallbacks);
    if (shared) {
        EXPECT_GE(serviceAfter.framesInSharedMemory - serviceBefore.framesInSharedMemory,
                  static_cast<int64_t>(requestsWithBodies));
    } else {
        EXPECT_EQ(serviceAfter.framesInSharedMemory, 0);
    }
    EXPECT_EQ(serviceAfter.sharedMemoryFallbacks, 0);

    // The service recorded each request and reply as the parcel's bytes, whichever way they came.
    EXPECT_EQ(mService->stop(), 0);
    const std::vector<uint8_t> recorded = pattern(16385, 4);
    std::string hex = zvtest::toHex(recorded.data(), recorded.size());
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    std::ifstream in(record);
    bool found = false;
    for (std::string line; std::getline(in, line) && !found;) {
        found = line.find("\"direction\":\"served\"") != std::string::npos &&
                line.find("\"request\":\"" + hex + "\"") != std::string::npos &&
                line.find("\"reply\":\"" + hex + "\"") != std::string::npos;
    }
    EXPECT_TRUE(found) << "no record of the 16385-byte call as its bytes";
}

TEST_P(BothPathsTest, TheTransactionLimitHoldsOnEveryPath) {
    constexpr size_t kLimit = 256 * 1024;
    std::vector<std::string> args = usePath();
    args.insert(args.end(), {"--limit", std::to_string(kLimit)});
    android::host::setTransactionSizeLimit(kLimit);
    sp<IBinder> binder = serve(args);
    ASSERT_TRUE(binder);
    EXPECT_EQ(echo(binder, pattern(kLimit)), OK);
    const int64_t served = stats(binder).transactions;
    {
        Parcel data, reply;
        const std::vector<uint8_t> over = pattern(kLimit + 1);
        ASSERT_EQ(data.setData(over.data(), over.size()), OK);
        EXPECT_EQ(binder->transact(kEcho, data, &reply), FAILED_TRANSACTION);
        EXPECT_EQ(reply.dataSize(), 0u);
    }
    EXPECT_EQ(stats(binder).transactions, served + 1) << "only the statistics call was served";
    for (const size_t size : {kLimit, kLimit + 1}) {
        SCOPED_TRACE("a reply of " + std::to_string(size) + " bytes");
        Parcel data, reply;
        ASSERT_EQ(data.writeInt32(static_cast<int32_t>(size)), OK);
        const android::status_t st = binder->transact(kGrow, data, &reply);
        EXPECT_EQ(st, size <= kLimit ? OK : FAILED_TRANSACTION);
        EXPECT_EQ(reply.dataSize(), size <= kLimit ? size : 0u);
    }
    EXPECT_EQ(echo(binder, pattern(kLimit / 2)), OK);
}

INSTANTIATE_TEST_SUITE_P(Paths, BothPathsTest, ::testing::Values(Path::kSocket, Path::kShared),
                         pathName);

// ---- When no region can be had ----

TEST_F(SharedMemoryTest, ARegionThatCannotBeMadeSendsItsFrameByTheSocket) {
    sp<IBinder> binder = serve();
    ASSERT_TRUE(binder);
    // Each size larger than the regions so far, so that each needs a new one.
    size_t size = 20 * 1024;
    const int errors[] = {EMFILE, ENOMEM};
    for (int error : errors) {
        SCOPED_TRACE(error);
        // The client's region for the request.
        android::host::failNextSharedRegion(error);
        const android::host::TransportStats before = android::host::transportStats();
        EXPECT_EQ(echo(binder, pattern(size)), OK);
        const android::host::TransportStats after = android::host::transportStats();
        EXPECT_EQ(after.sharedMemoryFallbacks, before.sharedMemoryFallbacks + 1);
        EXPECT_EQ(after.framesInSharedMemory, before.framesInSharedMemory);
        size *= 2;
        // The service's region for the reply.
        Parcel fail, none;
        ASSERT_EQ(fail.writeInt32(error), OK);
        ASSERT_EQ(binder->transact(kFailNextRegion, fail, &none), OK);
        const ServiceStats serviceBefore = stats(binder);
        EXPECT_EQ(echo(binder, pattern(size)), OK);
        EXPECT_EQ(stats(binder).sharedMemoryFallbacks, serviceBefore.sharedMemoryFallbacks + 1);
        size *= 2;
        // Made the next time.
        const android::host::TransportStats later = android::host::transportStats();
        EXPECT_EQ(echo(binder, pattern(size)), OK);
        EXPECT_EQ(android::host::transportStats().framesInSharedMemory,
                  later.framesInSharedMemory + 1);
        size += kPage;
    }
    // A system without sealed memory files: every later frame goes by the socket, and works.
    android::host::failNextSharedRegion(ENOSYS);
    const android::host::TransportStats before = android::host::transportStats();
    for (size_t i = 1; i <= 3; ++i) {
        EXPECT_EQ(echo(binder, pattern(size + i * kPage)), OK);
    }
    const android::host::TransportStats after = android::host::transportStats();
    EXPECT_EQ(after.framesInSharedMemory, before.framesInSharedMemory);
    EXPECT_EQ(after.sharedRegionsMade, before.sharedRegionsMade);
}

TEST_F(SharedMemoryTest, AtItsBoundAServiceKeepsNoMoreRegionsAndTellsTheClientToUseTheSocket) {
    // A transaction limit of 320 KiB and the least bound it allows on buffered bytes (two frames
    // of that size and two first messages): regions' half of it has room for one 300 KiB region,
    // not two.
    constexpr size_t kSize = 300 * 1024;
    sp<IBinder> binder = serve({"--limit", std::to_string(320 * 1024), "--max-buffered", "0"});
    ASSERT_TRUE(binder);
    // The first connection's request region takes the room: its reply goes by the socket.
    const ServiceStats before = stats(binder);
    EXPECT_EQ(echo(binder, pattern(kSize)), OK);
    EXPECT_EQ(echo(binder, pattern(kSize, 2)), OK);
    const ServiceStats after = stats(binder);
    EXPECT_EQ(after.sharedMemoryFallbacks - before.sharedMemoryFallbacks, 2);
    EXPECT_EQ(after.framesInSharedMemory, before.framesInSharedMemory);

    // A second connection (the first is busy holding): its region is let go after its request,
    // and it sends by the socket from then on.
    auto held = std::async(std::launch::async, [&] {
        Parcel data, reply;
        return binder->transact(kHold, data, &reply);
    });
    ASSERT_TRUE(mService->waitFor(kNotifyHeld));
    const android::host::TransportStats first = android::host::transportStats();
    EXPECT_EQ(echo(binder, pattern(kSize, 3)), OK);
    const android::host::TransportStats second = android::host::transportStats();
    EXPECT_EQ(second.framesInSharedMemory, first.framesInSharedMemory + 1);
    mService->send(kCommandRelease);
    EXPECT_EQ(resultWithinDeadline(held), OK);
    // Both connections are idle now; the calls below take them in turn, and each comes back
    // right: one by its kept region, the other by the socket.
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(echo(binder, pattern(kSize, 10 + i)), OK);
    EXPECT_LE(zvtest::mappingsOf(std::to_string(mService->pid()), "binderhost-frames"), 1);
}

// ---- Raw peers with regions ----

// A region frame from a raw peer: one message, its descriptors attached.
struct RegionMessage {
    std::vector<uint8_t> bytes;
    std::vector<int> fds;
};

TEST_F(SharedMemoryTest, ARawPeersRegionFramesAreServedAndRepliesComeInKind) {
    sp<IBinder> good = serve();
    ASSERT_TRUE(good);
    const size_t size = 64 * 1024;
    for (bool offer : {false, true}) {
        SCOPED_TRACE(offer ? "replies in a region" : "replies by the socket");
        auto raw = greeted();
        ASSERT_TRUE(raw);
        if (offer) {
            ASSERT_TRUE(raw->write(raw::header(raw::kRegions, 0, 0, 0)));
        }
        zvtest::UniqueFd region = memoryFile(2 * size, kRegionSeals);
        ASSERT_TRUE(region.valid());
        zvtest::Mapping mine(region.get(), 2 * size);
        zvtest::UniqueFd replyRegion;
        std::unique_ptr<zvtest::Mapping> theirs;
        for (uint32_t round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            // Each round at another place in the region; the first brings it.
            const uint32_t where = round * 1000;
            const std::vector<uint8_t> body = pattern(size, round);
            std::copy(body.begin(), body.end(), mine.data() + where);
            const uint32_t carrier = round == 0 ? raw::kInNewRegion : raw::kInRegion;
            std::vector<int> fds;
            if (round == 0) fds.push_back(region.get());
            ASSERT_TRUE(raw->writeWithDescriptors(
                    raw::inRegion(kEcho, static_cast<uint32_t>(size), carrier, where), fds));
            std::vector<int> came;
            std::vector<uint8_t> head = raw->readMessage(1 << 20, &came);
            ASSERT_GE(head.size(), raw::kHeaderSize);
            const raw::Fields reply = raw::fieldsOf(head);
            EXPECT_EQ(reply.kind, raw::kReply);
            EXPECT_EQ(reply.code, 0u);
            EXPECT_EQ(reply.length, size);
            std::vector<uint8_t> got;
            if (!offer) {
                EXPECT_EQ(reply.carrier, raw::kInMessages);
                ASSERT_TRUE(came.empty());
                // The header alone, then the body.
                EXPECT_EQ(head.size(), raw::kHeaderSize);
                while (got.size() < size) {
                    std::vector<int> none;
                    const std::vector<uint8_t> more = raw->readMessage(1 << 20, &none);
                    ASSERT_FALSE(more.empty());
                    got.insert(got.end(), more.begin(), more.end());
                }
            } else {
                EXPECT_EQ(head.size(), raw::kHeaderSize);
                EXPECT_EQ(reply.carrier, round == 0 ? raw::kInNewRegion : raw::kInRegion);
                ASSERT_EQ(came.size(), round == 0 ? 1u : 0u);
                if (round == 0) {
                    replyRegion.reset(came[0]);
                    // Sealed, so that this end can rely on its size.
                    const int seals = ::fcntl(replyRegion.get(), F_GET_SEALS);
                    EXPECT_EQ(seals & kRegionSeals, kRegionSeals);
                    struct stat st {};
                    ASSERT_EQ(::fstat(replyRegion.get(), &st), 0);
                    theirs = std::make_unique<zvtest::Mapping>(replyRegion.get(),
                                                               static_cast<size_t>(st.st_size));
                }
                ASSERT_TRUE(theirs && theirs->data());
                ASSERT_LE(reply.where + size, theirs->size());
                got.assign(theirs->data() + reply.where, theirs->data() + reply.where + size);
            }
            EXPECT_EQ(got, body);
        }
    }
    EXPECT_EQ(echo(good), OK);
}

TEST_F(SharedMemoryTest, BadRegionsFromAPeerAreRefusedAndLeaveNothingOpenOrMapped) {
    sp<IBinder> good = serve({"--frame-deadline-ms", "200"});
    ASSERT_TRUE(good);
    const size_t limit = android::host::kDefaultTransactionSizeLimit;
    const size_t bound = limit + 4096;  // the largest region it takes, in whole pages
    const auto sealed = [](size_t size) { return memoryFile(size, kRegionSeals); };
    // Descriptors the cases send, kept open here until every case is done.
    std::vector<zvtest::UniqueFd> keep;
    const auto fd = [&](zvtest::UniqueFd made) {
        keep.push_back(std::move(made));
        return keep.back().get();
    };
    const auto frame = [](uint32_t length, uint32_t carrier, uint32_t where = 0,
                          uint32_t flags = 0) {
        return raw::inRegion(kEcho, length, carrier, where, flags);
    };
    zvtest::Pipe pipe = zvtest::makePipe();
    const uint32_t page = static_cast<uint32_t>(kPage);
    struct Case {
        const char* what;
        std::vector<RegionMessage> messages;
        bool answered;  // served before the frame that is refused
    };
    const Case cases[] = {
            {"a region that can shrink",
             {{frame(8, raw::kInNewRegion), {fd(memoryFile(kPage, 0))}}},
             false},
            {"a region sealed against growing only",
             {{frame(8, raw::kInNewRegion), {fd(memoryFile(kPage, F_SEAL_GROW))}}},
             false},
            {"a pipe for a region", {{frame(8, raw::kInNewRegion), {pipe.read.get()}}}, false},
            {"a region smaller than its frame",
             {{frame(2 * page, raw::kInNewRegion), {fd(sealed(kPage))}}},
             false},
            {"a body that runs past the region's end",
             {{frame(page, raw::kInNewRegion, page), {fd(sealed(kPage))}}},
             false},
            {"a body past the region",
             {{frame(8, raw::kInNewRegion, 0x80000000u), {fd(sealed(kPage))}}},
             false},
            {"a region larger than the service takes",
             {{frame(8, raw::kInNewRegion), {fd(sealed(bound + kPage))}}},
             false},
            {"a length over the limit",
             {{frame(static_cast<uint32_t>(limit + 1), raw::kInNewRegion), {fd(sealed(bound))}}},
             false},
            {"a region frame when none was sent", {{frame(8, raw::kInRegion), {}}}, false},
            {"a region on a one-way call",
             {{frame(8, raw::kInNewRegion, 0, IBinder::FLAG_ONEWAY), {fd(sealed(kPage))}}},
             false},
            {"a region on a watch",
             {{raw::header(raw::Fields{raw::kWatch, 0, 0, 0, 0, raw::kInNewRegion}),
               {fd(sealed(kPage))}}},
             false},
            {"a region on an offer",
             {{raw::header(raw::Fields{raw::kRegions, 0, 0, 0, 0, raw::kInNewRegion}),
               {fd(sealed(kPage))}}},
             false},
            {"a region frame without the region", {{frame(8, raw::kInNewRegion), {}}}, false},
            {"descriptors where none were announced",
             {{frame(8, raw::kInNewRegion), {fd(sealed(kPage)), fd(sealed(kPage))}}},
             false},
            {"a descriptor with a frame that brings no region",
             {{frame(8, raw::kInNewRegion), {fd(sealed(kPage))}},
              {frame(8, raw::kInRegion), {fd(sealed(kPage))}}},
             true},
            {"body bytes beside a region",
             {{[&] {
                   std::vector<uint8_t> bytes = frame(8, raw::kInNewRegion);
                   bytes.insert(bytes.end(), 8, 0x11);
                   return bytes;
               }(),
               {fd(sealed(kPage))}}},
             false},
            {"a replacement no larger than the region",
             {{frame(8, raw::kInNewRegion), {fd(sealed(2 * kPage))}},
              {frame(8, raw::kInNewRegion), {fd(sealed(2 * kPage))}}},
             true},
            {"an offer twice",
             {{raw::header(raw::kRegions, 0, 0, 0), {}}, {raw::header(raw::kRegions, 0, 0, 0), {}}},
             false},
            {"an offer with a payload",
             {{[] {
                   std::vector<uint8_t> bytes = raw::header(raw::kRegions, 0, 0, 4);
                   bytes.insert(bytes.end(), 4, 0);
                   return bytes;
               }(),
               {}}},
             false},
            {"an offer on a watch",
             {{raw::header(raw::kWatch, 0, 0, 0), {}}, {raw::header(raw::kRegions, 0, 0, 0), {}}},
             false},
    };
    const int before = openInService(good);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ServiceStats statsBefore = stats(good);
        {
            auto raw = greeted();
            ASSERT_TRUE(raw);
            for (size_t i = 0; i < c.messages.size(); ++i) {
                ASSERT_TRUE(raw->writeWithDescriptors(c.messages[i].bytes, c.messages[i].fds));
                if (i + 1 < c.messages.size() && c.answered) {
                    // The first frame is good: its reply of 8 bytes comes as one message.
                    std::vector<int> none;
                    const std::vector<uint8_t> reply = raw->readMessage(1 << 20, &none);
                    EXPECT_EQ(reply.size(), raw::kHeaderSize + 8);
                    EXPECT_EQ(raw::fieldsOf(reply).code, 0u);
                }
            }
            // While the bad connection waits to be dropped, the good client is served.
            EXPECT_EQ(echo(good), OK);
            EXPECT_TRUE(raw->waitForClose());
        }
        EXPECT_EQ(stats(good).rejected, statsBefore.rejected + 1);
        EXPECT_TRUE(serviceBackTo(good, before));
    }
    EXPECT_EQ(echo(good, pattern(100000)), OK);
}

TEST_F(SharedMemoryTest, TenThousandRegionsFromOnePeerAreBoundedClosedAndRefused) {
    sp<IBinder> good = serve();
    ASSERT_TRUE(good);
    const int before = openInService(good);
    const std::string pid = std::to_string(mService->pid());
    constexpr int kRegions = 10000;
    const std::vector<uint8_t> body = pattern(8);
    int sent = 0, served = 0, refused = 0, mostMapped = 0;
    std::set<size_t> refusedAt;  // the regions a connection had when it was refused
    while (sent < kRegions) {
        auto raw = greeted();
        ASSERT_TRUE(raw);
        // Each larger than the last, as a replacement must be, until the service has had enough.
        for (size_t pages = 1; sent < kRegions; ++pages) {
            zvtest::UniqueFd region = memoryFile(pages * kPage, kRegionSeals, body);
            ASSERT_TRUE(region.valid());
            ++sent;
            ASSERT_TRUE(raw->writeWithDescriptors(raw::inRegion(kEcho, 8, raw::kInNewRegion),
                                                  {region.get()}));
            std::vector<int> none;
            const std::vector<uint8_t> reply = raw->readMessage(1 << 20, &none);
            if (reply.empty()) {
                ++refused;
                refusedAt.insert(pages);
                // Its region goes as the service drops the connection, a moment later: gone
                // before the next connection's are counted.
                const auto until = std::chrono::steady_clock::now() + kDeadline;
                while (zvtest::mappingsOf(pid) != 0 && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                break;
            }
            ASSERT_EQ(reply.size(), raw::kHeaderSize + body.size());
            ASSERT_TRUE(std::equal(body.begin(), body.end(), reply.begin() + raw::kHeaderSize));
            ++served;
            // One connection, one region at a time: the one it replaced is gone.
            if (pages % 8 == 1) mostMapped = std::max(mostMapped, zvtest::mappingsOf(pid));
        }
    }
    EXPECT_EQ(served + refused, kRegions);
    // Every connection was refused after the same number of replacements, a few dozen at most.
    ASSERT_EQ(refusedAt.size(), 1u);
    EXPECT_LE(*refusedAt.begin(), 64u);
    EXPECT_GE(refused, static_cast<int>(kRegions / *refusedAt.begin()) - 1);
    EXPECT_LE(mostMapped, 1);
    EXPECT_EQ(stats(good).rejected, refused);
    EXPECT_TRUE(serviceBackTo(good, before));
    EXPECT_EQ(echo(good, pattern(200000)), OK);
}

TEST_F(SharedMemoryTest, RegionsOfManyConnectionsCountUnderTheServicesBufferedBytesBound) {
    // A bound of 9 MiB on buffered bytes, half of it for regions: room for four 1 MiB regions,
    // so that the fifth connection's is let go after its frame.
    constexpr size_t kRegion = 1024 * 1024;
    sp<IBinder> good = serve({"--max-buffered", std::to_string(9 * kRegion)});
    ASSERT_TRUE(good);
    const std::string pid = std::to_string(mService->pid());
    const std::vector<uint8_t> body = pattern(8);
    std::vector<std::unique_ptr<RawConnection>> peers;
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        peers.push_back(greeted());
        ASSERT_TRUE(peers.back());
        zvtest::UniqueFd region = memoryFile(kRegion, kRegionSeals, body);
        ASSERT_TRUE(peers.back()->writeWithDescriptors(raw::inRegion(kEcho, 8, raw::kInNewRegion),
                                                       {region.get()}));
        std::vector<int> none;
        const std::vector<uint8_t> message = peers.back()->readMessage(1 << 20, &none);
        const raw::Fields reply = raw::fieldsOf(message);
        EXPECT_EQ(reply.kind, raw::kReply);
        EXPECT_EQ(reply.flags, i < 4 ? 0u : raw::kRegionReleased);
        EXPECT_EQ(std::vector<uint8_t>(message.begin() + std::min(message.size(), raw::kHeaderSize),
                                       message.end()),
                  body);
        EXPECT_LE(zvtest::mappingsOf(pid), std::min(i + 1, 4));
        // Told so, a peer that still refers to the region it was told is gone is refused.
        if (i == 11) {
            ASSERT_TRUE(peers.back()->write(raw::inRegion(kEcho, 8, raw::kInRegion)));
            EXPECT_TRUE(peers.back()->waitForClose());
        }
    }
    peers.clear();
    EXPECT_EQ(echo(good, pattern(500000)), OK);
}

TEST_F(SharedMemoryTest, APeerThatRewritesItsRegionDuringACallChangesNothingTheServiceReads) {
    sp<IBinder> good = serve();
    ASSERT_TRUE(good);
    auto raw = greeted();
    ASSERT_TRUE(raw);
    const size_t size = 64 * 1024;
    zvtest::UniqueFd region = memoryFile(size, kRegionSeals, pattern(size));
    ASSERT_TRUE(region.valid());
    zvtest::Mapping mine(region.get(), size);
    ASSERT_TRUE(mine.data());
    // The seals hold for the peer too: it cannot cut the region short under the reader.
    EXPECT_NE(::ftruncate(region.get(), static_cast<off_t>(kPage)), 0);
    std::atomic<bool> done{false};
    std::thread scribbler([&] {
        for (uint64_t n = 0; !done.load(std::memory_order_relaxed); ++n) {
            volatile uint8_t* bytes = mine.data();
            for (size_t i = 0; i < size; i += 64)
                bytes[i] = static_cast<uint8_t>(n + i);
            // Its pages taken away and given back as zeros, now and then.
            if (n % 16 == 0) {
                ::fallocate(region.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                            static_cast<off_t>(size / 2));
            }
        }
    });
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        std::vector<int> fds;
        if (round == 0) fds.push_back(region.get());
        ASSERT_TRUE(raw->writeWithDescriptors(
                raw::inRegion(kStableBytes, static_cast<uint32_t>(size),
                              round == 0 ? raw::kInNewRegion : raw::kInRegion),
                fds));
        std::vector<int> none;
        const std::vector<uint8_t> answer = raw->readMessage(1 << 20, &none);
        ASSERT_EQ(answer.size(), raw::kHeaderSize + 8);
        const raw::Fields reply = raw::fieldsOf(answer);
        ASSERT_EQ(reply.kind, raw::kReply);
        ASSERT_EQ(reply.code, 0u);
        EXPECT_EQ(raw::wordAt(answer, raw::kHeaderSize), 1u)
                << "the bytes the service held changed under it";
        EXPECT_EQ(raw::wordAt(answer, raw::kHeaderSize + 4), size);
    }
    done = true;
    scribbler.join();
    EXPECT_EQ(echo(good, pattern(size)), OK);
}

// ---- A service that answers a real client with regions ----

// Holds the name as a live service does (its lock), listens where the service would, greets each
// connection, and answers every request with the reply `answer` gives: messages, each with its
// descriptors. `path` is the socket file's, "<name>.sock".
class FakeService {
  public:
    using Answer = std::function<std::vector<RegionMessage>()>;

    FakeService(const std::string& path, Answer answer)
        : mLock(zvtest::holdLock(path.substr(0, path.rfind(".sock")) + ".lock")),
          mListener(mLock.valid() ? zvtest::listenAt(path, SOCK_SEQPACKET) : zvtest::UniqueFd()),
          mAnswer(std::move(answer)) {
        if (mListener.valid()) mThread = std::thread([this] { run(); });
    }
    ~FakeService() {
        mStopping = true;
        if (mThread.joinable()) mThread.join();
    }
    bool ok() const { return mListener.valid(); }

  private:
    void run() {
        std::vector<zvtest::UniqueFd> connections;
        while (!mStopping) {
            std::vector<pollfd> polled{{mListener.get(), POLLIN, 0}};
            for (const auto& c : connections)
                polled.push_back({c.get(), POLLIN, 0});
            if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
            if (polled[0].revents & POLLIN) {
                zvtest::UniqueFd conn(::accept4(mListener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                const std::vector<uint8_t> hello = raw::greeting(7);
                if (conn.valid() && ::send(conn.get(), hello.data(), hello.size(), MSG_NOSIGNAL) ==
                                            static_cast<ssize_t>(hello.size())) {
                    connections.push_back(std::move(conn));
                }
            }
            for (size_t i = 1; i < polled.size(); ++i) {
                if (!(polled[i].revents & (POLLIN | POLLHUP))) continue;
                const int fd = polled[i].fd;
                std::vector<uint8_t> buf(2 << 20);
                std::vector<int> fds;
                const ssize_t n = zvtest::receiveWithDescriptors(fd, buf.data(), buf.size(), &fds);
                for (int received : fds)
                    ::close(received);
                if (n <= 0) {
                    ::shutdown(fd, SHUT_RDWR);
                    continue;
                }
                // Only whole transactions are answered (an offer needs no answer).
                if (n < static_cast<ssize_t>(raw::kHeaderSize) ||
                    raw::wordAt(buf, 4) != raw::kTransaction) {
                    continue;
                }
                for (const RegionMessage& m : mAnswer()) {
                    zvtest::sendWithDescriptors(fd, m.bytes.data(), m.bytes.size(), m.fds.data(),
                                                m.fds.size());
                }
            }
        }
    }

    zvtest::UniqueFd mLock;
    zvtest::UniqueFd mListener;
    Answer mAnswer;
    std::atomic<bool> mStopping{false};
    std::thread mThread;
};

TEST_F(SharedMemoryTest, AClientTakesOnlyAGoodRegionFromItsService) {
    const size_t size = 32 * 1024;
    const std::vector<uint8_t> body = pattern(size, 9);
    std::vector<zvtest::UniqueFd> keep;
    const auto fd = [&](zvtest::UniqueFd made) {
        keep.push_back(std::move(made));
        return keep.back().get();
    };
    const auto reply = [](uint32_t length, uint32_t carrier, uint32_t where = 0) {
        return raw::header(raw::Fields{raw::kReply, 0, 0, length, 0, carrier, where});
    };
    struct Case {
        const char* what;
        bool offers;  // the client takes replies in regions
        std::vector<RegionMessage> answer;
        android::status_t expected;
    };
    const uint32_t length = static_cast<uint32_t>(size);
    const Case cases[] = {
            {"a sealed region",
             true,
             {{reply(length, raw::kInNewRegion, 100),
               {fd(memoryFile(2 * size, kRegionSeals, body, 100))}}},
             OK},
            {"a region to a client that did not offer",
             false,
             {{reply(length, raw::kInNewRegion), {fd(memoryFile(size, kRegionSeals, body))}}},
             FAILED_TRANSACTION},
            {"a region that can shrink",
             true,
             {{reply(length, raw::kInNewRegion), {fd(memoryFile(size, 0, body))}}},
             FAILED_TRANSACTION},
            {"a region smaller than the reply",
             true,
             {{reply(length, raw::kInNewRegion),
               {fd(memoryFile(size - 1, kRegionSeals, {body.begin(), body.end() - 1}))}}},
             FAILED_TRANSACTION},
            {"a region frame when none was sent",
             true,
             {{reply(length, raw::kInRegion), {}}},
             FAILED_TRANSACTION},
            {"a region frame without its region",
             true,
             {{reply(length, raw::kInNewRegion), {}}},
             FAILED_TRANSACTION},
            {"a descriptor for a region that is not one",
             true,
             {{reply(length, raw::kInNewRegion), {STDERR_FILENO}}},
             FAILED_TRANSACTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        android::host::setSharedMemoryThreshold(
                c.offers ? android::host::kDefaultSharedMemoryThreshold : SIZE_MAX);
        {
            FakeService fake(socketPath(kSocketFile), [&] { return c.answer; });
            ASSERT_TRUE(fake.ok());
            sp<IBinder> binder = lookup(kName);
            ASSERT_TRUE(binder);
            Parcel data, got;
            ASSERT_EQ(data.writeInt32(1), OK);
            EXPECT_EQ(binder->transact(kEcho, data, &got), c.expected);
            if (c.expected == OK) {
                EXPECT_EQ(std::vector<uint8_t>(got.data(), got.data() + got.dataSize()), body);
            } else {
                EXPECT_EQ(got.dataSize(), 0u);
            }
        }
        ASSERT_EQ(android::host::shutdownTransport(), OK);
        EXPECT_EQ(zvtest::mappingsOf("self"), 0) << "the client still maps a region";
    }
}

}  // namespace
}  // namespace transport_test
