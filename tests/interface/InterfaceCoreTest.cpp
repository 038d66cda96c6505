// The interface core: descriptor, per-object constants, default implementation, local lookup,
// asInterface and the stub's stability marking.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <binder/Binder.h>
#include <binder/IInterface.h>
#include <binder/LoopbackBinder.h>
#include <binder/Stability.h>
#include <binder/Trace.h>
#include <vendor/zavex/hardware/zvchipsrvtovra/BpZvChipSrvTovra.h>

#include "DefaultImplTest.h"
#include "InterfaceTestSupport.h"

namespace zvtest {
namespace {

using ::android::IInterface;
using ::android::internal::Stability;
using ::vendor::zavex::hardware::zvchipsrvtovra::BpZvChipSrvTovra;

const char16_t kDescriptorText[] = u"vendor.zavex.hardware.zvchipsrvtovra.IZvChipSrvTovra";

// The count is taken from the parts, dots included: 7 for "vendor.", 6 for "zavex.", 9 for
// "hardware.", 15 for the package's last part with its dot and 15 for the interface name, 52 in
// all. The array's terminating zero is not part of it.
TEST(Descriptor, IsTheInterfaceNameInFiftyTwoUnits) {
    EXPECT_EQ(IZvChipSrvTovra::descriptor.size(), 52u);
    EXPECT_EQ(IZvChipSrvTovra::descriptor, String16(kDescriptorText));
}

// The addresses are compared, not the texts, so an accessor that returned an equal copy would
// fail.
TEST(Descriptor, EveryObjectAndItsBinderReturnTheOneStaticObject) {
    auto service = sp<RecordingService>::make();
    sp<IZvChipSrvTovra> proxy =
            IZvChipSrvTovra::asInterface(::android::makeLoopbackBinder(service));
    sp<IBinder> binder = IInterface::asBinder(service.get());

    EXPECT_EQ(&service->getInterfaceDescriptor(), &IZvChipSrvTovra::descriptor);
    EXPECT_EQ(&proxy->getInterfaceDescriptor(), &IZvChipSrvTovra::descriptor);
    EXPECT_EQ(&binder->getInterfaceDescriptor(), &IZvChipSrvTovra::descriptor);
}

// A slash anywhere, even as the first character, makes the name count as complete. Without one,
// the descriptor and a slash go in front, so "lab" becomes the descriptor followed by "/lab". The
// last case shows that the bytes given are read as UTF-8 and not widened one by one.
TEST(InstanceName, PutsABareInstanceAfterTheDescriptorAndTakesANameWithASlashWhole) {
    const std::u16string descriptor = kDescriptorText;
    const struct {
        const char* given;
        std::u16string name;
    } cases[] = {
            {"default", descriptor + u"/default"},
            {"lab", descriptor + u"/lab"},
            {"", descriptor + u"/"},  // refused where it is used, as any bad name
            {"vendor.other.IOther/default", u"vendor.other.IOther/default"},
            {"/x", u"/x"},
            {"a/b/c", u"a/b/c"},
            {"gr\u00fc\u00dfe", descriptor + u"/gr\u00fc\u00dfe"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IZvChipSrvTovra::instanceName(c.given), String16(c.name)) << c.given;
    }
    EXPECT_EQ(IZvChipSrvTovra::instanceName(std::string("lab")), String16(descriptor + u"/lab"));
}

TEST(InterfaceConstants, StubsAndProxiesCarryVersionTwoAndTheDefinitionHash) {
    auto service = sp<RecordingService>::make();
    // The proxy is constructed directly, not through asInterface, so its own members can be read
    // beside the stub's in one loop.
    auto proxy = sp<BpZvChipSrvTovra>::make(::android::makeLoopbackBinder(service));
    const IZvChipSrvTovra* objects[] = {service.get(), proxy.get()};
    for (const IZvChipSrvTovra* object : objects) {
        EXPECT_EQ(object->interfaceVersion, 2);
        // The hash that the build computes from the definition under aidl/.
        EXPECT_EQ(object->interfaceHash, ZV_DEFINITION_HASH);
    }
    EXPECT_EQ(service->getInterfaceVersion(), 2);
    EXPECT_EQ(service->getInterfaceHash(), ZV_DEFINITION_HASH);
}

// A stub is VINTF-stable before the service's own constructor runs.
class StabilityProbe : public RecordingService {
  public:
    // Member initializers run after the base class constructors and before this constructor's
    // body. The level recorded here is therefore the one the bases set, and marking the stub any
    // later would be seen as a different level.
    StabilityProbe() : levelSeenByConstructor(Stability::getLevel(this)) {}
    const Stability::Level levelSeenByConstructor;
};

TEST(Stub, IsMarkedVintfBeforeTheServiceConstructorRuns) {
    auto probe = sp<StabilityProbe>::make();
    EXPECT_EQ(probe->levelSeenByConstructor, Stability::VINTF);
    EXPECT_EQ(Stability::getLevel(probe.get()), Stability::VINTF);
}

// The near misses each defeat a shortcut: a prefix comparison would accept the shorter or longer
// name, and a comparison of lengths alone would accept the one whose last unit is changed from "a"
// to "O".
TEST(QueryLocalInterface, MatchesExactlyTheDescriptor) {
    const std::u16string full(kDescriptorText);
    const struct {
        const char* what;
        String16 descriptor;
        bool matches;
    } cases[] = {
            {"the descriptor", String16(full), true},
            {"one unit shorter", String16(full.substr(0, full.size() - 1)), false},
            {"one unit longer", String16(full + u"2"), false},
            {"the descriptor with its last unit changed",
             String16(full.substr(0, full.size() - 1) + u"O"), false},
            {"empty", String16(), false},
    };
    auto service = sp<RecordingService>::make();
    sp<IBinder> binder = IInterface::asBinder(service.get());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sp<IInterface> local = binder->queryLocalInterface(c.descriptor);
        if (c.matches) {
            // The lookup must give the service object itself, viewed as IInterface, and not some
            // wrapper around it.
            EXPECT_EQ(local.get(), static_cast<IInterface*>(service.get()));
        } else {
            EXPECT_EQ(local, nullptr);
        }
    }
}

TEST(AsInterface, NullBinderGivesNull) {
    EXPECT_EQ(IZvChipSrvTovra::asInterface(nullptr), nullptr);
}

TEST(AsInterface, LocalStubIsReturnedItselfAndCalledDirectly) {
    auto service = sp<RecordingService>::make();
    sp<IZvChipSrvTovra> iface = IZvChipSrvTovra::asInterface(IInterface::asBinder(service.get()));
    // Fatal on failure, because the checks after it only make sense for a direct call on the
    // service.
    ASSERT_EQ(iface.get(), service.get());

    ::android::binder::TraceRecorder recorder;
    int32_t result = 0;
    {
        // A call that builds any parcel fails under this limit: a direct call builds none.
        Parcel::ScopedWriteLimit noParcels(0);
        EXPECT_TRUE(iface->tovraTest(&result).isOk());
    }
    EXPECT_EQ(result, servedInt(BnZvChipSrvTovra::TRANSACTION_tovraTest));
    EXPECT_EQ(service->calls, std::vector<std::string>{"tovraTest()"});
    // The recorder has been in place since before the call, so an empty list means that the direct
    // call opened no trace section either.
    EXPECT_TRUE(recorder.events().empty());
}

TEST(AsInterface, EachCallOnARemoteMakesANewProxyOnTheSameBinder) {
    auto service = sp<RecordingService>::make();
    sp<IBinder> remote = ::android::makeLoopbackBinder(service);
    sp<IZvChipSrvTovra> first = IZvChipSrvTovra::asInterface(remote);
    sp<IZvChipSrvTovra> second = IZvChipSrvTovra::asInterface(remote);

    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Proxies are not cached: the same remote binder gives two distinct objects. Identity has to
    // be compared through asBinder, as the last two lines do, since both proxies lead to the same
    // remote.
    EXPECT_NE(first, second);
    EXPECT_NE(first.get(), static_cast<IZvChipSrvTovra*>(service.get()));
    EXPECT_EQ(IInterface::asBinder(first.get()), remote);
    EXPECT_EQ(IInterface::asBinder(second.get()), remote);
}

// A local binder of some other interface.
class OtherBinder : public ::android::BBinder {
  public:
    std::vector<uint32_t> codes;

  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        // Recorded before the base class rejects the code, so the test can see that the
        // transaction arrived although it failed.
        codes.push_back(code);
        return BBinder::onTransact(code, data, reply, flags);
    }
};

