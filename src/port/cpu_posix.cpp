/*
 * Counts the distinct package and core pairs that sysfs gives for the processors in the caller's
 * affinity mask.
 */
#include "port/cpu.hpp"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace hm::port {

int physical_cores() {
  // Set once, by the first call; later affinity changes go unnoticed.
  static const int n = [] {
    // Core ids can repeat across packages, so the pair is the key: two hyper-threads both reading
    // (0, 3) add one entry.
    std::set<std::pair<std::string, std::string>> cores;
    int logical = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        ++logical;
        const std::string topo = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        std::string package, core;
        std::ifstream(topo + "physical_package_id") >> package;
        std::ifstream(topo + "core_id") >> core;
        if (core.empty()) core = "cpu" + std::to_string(cpu);  // unknown: count it alone
        cores.emplace(package, core);
      }
    }
    if (!cores.empty()) return static_cast<int>(cores.size());
    if (logical > 0) return logical;
    // Reached when the affinity call fails; hardware_concurrency() may return 0, hence the floor.
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }();
  return n;
}

}  // namespace hm::port
