#include "extract_helper/sandbox.hpp"

#include <linux/capability.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace hm::kb {
namespace {

std::runtime_error failure(const std::string& what, int error) {
  return std::runtime_error(what + ": " + std::strerror(error));
}

void limit(int resource, rlim_t value, const char* name) {
  const rlimit r{value, value};
  if (::setrlimit(resource, &r) != 0) throw failure(std::string("cannot set ") + name, errno);
}

Sandbox enter_namespaces() {
  Sandbox entered;
  // Without a user namespace, only a process with CAP_SYS_ADMIN (root) may make the
  // other two. A machine may allow neither, or the process may have threads.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) == 0) {
    entered = {true, true, true};
  } else if (::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0) {
    entered = {false, true, true};
  }
  // Entering a user namespace made the process undumpable, which also hides its
  // /proc entries from its own user (the service); core files stay off by RLIMIT_CORE.
  if (entered.user_namespace) ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  return entered;
}

void drop_capabilities() {
  // Emptying the bounding set needs CAP_SETPCAP, which a process without
  // capabilities lacks; it cannot gain any then either (no_new_privs).
  for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) != 0) throw failure("cannot drop capabilities", errno);
}

using Filter = std::unique_ptr<void, void (*)(scmp_filter_ctx)>;

void allow(const Filter& filter, int call) {
  const int error = ::seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, call, 0);
  if (error != 0) throw failure("cannot build the system call filter", -error);
}

void allow_if(const Filter& filter, int call, scmp_arg_cmp condition) {
  const int error = ::seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, call, 1, condition);
  if (error != 0) throw failure("cannot build the system call filter", -error);
}

void load_filter() {
  Filter filter(::seccomp_init(SCMP_ACT_ERRNO(EPERM)), &::seccomp_release);
  if (!filter) throw std::runtime_error("cannot build the system call filter");
  // Every thread (a sanitizer build has one of its own), and nothing of another
  // architecture's system calls, whose numbers mean other calls.
  if (::seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_TSYNC, 1) != 0 ||
      ::seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) != 0) {
    throw std::runtime_error("cannot set up the system call filter");
  }
  for (const int call : {
           // Reading the mapped document and the descriptors it holds, writing on them.
           SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(write), SCMP_SYS(writev),
           SCMP_SYS(lseek), SCMP_SYS(close),
           // Memory.
           SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect), SCMP_SYS(brk),
           SCMP_SYS(madvise),
           // Requests in and answers out, on the socket it was started with.
           SCMP_SYS(recvmsg), SCMP_SYS(recvfrom), SCMP_SYS(sendmsg), SCMP_SYS(sendto),
           // Locks, signals it raises itself, time (the sanitizers' own thread sleeps
           // and reads the process's resident size), ending.
           SCMP_SYS(futex), SCMP_SYS(restart_syscall), SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigprocmask),
           SCMP_SYS(rt_sigaction), SCMP_SYS(sigaltstack), SCMP_SYS(getpid), SCMP_SYS(gettid),
           SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday), SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep),
           SCMP_SYS(getrusage), SCMP_SYS(sched_yield), SCMP_SYS(getrandom), SCMP_SYS(exit),
           SCMP_SYS(exit_group)}) {
    allow(filter, call);
  }
  // abort() signals its own process only; limits may be read, not changed.
  allow_if(filter, SCMP_SYS(tgkill), SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid())));
  allow_if(filter, SCMP_SYS(prlimit64), SCMP_A2(SCMP_CMP_EQ, 0));
  const int error = ::seccomp_load(filter.get());
  if (error != 0) throw failure("cannot load the system call filter", -error);
}

}  // namespace

Sandbox enter_sandbox() {
  limit(RLIMIT_FSIZE, 0, "RLIMIT_FSIZE");
  limit(RLIMIT_NOFILE, kMaxFiles, "RLIMIT_NOFILE");
  limit(RLIMIT_NPROC, 0, "RLIMIT_NPROC");
  const Sandbox entered = enter_namespaces();
  drop_capabilities();
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) throw failure("cannot set no_new_privs", errno);
  load_filter();
  return entered;
}

}  // namespace hm::kb
