#include "port/process.hpp"

#include <sys/resource.h>

#include <csignal>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace hm::port {

void prepare_service_process() {
  std::signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
  // Blocks of a megabyte or more (a large request body, its parsed form, its answer)
  // come straight from the system and go back to it when freed; glibc would
  // otherwise raise this threshold after the first such block and keep the memory
  // of every later large request in its heap.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  if (rlimit l{}; getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    setrlimit(RLIMIT_NOFILE, &l);
  }
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

std::optional<uint64_t> descriptor_limit() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(l.rlim_cur);
}

}  // namespace hm::port
