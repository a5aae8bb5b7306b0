// The launcher: start-up, supervision, host channel, request handling.
#include "proxy.hpp"

namespace kodaru {

int launcherMain() { return 1; }

}  // namespace kodaru
