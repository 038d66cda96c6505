// zv_fuzz_seeds <corpus root>: writes the seed corpora of the transport, name, proxy-reply and
// UTF fuzz targets into <root>/<target>/, from what the project's own code writes:
//   - frames: a real client calls a real service of this process through a relay that records
//     both directions of every connection: what the client sent seeds the serving side, what
//     the service sent seeds the client side; calls whose bodies travel in shared regions seed
//     the region target, each such body recorded after its frame's header;
//   - service names and listings: real names, and the entries that real registrations leave in a
//     service directory, while registered and after a clean shutdown;
//   - proxy replies: the real stub's replies to every method, OK and failing, and to the version
//     and hash queries;
//   - UTF conversions: sample texts as the parcel writes them, and the ill-formed forms that the
//     conversions must refuse.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <iterator>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <binder/Binder.h>
#include <binder/HostTransport.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

#include "FrameService.h"
#include "FuzzSupport.h"
#include "InterfaceTestSupport.h"
#include "ServiceName.h"

namespace {

using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using zvfuzz::Bytes;
using zvfuzz::Fd;

std::filesystem::path gRoot;
int gWritten = 0;

void writeSeed(const std::string& target, const std::string& name, const Bytes& bytes) {
    const std::filesystem::path dir = gRoot / target;
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ++gWritten;
}

Bytes cat(std::initializer_list<uint8_t> head, const Bytes& tail) {
    Bytes out(head);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// ---- Frames ----

// Listens at `listenPath`; every connection made to it is joined to a new connection to
// `servicePath`, and the bytes going each way are recorded.
class Relay {
  public:
    struct Record {
        Bytes toService, toClient;
    };

    // Speaks the socket type of the service, and keeps its message boundaries.
    // Holds the name's lock (`lockPath`), as a registration does, so that lookups take it for
    // the name's service.
    Relay(const std::string& listenPath, const std::string& lockPath, std::string servicePath)
        : mServicePath(std::move(servicePath)),
          mType(zvfuzz::socketTypeAt(mServicePath)),
          mNameLock(zvtest::holdLock(lockPath)),
          mListener(zvfuzz::listenAt(listenPath, mType ? mType : SOCK_STREAM)) {
        mAcceptor = std::thread([this] { acceptLoop(); });
    }
    ~Relay() {
        mStopping = true;
        mAcceptor.join();
        finish();
    }

    // Waits for every relayed connection to end, and hands over what they carried.
    std::vector<Record> finish() {
        std::vector<std::thread> pumps;
        {
            std::lock_guard<std::mutex> lock(mLock);
            pumps.swap(mPumps);
        }
        for (auto& t : pumps)
            t.join();
        std::lock_guard<std::mutex> lock(mLock);
        std::vector<Record> records;
        records.swap(mRecords);
        return records;
    }

  private:
    void acceptLoop() {
        while (!mStopping) {
            pollfd p{mListener.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            Fd client(::accept4(mListener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client.valid()) continue;
            Fd service = zvfuzz::connectTo(mServicePath, mType);
            std::lock_guard<std::mutex> lock(mLock);
            const size_t slot = mRecords.size();
            mRecords.emplace_back();
            mPumps.emplace_back([this, slot, c = std::move(client), s = std::move(service)] {
                pump(c.get(), s.get(), slot);
            });
        }
    }

    // Descriptors are passed on as they came (and the relay's copies closed); a seed replays
    // them as the frames announce them (its first byte: kAsAnnounced, regions sealed and just
    // large enough). A body in a region is recorded after its header.
    void pump(int client, int service, size_t slot) {
        Record record;
        record.toService.push_back(static_cast<uint8_t>(zvfuzz::Attach::kAsAnnounced));
        record.toClient.push_back(static_cast<uint8_t>(zvfuzz::Attach::kAsAnnounced));
        zvfuzz::FrameStream streams[2];
        bool clientOpen = true, serviceOpen = true;
        std::vector<uint8_t> buffer(zvfuzz::kReceiveBuffer);
        uint8_t* buf = buffer.data();
        while (clientOpen || serviceOpen) {
            pollfd p[2] = {{clientOpen ? client : -1, POLLIN, 0},
                           {serviceOpen ? service : -1, POLLIN, 0}};
            if (::poll(p, 2, 10000) <= 0) break;
            for (int i = 0; i < 2; ++i) {
                if (!p[i].revents) continue;
                const int from = i == 0 ? client : service;
                const int to = i == 0 ? service : client;
                std::vector<int> fds;
                const ssize_t n = zvtest::receiveWithDescriptors(from, buf, buffer.size(), &fds);
                if (n <= 0) {
                    for (int fd : fds)
                        ::close(fd);
                    ::shutdown(to, SHUT_WR);
                    (i == 0 ? clientOpen : serviceOpen) = false;
                    continue;
                }
                Bytes& log = i == 0 ? record.toService : record.toClient;
                bool inRegion = false;
                (void)streams[i].take(buf, static_cast<size_t>(n), fds, &log, &inRegion);
                (void)zvfuzz::sendMessageWith(to, mType, buf, static_cast<size_t>(n),
                                              zvfuzz::Clock::now() + std::chrono::seconds(10),
                                              fds.data(), fds.size());
                for (int fd : fds)
                    ::close(fd);
            }
        }
        std::lock_guard<std::mutex> lock(mLock);
        mRecords[slot] = std::move(record);
    }

    const std::string mServicePath;
    const int mType;
    Fd mNameLock;
    Fd mListener;
    std::atomic<bool> mStopping{false};
    std::thread mAcceptor;
    std::mutex mLock;  // guards mPumps and mRecords; taken alone
    std::vector<std::thread> mPumps;
    std::vector<Record> mRecords;
};

// A descriptor for requests to carry: /dev/null, open for the life of the process.
int nullDescriptor() {
    static const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    return fd;
}

// One transaction whose request `write` fills.
status_t call(
        const sp<android::IBinder>& b, uint32_t code,
        const std::function<void(Parcel&)>& write = [](Parcel&) {}, uint32_t flags = 0) {
    Parcel data, reply;
    write(data);
    return b->transact(code, data, &reply, flags);
}

void writeFrameSeeds(const std::string& dir) {
    constexpr const char* kRelayName = "zvseed.IRelay/default";
    const std::string servicePath = dir + "/zvseed.IEcho@default.sock";
    Relay relay(dir + "/zvseed.IRelay@default.sock", dir + "/zvseed.IRelay@default.lock",
                servicePath);

    // Runs a scenario against the relay and returns what the relay saw of it, a record a
    // connection: the scenario's binder and its connections are gone by then.
    const auto capture = [&](const char* name,
                             const std::function<void(const sp<android::IBinder>&)>& run) {
        {
            sp<android::IBinder> binder =
                    android::defaultServiceManager()->checkService(String16(kRelayName));
            if (!binder) {
                std::fprintf(stderr, "zv_fuzz_seeds: no relay for %s\n", name);
                std::exit(1);
            }
            run(binder);
        }
        return relay.finish();
    };
    // An echo of the interface's parcelable, by the socket and in a region.
    const auto echoMsgPayload = [](const sp<android::IBinder>& b) {
        (void)call(b, zvfuzz::kEcho, [](Parcel& p) {
            (void)p.writeInterfaceToken(zvtest::IZvChipSrvTovra::descriptor);
            (void)p.writeParcelable(zvtest::sampleMsgPayload());
        });
    };
    const struct {
        const char* name;
        std::function<void(const sp<android::IBinder>&)> run;
    } scenarios[] = {
            {"echo-small",
             [](const sp<android::IBinder>& b) {
                 (void)call(b, zvfuzz::kEcho, [](Parcel& p) {
                     (void)p.writeInt32(7);
                     (void)p.writeString16(String16(u"hello"));
                 });
             }},
            {"echo-msgpayload", echoMsgPayload},
            {"echo-2k",
             [](const sp<android::IBinder>& b) {
                 (void)call(b, zvfuzz::kEcho, [](Parcel& p) {
                     (void)p.writeByteVector(std::vector<uint8_t>(2048, 0x5a));
                 });
             }},
            {"echo-empty", [](const sp<android::IBinder>& b) { (void)call(b, zvfuzz::kEcho); }},
            {"fail", [](const sp<android::IBinder>& b) { (void)call(b, zvfuzz::kFail); }},
            {"parse",
             [](const sp<android::IBinder>& b) {
                 (void)call(b, zvfuzz::kParse, [](Parcel& p) {
                     (void)p.writeString16(String16(u"Gr\u00fc\u00dfe"));
                     (void)p.writeInt32Vector({1, -2, 3});
                 });
             }},
            {"unknown-code", [](const sp<android::IBinder>& b) { (void)call(b, 99); }},
            {"ping-descriptor",
             [](const sp<android::IBinder>& b) {
                 (void)b->pingBinder();
                 (void)b->getInterfaceDescriptor();
             }},
            {"several-calls",
             [](const sp<android::IBinder>& b) {
                 for (int32_t i = 0; i < 3; ++i)
                     (void)call(b, zvfuzz::kEcho, [i](Parcel& p) { (void)p.writeInt32(i); });
                 (void)call(b, zvfuzz::kFail);
             }},
            {"watched",
             [](const sp<android::IBinder>& b) {
                 class Recipient : public android::IBinder::DeathRecipient {
                     void binderDied(const android::wp<android::IBinder>&) override {}
                 };
                 auto recipient = sp<Recipient>::make();
                 (void)b->linkToDeath(recipient);
                 (void)call(b, zvfuzz::kEcho);
                 (void)b->unlinkToDeath(recipient);
             }},
            {"oneway",
             [](const sp<android::IBinder>& b) {
                 for (int32_t i = 0; i < 3; ++i)
                     (void)call(
                             b, zvfuzz::kEcho, [i](Parcel& p) { (void)p.writeInt32(i); },
                             android::IBinder::FLAG_ONEWAY);
                 (void)call(b, zvfuzz::kEcho);
             }},
            {"echo-descriptor",
             [](const sp<android::IBinder>& b) {
                 (void)call(b, zvfuzz::kEcho, [](Parcel& p) {
                     (void)p.writeInt32(7);
                     (void)p.writeDupFileDescriptor(nullDescriptor());
                     (void)p.writeInt32(8);
                 });
             }},
            {"descriptors-at-the-limit",
             [](const sp<android::IBinder>& b) {
                 (void)call(b, zvfuzz::kEcho, [](Parcel& p) {
                     for (size_t i = 0; i < Parcel::kMaxFileDescriptors; ++i)
                         (void)p.writeDupFileDescriptor(nullDescriptor());
                 });
             }},
            {"oneway-descriptor",
             [](const sp<android::IBinder>& b) {
                 (void)call(
                         b, zvfuzz::kEcho,
                         [](Parcel& p) { (void)p.writeDupFileDescriptor(nullDescriptor()); },
                         android::IBinder::FLAG_ONEWAY);
                 (void)call(b, zvfuzz::kEcho);
             }},
            {"descriptor-reply",
             [](const sp<android::IBinder>& b) { (void)call(b, zvfuzz::kDescriptor); }},
            {"dump",
             [](const sp<android::IBinder>& b) {
                 android::Vector<String16> args;
                 args.add(String16(u"--all"));
                 (void)b->dump(nullDescriptor(), args);
             }},
    };
    // Seeds whose descriptors do not match what their frames announce: captured ones with
    // another first byte.
    const struct {
        const char* target;
        const char* capture;
        const char* prefix;
    } mismatched[] = {
            {"frame_service_fuzzer", "echo-descriptor-0", "echo-descriptor"},
            {"frame_client_fuzzer", "descriptor-reply-0", "descriptor-reply"},
    };
    // Calls whose bodies travel in regions, both ways: every frame with a body does while they
    // run. Variants of one of them carry other regions (see FrameServiceTarget.h).
    const struct {
        const char* name;
        std::function<void(const sp<android::IBinder>&)> run;
    } regionScenarios[] = {
            {"region-echo",
             [](const sp<android::IBinder>& b) {
                 (void)call(b, zvfuzz::kEcho, [](Parcel& p) {
                     (void)p.writeByteVector(std::vector<uint8_t>(20000, 0x3c));
                 });
             }},
            {"region-growing",
             [](const sp<android::IBinder>& b) {
                 for (size_t size : {1000, 6000, 40000, 2000}) {
                     (void)call(b, zvfuzz::kEcho, [size](Parcel& p) {
                         (void)p.writeByteVector(std::vector<uint8_t>(size, 0x5a));
                     });
                 }
             }},
            {"region-msgpayload", echoMsgPayload},
            {"region-descriptors",
             [](const sp<android::IBinder>& b) {
                 (void)call(b, zvfuzz::kEcho, [](Parcel& p) {
                     for (int i = 0; i < 3; ++i)
                         (void)p.writeDupFileDescriptor(nullDescriptor());
                     (void)p.writeByteVector(std::vector<uint8_t>(30000, 0x11));
                 });
                 (void)call(b, zvfuzz::kDescriptor);
             }},
            {"region-oneway",
             [](const sp<android::IBinder>& b) {
                 (void)call(
                         b, zvfuzz::kEcho,
                         [](Parcel& p) { (void)p.writeByteVector(std::vector<uint8_t>(20000, 1)); },
                         android::IBinder::FLAG_ONEWAY);
                 (void)call(b, zvfuzz::kEcho, [](Parcel& p) {
                     (void)p.writeByteVector(std::vector<uint8_t>(20000, 2));
                 });
             }},
    };
    const std::pair<uint8_t, const char*> regionVariants[] = {
            {1 << 2, "-unsealed"},  {2 << 2, "-grow-only"}, {3 << 2, "-not-memory"},
            {1 << 4, "-one-short"}, {2 << 4, "-room"},      {3 << 4, "-pages"},
    };
    android::host::setSharedMemoryThreshold(0);
    for (const auto& scenario : regionScenarios) {
        int k = 0;
        for (const Relay::Record& r : capture(scenario.name, scenario.run)) {
            const std::string name = std::string(scenario.name) + "-" + std::to_string(k++);
            if (r.toService.size() <= 1) continue;
            writeSeed("frame_region_fuzzer", name, r.toService);
            if (name != "region-echo-0") continue;
            for (const auto& [bits, suffix] : regionVariants) {
                Bytes seed = r.toService;
                seed[0] = static_cast<uint8_t>(seed[0] | bits);
                writeSeed("frame_region_fuzzer", std::string(scenario.name) + suffix, seed);
            }
        }
    }
    android::host::setSharedMemoryThreshold(android::host::kDefaultSharedMemoryThreshold);

    bool helloOnly = false;
    for (const auto& scenario : scenarios) {
        int k = 0;
        for (const Relay::Record& r : capture(scenario.name, scenario.run)) {
            const std::string name = std::string(scenario.name) + "-" + std::to_string(k++);
            // Past the first byte: the frames themselves.
            if (r.toService.size() > 1) writeSeed("frame_service_fuzzer", name, r.toService);
            const size_t hello = 1 + zvfuzz::kFrameHeaderSize + zvfuzz::kHelloPayloadSize;
            if (r.toClient.size() > hello) {
                writeSeed("frame_client_fuzzer", name, r.toClient);
            } else if (r.toClient.size() > 1 && !helloOnly) {
                writeSeed("frame_client_fuzzer", "greeting-only", r.toClient);
                helloOnly = true;
            }
            for (const auto& m : mismatched) {
                if (name != m.capture) continue;
                const Bytes& captured =
                        std::string(m.target) == "frame_service_fuzzer" ? r.toService : r.toClient;
                const std::pair<zvfuzz::Attach, const char*> variants[] = {
                        {zvfuzz::Attach::kNone, "-announced-not-sent"},
                        {zvfuzz::Attach::kOneMore, "-one-more"},
                        {zvfuzz::Attach::kOneFewer, "-one-fewer"},
                };
                for (const auto& [attach, suffix] : variants) {
                    Bytes seed = captured;
                    seed[0] = static_cast<uint8_t>(attach);
                    writeSeed(m.target, std::string(m.prefix) + suffix, seed);
                }
            }
        }
    }
}

// ---- Service names and listings ----

// A name line, then one line per entry: '1' in front when its lock is to be held.
Bytes listingSeed(const std::string& name, const std::vector<std::string>& entries,
                  bool locksHeld) {
    std::string text = name;
    for (const std::string& e : entries) {
        const bool lock = e.size() > 5 && e.compare(e.size() - 5, 5, ".lock") == 0;
        text += '\n';
        text += (lock && locksHeld) ? '1' : '0';
        text += e;
    }
    return Bytes(text.begin(), text.end());
}

void writeNameSeeds(const std::string& dir, bool registered) {
    const std::string chip(
            android::String8(zvtest::IZvChipSrvTovra::instanceName(zvexample::kDefaultInstance))
                    .c_str());
    const std::vector<std::string> entries = zvtest::entriesOf(dir);
    if (registered) {
        writeSeed("service_name_fuzzer", "chip-registered", listingSeed(chip, entries, true));
        writeSeed("service_name_fuzzer", "echo-registered",
                  listingSeed("zvseed.IEcho/default", entries, true));
        writeSeed("service_name_fuzzer", "plain-name", listingSeed("zvseed.IEcho", {}, false));
        writeSeed("service_name_fuzzer", "escaping-name",
                  listingSeed("../zvseed/IEcho", {}, false));
    } else {
        writeSeed("service_name_fuzzer", "after-shutdown", listingSeed(chip, entries, false));
    }
}

// ---- Proxy replies ----

void writeProxySeeds() {
    using namespace zvtest;
    auto service = sp<RecordingService>::make();
    const auto& table = methods();
    const Status answers[] = {Status::ok(), Status::fromServiceSpecificError(42, "chip busy"),
                              Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "not ready")};
    const char* answerNames[] = {"ok", "service-error", "exception"};
    for (size_t i = 0; i < table.size(); ++i) {
        for (size_t a = 0; a < std::size(answers); ++a) {
            service->answer = answers[a];
            Parcel request, reply;
            writeRequest(table[i], request);
            (void)service->transact(table[i].code, request, &reply, 0);
            writeSeed("proxy_reply_fuzzer", std::string(table[i].name) + "-" + answerNames[a],
                      cat({static_cast<uint8_t>(i), 0}, bytesOf(reply)));
        }
    }
    const uint32_t meta[] = {BnZvChipSrvTovra::TRANSACTION_getInterfaceVersion,
                             BnZvChipSrvTovra::TRANSACTION_getInterfaceHash};
    const char* metaNames[] = {"getInterfaceVersion", "getInterfaceHash"};
    for (size_t j = 0; j < 2; ++j) {
        Parcel request, reply;
        (void)request.writeInterfaceToken(IZvChipSrvTovra::descriptor);
        (void)service->transact(meta[j], request, &reply, 0);
        writeSeed("proxy_reply_fuzzer", metaNames[j],
                  cat({static_cast<uint8_t>(table.size() + j), 0}, bytesOf(reply)));
    }
    // The transaction itself failing (second byte 1: UNKNOWN_TRANSACTION).
    writeSeed("proxy_reply_fuzzer", "unknown-transaction", Bytes{1, 1});
}

// ---- UTF conversions ----

Bytes utf16Bytes(std::u16string_view units) {
    Bytes out{1};
    for (char16_t u : units) {
        out.push_back(static_cast<uint8_t>(u));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    return out;
}

void writeUnicodeSeeds() {
    const String16 sample = zvtest::sampleMsgPayload().stringValue;
    // UTF-8 as the parcel's reader produces it from the sample's UTF-16.
    Parcel p;
    (void)p.writeString16(sample);
    p.setDataPosition(0);
    std::string utf8;
    (void)p.readUtf8FromUtf16(&utf8);
    writeSeed("unicode_fuzzer", "utf8-sample", cat({0}, Bytes(utf8.begin(), utf8.end())));
    writeSeed("unicode_fuzzer", "utf8-served",
              cat({0}, Bytes(zvtest::kServedString.begin(), zvtest::kServedString.end())));
    writeSeed("unicode_fuzzer", "utf16-sample", utf16Bytes(sample.view()));
    writeSeed("unicode_fuzzer", "utf16-descriptor",
              utf16Bytes(zvtest::IZvChipSrvTovra::descriptor.view()));
    // What must be refused: a lone surrogate, an overlong form, a surrogate and a value past
    // U+10FFFF in UTF-8, a cut-off sequence.
    writeSeed("unicode_fuzzer", "utf16-lone-surrogate", utf16Bytes(u"a\xd800z"));
    writeSeed("unicode_fuzzer", "utf16-swapped-pair", utf16Bytes(u"\xdc00\xd800"));
    writeSeed("unicode_fuzzer", "utf8-overlong", Bytes{0, 0xc0, 0xaf});
    writeSeed("unicode_fuzzer", "utf8-surrogate", Bytes{0, 0xed, 0xa0, 0x80});
    writeSeed("unicode_fuzzer", "utf8-past-max", Bytes{0, 0xf4, 0x90, 0x80, 0x80});
    writeSeed("unicode_fuzzer", "utf8-cut", Bytes{0, 'a', 0xe2, 0x82});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus root>\n", argv[0]);
        return 2;
    }
    gRoot = argv[1];
    ::signal(SIGPIPE, SIG_IGN);
    zvfuzz::TempDir dir;
    if (dir.path().empty()) return 1;
    android::host::setServiceDirectory(dir.path());
    android::ProcessState::self()->startThreadPool();
    auto chip = sp<zvtest::RecordingService>::make();
    if (android::defaultServiceManager()->addService(String16("zvseed.IEcho/default"),
                                                     sp<zvfuzz::FrameService>::make()) !=
                android::OK ||
        android::defaultServiceManager()->addService(
                zvtest::IZvChipSrvTovra::instanceName(zvexample::kDefaultInstance), chip) !=
                android::OK) {
        std::fprintf(stderr, "zv_fuzz_seeds: cannot register the services\n");
        return 1;
    }
    writeFrameSeeds(dir.path());
    writeNameSeeds(dir.path(), true);
    if (android::host::shutdownTransport() != android::OK) return 1;
    writeNameSeeds(dir.path(), false);
    writeProxySeeds();
    writeUnicodeSeeds();
    std::printf("wrote %d seeds under %s\n", gWritten, gRoot.c_str());
    return 0;
}
