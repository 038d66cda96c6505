// Stability levels of binder objects: which partitions may rely on an object's interface.
#pragma once

#include <cstdint>

namespace android {

class IBinder;

namespace internal {

class Stability final {
  public:
    enum Level : int32_t {
        UNDECLARED = 0,
        VENDOR = 0b000011,
        SYSTEM = 0b001100,
        VINTF = 0b111111,
    };

    // Marks `binder` as a frozen vendor-interface object. Done once, while it is constructed.
    static void markVintf(IBinder* binder);
    // Marks `binder` as usable within the vendor partition only.
    static void markVndk(IBinder* binder);
    static Level getLevel(const IBinder* binder);

    Stability() = delete;
};

}  // namespace internal
}  // namespace android