// Derived from DefaultImplTest because it needs the slot empty: with no default implementation
// registered, nothing but the binder can answer the call.
class AsInterfaceOfAnotherBinder : public DefaultImplTest {};

TEST_F(AsInterfaceOfAnotherBinder, GivesAProxyWhoseCallsAreTransactions) {
    auto other = sp<OtherBinder>::make();
    sp<IZvChipSrvTovra> proxy = IZvChipSrvTovra::asInterface(other);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(IInterface::asBinder(proxy.get()), other);

    // An arbitrary value that must survive, as a failed transaction leaves the caller's
    // out-parameter alone.
    int32_t result = 17;
    Status status = proxy->tovraTest(&result);
    EXPECT_EQ(status.exceptionCode(), Status::EX_TRANSACTION_FAILED);
    EXPECT_EQ(status.transactionError(), ::android::UNKNOWN_TRANSACTION);
    EXPECT_EQ(result, 17);
    EXPECT_EQ(other->codes, std::vector<uint32_t>{BnZvChipSrvTovra::TRANSACTION_tovraTest});
}

// ---- setDefaultImpl / getDefaultImpl ----

// Sets *destroyed when the last reference goes.
class Witness : public RecordingService {
  public:
    explicit Witness(bool* destroyed) : mDestroyed(destroyed) {}
    ~Witness() override { *mDestroyed = true; }

