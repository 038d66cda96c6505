// Recording of transactions: off until the file writer lands.
#include "Recorder.h"

namespace binderhost {

bool recordingEnabled() {
    return false;
}

void recordTransaction(const RecordedTransaction&) {}

}  // namespace binderhost
