// A helper for the tests of port/helper_process.hpp (helper_process_test.cpp): it
// takes its channel as a real helper does and answers each command, sent with a
// file, with one reply (a length, then that many bytes). Only the probes of what it
// inherited and may do with its file look at the platform.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
extern char** environ;
#endif

#include "port/environment.hpp"
#include "port/helper_process.hpp"
#include "helper_child.hpp"

namespace {

using namespace hm::port;
using hm::test::ChildCommand;
using hm::test::ChildOp;

bool reply(ServiceChannel& channel, const std::string& text) {
  const auto length = static_cast<uint32_t>(text.size());
  return channel.send(&length, sizeof length) && channel.send(text.data(), text.size());
}

std::string environment() {
  std::string out;
#if defined(_WIN32)
  // In UTF-16: the C library's copy is in the system's code page.
  wchar_t* all = ::GetEnvironmentStringsW();
  for (const wchar_t* e = all; *e; e += std::wcslen(e) + 1) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, e, -1, nullptr, 0, nullptr, nullptr);
    std::string line(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, e, -1, line.data(), n, nullptr, nullptr);
    line.pop_back();  // its NUL
    out += line + "\n";
  }
  ::FreeEnvironmentStringsW(all);
#else
  for (char** e = environ; *e; ++e) out += std::string(*e) + "\n";
#endif
  return out;
}

// Whether the descriptor or handle `value` of the process that started this one is
// open here too.
bool holds(uint64_t value) {
#if defined(_WIN32)
  // A handle of its own may have that value too, but none of those is inheritable;
  // an inherited handle stays so.
  DWORD flags = 0;
  const HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
  return ::GetHandleInformation(h, &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
#else
  return ::fcntl(static_cast<int>(value), F_GETFD) >= 0;
#endif
}

// Whether writing to the handed file through its own descriptor or handle works.
bool can_write(const ReceivedFile& file) {
#if defined(_WIN32)
  DWORD n = 0;
  return ::WriteFile(reinterpret_cast<HANDLE>(file.native()), "x", 1, &n, nullptr) && n == 1;
#else
  return ::write(static_cast<int>(file.native()), "x", 1) == 1;
#endif
}

// The standard streams: the input at its end at once, the outputs taking writes.
std::string standard_streams() {
  const bool input_ended = std::getchar() == EOF && std::feof(stdin);
  const bool output = std::fputs("out\n", stdout) >= 0 && std::fflush(stdout) == 0;
  const bool error = std::fputs("err\n", stderr) >= 0 && std::fflush(stderr) == 0;
  return std::string(input_ended ? "input ended" : "input open") + (output ? ", output writable" : ", no output") +
         (error ? ", error writable" : ", no error");
}

std::string allocate(uint64_t bytes) {
  try {
    std::unique_ptr<char[]> block(new char[bytes]);
    std::memset(block.get(), 1, bytes);  // committed and resident, not only reserved
    return block[bytes - 1] == 1 ? "allocated" : "?";
  } catch (const std::bad_alloc&) {
    return "refused";
  }
}

// Starts a helper of its own (this program), sets it spinning, names its process id
// in the file `report` and waits for it to end.
int start_grandchild(const std::filesystem::path& report) {
  HelperLaunch launch;
  launch.program = executable_path();
  HelperProcess grandchild(launch);
  const HelperFile any(launch.program);
  // Its first answer shows that it has taken its channel, and with it whatever ties
  // it to this process.
  const ChildCommand first{ChildOp::arguments}, spin{ChildOp::spin};
  uint32_t length = 1;
  if (!grandchild.send(&first, sizeof first, any) ||
      grandchild.receive(reinterpret_cast<char*>(&length), sizeof length, HelperProcess::Deadline::max()) !=
          sizeof length ||
      length != 0 || !grandchild.send(&spin, sizeof spin, any)) {
    return 3;
  }
  std::filesystem::path written = report;
  written += ".part";
  std::ofstream(written) << grandchild.id();
  std::filesystem::rename(written, report);
  char byte;
  grandchild.receive(&byte, 1, HelperProcess::Deadline::max());
  return 4;  // it should not have ended first
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 3 && std::string(argv[1]) == hm::test::kGrandchildFlag) return start_grandchild(argv[2]);
    ServiceChannel channel(argc, argv);
    ChildCommand command;
    while (auto file = channel.receive(&command, sizeof command)) {
      std::string answer;
      switch (command.op) {
        case ChildOp::file: {
          if (!file->valid()) {
            answer = "no file";
            break;
          }
          const bool writable = can_write(*file);
          const MappedFile mapped(std::move(*file));
          answer = std::string(writable ? "writable: " : "read-only: ") + std::string(mapped.data());
          break;
        }
        case ChildOp::arguments:
          for (const auto& a : channel.arguments()) answer += a + "\n";
          break;
        case ChildOp::environment:
          answer = environment();
          break;
        case ChildOp::standard_streams:
          answer = standard_streams();
          break;
        case ChildOp::holds:
          answer = holds(command.value) ? "held" : "not held";
          break;
        case ChildOp::allocate:
          answer = allocate(command.value);
          break;
        case ChildOp::silence:
          continue;  // the next command is answered
        case ChildOp::spin: {
          volatile uint64_t n = 0;
          for (;;) n = n + 1;
        }
        case ChildOp::exit:
          return 0;
      }
      if (!reply(channel, answer)) return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "helper_child: %s\n", e.what());
    return 2;
  }
}
