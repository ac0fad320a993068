#include "port/cpu.hpp"

#include <windows.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace hm::port {
namespace {

// Cores with at least one logical processor in this process's affinity mask. The
// mask covers the process's processor group only, as does the system's default
// scheduling of its threads.
int cores_in_affinity() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) || process_mask == 0) return 0;
  DWORD size = 0;
  ::GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &size);
  if (size == 0) return 0;
  std::vector<unsigned char> buffer(size);
  auto* info = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data());
  if (!::GetLogicalProcessorInformationEx(RelationProcessorCore, info, &size)) return 0;
  GROUP_AFFINITY own{};
  if (!::GetThreadGroupAffinity(::GetCurrentThread(), &own)) return 0;
  int cores = 0;
  for (DWORD at = 0; at < size;) {
    auto* entry = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data() + at);
    for (WORD g = 0; g < entry->Processor.GroupCount; ++g) {
      const GROUP_AFFINITY& affinity = entry->Processor.GroupMask[g];
      if (affinity.Group == own.Group && (affinity.Mask & process_mask) != 0) {
        ++cores;
        break;
      }
    }
    at += entry->Size;
  }
  return cores;
}

}  // namespace

int physical_cores() {
  static const int n = [] {
    if (int cores = cores_in_affinity(); cores > 0) return cores;
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }();
  return n;
}

}  // namespace hm::port
