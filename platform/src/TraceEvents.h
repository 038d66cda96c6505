// What the transport adds to trace sections, inside the platform: arguments on the calling
// thread's innermost open section, flows that link a client's section to the service's section
// of the same transaction in another process, and the catch of a section's name.
//
// Each call costs one relaxed atomic load while no trace sink is installed.
//
// A flow: the client calls traceFlowOut() inside its section and sends the id it returns with the
// transaction (0: tracing is off, send none); the service's binder thread calls traceFlowIn(id)
// once it has read the transaction and before the service's section begins. In the trace file
// the two become a flow start ("ph":"s", bound to the client's enclosing section) and a flow end
// ("ph":"f" without a binding point, which binds it to the next section to begin on that thread),
// so a viewer draws an arrow between the two sections once the processes' files are merged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <type_traits>

#include <utils/Errors.h>

namespace android {
namespace binder {

// One argument of a section: a name and a value that is written as a JSON number, a JSON string,
// or a status by its name ("DEAD_OBJECT"). It refers to the caller's text, which
// traceSectionArgs copies.
class TraceArg {
  public:
    enum class Kind { kSigned, kUnsigned, kText, kStatus };

    template <typename Int,
              std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool>, int> = 0>
    TraceArg(const char* name, Int value)
        : mName(name),
          mKind(std::is_signed_v<Int> ? Kind::kSigned : Kind::kUnsigned),
          mSigned(static_cast<int64_t>(value)),
          mUnsigned(static_cast<uint64_t>(value)) {}
    TraceArg(const char* name, std::string_view text)
        : mName(name), mKind(Kind::kText), mText(text) {}
    // Names the status only when a sink writes it, so that passing one costs nothing while
    // tracing is off.
    static TraceArg status(const char* name, status_t status) {
        TraceArg arg(name, static_cast<int64_t>(status));
        arg.mKind = Kind::kStatus;
        return arg;
    }

    const char* name() const { return mName; }
    Kind kind() const { return mKind; }
    int64_t signedValue() const { return mSigned; }  // kSigned and kStatus
    uint64_t unsignedValue() const { return mUnsigned; }
    std::string_view text() const { return mText; }

  private:
    const char* mName;
    Kind mKind;
    int64_t mSigned = 0;
    uint64_t mUnsigned = 0;
    std::string_view mText;
};

// Adds `args` to the innermost section open on this thread; they are written with its end. An
// argument named again replaces the earlier value. Dropped when no section is open.
void traceSectionArgs(std::initializer_list<TraceArg> args);

// Starts a flow inside the calling thread's open section; returns its id, unique among the
// processes of one machine, or 0 while tracing is off.
uint64_t traceFlowOut();

// Ends the flow `id` (as received from the sending process; 0 is none) at the next section to
// begin on this thread.
void traceFlowIn(uint64_t id);

// The name of the first section that a thread begins while the catch is armed: how the serving
// side learns which method a transaction code is, as a stub names the section it opens for a call
// after the method. Installed sinks or none, sections are caught alike.
struct SectionNameCatch {
    // A section name is a label: a longer one is cut.
    static constexpr size_t kMaxName = 128;
    char name[kMaxName] = {};
    size_t size = 0;
    bool caught = false;
};

// Arms `target` on the calling thread (null disarms what is armed). The first section begun on
// the thread afterwards is copied into `target`, which sets `caught` and disarms it. While no
// thread has a catch armed, a section pays nothing for this.
void catchFirstSectionName(SectionNameCatch* target);

}  // namespace binder
}  // namespace android
