// The launcher's front service pointed at an upstream port that is already listening, without
// the child process and the probe: for valgrind, which cannot run the launcher itself (it
// lacks pidfd_open). bench/dev/cg_proxy.sh counts instructions per proxied request with it.
#include <cstdlib>

#include "http/server.hpp"
#include "proxy.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  kodaru::http::Server::prestartWorkers();
  kodaru::serveFront(std::atoi(argv[1]));
}