  private:
    bool* mDestroyed;
};

class SetDefaultImpl : public DefaultImplTest {};

// Null is tried on an empty slot and on a filled one, since a refusal that still cleared the slot
// would pass the first half.
TEST_F(SetDefaultImpl, NullIsRefusedAndKeepsTheRegisteredOne) {
    EXPECT_FALSE(IZvChipSrvTovra::setDefaultImpl(nullptr));
    EXPECT_EQ(IZvChipSrvTovra::getDefaultImpl(), nullptr);

    auto a = sp<RecordingService>::make();
    ASSERT_TRUE(IZvChipSrvTovra::setDefaultImpl(a));
    EXPECT_FALSE(IZvChipSrvTovra::setDefaultImpl(nullptr));
    EXPECT_EQ(IZvChipSrvTovra::getDefaultImpl(), a);
}

TEST_F(SetDefaultImpl, ASecondRegistrationReplacesAndReleasesTheFirst) {
    bool aDestroyed = false;
    // The temporary pointer is gone at the end of this statement, so the slot holds the only
    // reference. That the witness is still alive on the next line shows that the slot owns it, and
    // replacing it must then destroy it at once.
    ASSERT_TRUE(IZvChipSrvTovra::setDefaultImpl(sp<Witness>::make(&aDestroyed)));
    ASSERT_FALSE(aDestroyed);

    auto b = sp<RecordingService>::make();
    EXPECT_TRUE(IZvChipSrvTovra::setDefaultImpl(b));
    EXPECT_TRUE(aDestroyed);
    EXPECT_EQ(IZvChipSrvTovra::getDefaultImpl(), b);
}

TEST_F(SetDefaultImpl, GetDefaultImplRefersToTheSlotItself) {
    // Bound as a reference, not copied. The same variable reads null before the registration and
    // the new object after it, so a caller who needs a stable value has to take a copy of the
    // pointer.
    const sp<IZvChipSrvTovra>& slot = IZvChipSrvTovra::getDefaultImpl();
    EXPECT_EQ(&slot, &IZvChipSrvTovra::default_impl);
    EXPECT_EQ(slot, nullptr);

    auto impl = sp<RecordingService>::make();
    ASSERT_TRUE(IZvChipSrvTovra::setDefaultImpl(impl));
    EXPECT_EQ(slot, impl);
}

}  // namespace
}  // namespace zvtest
