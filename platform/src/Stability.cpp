/*
 * Stamps a binder object with a stability level and reads it back; a later mark simply replaces an
 * earlier one.
 */
#include <binder/IBinder.h>
#include <binder/Stability.h>

namespace android {
namespace internal {

void Stability::markVintf(IBinder* binder) {
    binder->mStability = VINTF;
}
void Stability::markVndk(IBinder* binder) {
    binder->mStability = VENDOR;
}

Stability::Level Stability::getLevel(const IBinder* binder) {
    return static_cast<Level>(binder->mStability);
}

}  // namespace internal
}  // namespace android
