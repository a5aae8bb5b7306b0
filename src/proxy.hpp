// The launcher: start-up, supervision, host channel, request handling.
#pragma once

namespace kodaru {

// Runs the launcher; never returns normally.
int launcherMain();

}  // namespace kodaru
