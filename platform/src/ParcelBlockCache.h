// Where a parcel's heap storage comes from and goes back to: small blocks straight from the heap,
// large ones through a cache of the calling thread (see <binder/HostParcelCache.h>).
#pragma once

#include <cstddef>
#include <cstdint>

namespace binderhost {

// A block of at least `minimum` bytes, `wanted` if it has to be made; *capacity gets its real
// size, which may be more than either. Null, and *capacity unchanged, when memory runs out.
uint8_t* takeParcelBlock(size_t minimum, size_t wanted, size_t* capacity);
// Hands back a block that takeParcelBlock made, with the capacity it gave; any thread may.
void giveParcelBlock(uint8_t* block, size_t capacity);

}  // namespace binderhost
