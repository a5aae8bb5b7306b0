// Shared pieces of the fault tests: the launcher in front of the fault fixture, and what
// /proc tells about a running launcher (descriptors, sockets by role, CPU time, memory).
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support.hpp"

namespace e2e {

// The launcher with the fault fixture as ./user-server and a fake host, started and announced.
struct FaultFront {
  explicit FaultFront(const std::vector<std::string>& env = {}) {
    std::filesystem::create_symlink(kFixtures + "/fault_server", dir / "user-server");
    std::vector<std::string> all{"PATH=/usr/bin:/bin", "KODARU_IPC_PATH=" + host.path()};
    all.insert(all.end(), env.begin(), env.end());
    run.emplace(dir, all);
    run->netns();
    started = host.nextFrame().value_or("");
  }
  pid_t launcher() const { return run->pid(); }
  // The user server's pid and port, from the file it writes before listening.
  std::pair<pid_t, int> userServer() const {
    std::istringstream in(readFile(dir / "user-server.info"));
    pid_t pid = 0;
    int port = 0;
    in >> pid >> port;
    return {pid, port};
  }
  int connect() { return run->connect(); }

  TempDir dir;
  FakeHost host{dir / "host.sock"};
  std::optional<LauncherRun> run;
  std::string started;
};

inline std::string get(const std::string& path, const std::string& fields = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: fault.test\r\n" + fields + "\r\n";
}

// Descriptors of a process, with its TCP sockets sorted by role.
struct Descriptors {
  int total = 0;
  int frontClients = 0;  // accepted client connections (local port 3000)
  int upstream = 0;      // connections to the user server
  int otherTcp = 0;      // the listener and anything else
};

// Socket inode -> (local port, remote port), from the process's own network namespace.
inline std::map<std::string, std::pair<int, int>> tcpSockets(pid_t pid) {
  std::map<std::string, std::pair<int, int>> out;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      auto port = [](const std::string& addr) {
        return static_cast<int>(std::stoul(addr.substr(addr.find(':') + 1), nullptr, 16));
      };
      out[inode] = {port(local), port(remote)};
    }
  }
  return out;
}

inline Descriptors descriptors(pid_t pid, int userPort) {
  Descriptors d;
  auto sockets = tcpSockets(pid);
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (!fds) return d;
  while (dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    ++d.total;
    char target[256] = {};
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    std::string link(target, n > 0 ? static_cast<size_t>(n) : 0);
    if (!link.starts_with("socket:[")) continue;
    auto it = sockets.find(link.substr(8, link.size() - 9));
    if (it == sockets.end()) continue;
    auto [local, remote] = it->second;
    if (local == 3000 && remote != 0) {
      ++d.frontClients;
    } else if (remote == userPort) {
      ++d.upstream;
    } else {
      ++d.otherTcp;
    }
  }
  ::closedir(fds);
  return d;
}

// Every descriptor with what it points to, and the ports of TCP sockets still in the table;
// for failure messages.
inline std::string describeDescriptors(pid_t pid) {
  auto sockets = tcpSockets(pid);
  std::string out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (!fds) return out;
  while (dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    char target[256] = {};
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    std::string link(target, n > 0 ? static_cast<size_t>(n) : 0);
    out += std::string(e->d_name) + "->" + link;
    if (link.starts_with("socket:[")) {
      auto it = sockets.find(link.substr(8, link.size() - 9));
      if (it != sockets.end()) {
        out +=
            "(" + std::to_string(it->second.first) + "," + std::to_string(it->second.second) + ")";
      }
    }
    out += " ";
  }
  ::closedir(fds);
  return out;
}

// User plus system CPU time of a process, in clock ticks.
inline long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream f(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && f >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

inline long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Waits (bounded) until pred holds, polling; there is no event to wait on for /proc.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kodaru::testing::scaled(10s)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Raises this process's descriptor limit (and so the limit of launchers started after it).
inline bool raiseDescriptorLimit(rlim_t want) {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur >= want) return true;
  r.rlim_cur = want;
  if (r.rlim_max < want) r.rlim_max = want;
  return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
}

}  // namespace e2e
