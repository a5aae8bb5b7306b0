// Entry point of kodaru-launcher. Command-line arguments are ignored.
#include "proxy.hpp"

int main() {
  return kodaru::launcherMain();
}
