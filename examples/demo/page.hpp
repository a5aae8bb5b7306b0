// The demo's HTML page: the request as the demo server received it, and two live checks
// (a WebSocket echo and an event stream) that the page runs in the browser.
#pragma once

#include <string>

#include "http_message.hpp"

namespace demo {

std::string demoPage(const RequestHead& head, unsigned long long served);

}  // namespace demo
