// When the transport's parts start and how they all stop together.
#pragma once

namespace binderhost {

// Called by every entry point that starts a thread or registers a service: makes sure that the
// transport is shut down in order when the process exits normally.
void transportInUse();

}  // namespace binderhost
