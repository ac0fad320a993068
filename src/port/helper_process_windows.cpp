#include "port/helper_process.hpp"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>
#include <random>
#include <stdexcept>
#include <utility>

#include "port/environment.hpp"
#include "port/win32_text.hpp"

namespace hm::port {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// How the command line names the channel's handle, before the helper's arguments.
constexpr std::wstring_view kChannelArgument = L"--channel=";
// Bytes each way that the pipe holds; messages are far smaller.
constexpr DWORD kPipeBuffer = 64 * 1024;

std::runtime_error failure(const std::string& what, DWORD error = ::GetLastError()) {
  return std::runtime_error(what + ": " + win32::error_text(error));
}

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// A handle closed however start-up ends.
class Owned {
 public:
  Owned() = default;
  explicit Owned(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Owned() { reset(); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Owned& operator=(Owned&& other) noexcept {
    reset();
    h_ = std::exchange(other.h_, nullptr);
    return *this;
  }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// `argument` as the C runtime and CommandLineToArgvW read it back (and as
// ServiceChannel does).
void append_argument(std::wstring& line, std::wstring_view argument) {
  line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += argument;
    return;
  }
  line += L'"';
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < argument.size() && argument[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == argument.size()) {
      line.append(backslashes * 2, L'\\');  // they precede the closing quote
      break;
    }
    if (argument[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += argument[i];
  }
  line += L'"';
}

// The words of a command line, by the rules append_argument writes for: the
// program's name ends at the first blank outside quotes and keeps its backslashes.
std::vector<std::wstring> split_command_line(std::wstring_view line) {
  std::vector<std::wstring> words;
  size_t i = 0;
  std::wstring word;
  for (bool quoted = false; i < line.size(); ++i) {
    if (line[i] == L'"') {
      quoted = !quoted;
    } else if (!quoted && (line[i] == L' ' || line[i] == L'\t')) {
      break;
    } else {
      word += line[i];
    }
  }
  words.push_back(std::move(word));
  for (;;) {
    while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
    if (i == line.size()) break;
    word.clear();
    for (bool quoted = false; i < line.size();) {
      const wchar_t c = line[i];
      if (!quoted && (c == L' ' || c == L'\t')) break;
      if (c == L'\\') {
        size_t backslashes = 0;
        while (i < line.size() && line[i] == L'\\') {
          ++i;
          ++backslashes;
        }
        if (i < line.size() && line[i] == L'"') {
          word.append(backslashes / 2, L'\\');
          if (backslashes % 2 == 1) {
            word += L'"';
            ++i;
          }
        } else {
          word.append(backslashes, L'\\');
        }
      } else if (c == L'"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
          word += L'"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        word += c;
        ++i;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

std::chrono::nanoseconds duration_of(const FILETIME& t) {
  return std::chrono::nanoseconds((static_cast<int64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime) * 100);
}

// The environment block CreateProcessW takes: NAME=value texts, each ended by a
// NUL, and one NUL more (two when there are none).
std::wstring environment_block(const std::vector<std::string>& environment) {
  std::wstring block;
  for (const auto& e : environment) {
    block += win32::widen(e);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// The job the helper runs in: what bounds it, and what kills it when the job's
// handle closes.
Owned make_job(const HelperLaunch& launch) {
  Owned job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) throw failure("cannot make a job for the helper");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  auto& basic = limits.BasicLimitInformation;
  // DIE_ON_UNHANDLED_EXCEPTION: a crash ends the helper at once, where the system
  // would otherwise keep it for a crash dialog or report.
  basic.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION |
                     JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
  basic.ActiveProcessLimit = 1;
  if (launch.memory != 0) {
    basic.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limits.ProcessMemoryLimit = static_cast<SIZE_T>(launch.memory);
  }
  if (launch.cpu_time.count() > 0) {
    basic.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_TIME;
    basic.PerProcessUserTimeLimit.QuadPart = launch.cpu_time.count() * 10'000;  // 100 ns units
  }
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    throw failure("cannot limit the helper's job");
  }
  JOBOBJECT_BASIC_UI_RESTRICTIONS ui{JOB_OBJECT_UILIMIT_DESKTOP | JOB_OBJECT_UILIMIT_DISPLAYSETTINGS |
                                     JOB_OBJECT_UILIMIT_EXITWINDOWS | JOB_OBJECT_UILIMIT_GLOBALATOMS |
                                     JOB_OBJECT_UILIMIT_HANDLES | JOB_OBJECT_UILIMIT_READCLIPBOARD |
                                     JOB_OBJECT_UILIMIT_SYSTEMPARAMETERS | JOB_OBJECT_UILIMIT_WRITECLIPBOARD};
  if (!::SetInformationJobObject(job.get(), JobObjectBasicUIRestrictions, &ui, sizeof ui)) {
    throw failure("cannot limit the helper's job");
  }
  return job;
}

// A pipe of one instance under a name no other pipe has: the service's end,
// overlapped (so that reads can wait with a deadline), and the helper's end,
// inheritable, already connected so that nobody else can be.
std::pair<Owned, Owned> make_channel() {
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    wchar_t name[96];
    std::swprintf(name, 96, L"\\\\.\\pipe\\hollowmere-helper-%lu-%08x%08x", ::GetCurrentProcessId(), random(),
                  random());
    Owned service(::CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                     kPipeBuffer, kPipeBuffer, 0, nullptr));
    if (!service) {
      if (::GetLastError() == ERROR_ACCESS_DENIED && attempt < 8) continue;  // the name is taken
      throw failure("cannot make a pipe for the helper");
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Owned helper(::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
    if (!helper) throw failure("cannot open the helper's end of its pipe");
    Owned event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED connecting{};
    connecting.hEvent = event.get();
    DWORD n = 0;
    if (!::ConnectNamedPipe(service.get(), &connecting)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_IO_PENDING) {
        if (!::GetOverlappedResult(service.get(), &connecting, &n, TRUE)) throw failure("cannot connect the pipe");
      } else if (error != ERROR_PIPE_CONNECTED) {
        throw failure("cannot connect the pipe", error);
      }
    }
    return {std::move(service), std::move(helper)};
  }
}

Owned open_null(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Owned h(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!h) throw failure("cannot open the null device");
  return h;
}

// The attribute list of CreateProcessW that names the only handles a child inherits.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) throw failure("cannot start the helper");
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list_);
      throw failure("cannot start the helper");
    }
  }
  ~InheritedHandles() { ::DeleteProcThreadAttributeList(list_); }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // read by CreateProcessW, so kept until then
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

HelperFile::HelperFile(const fs::path& path) {
  // Shared as a POSIX descriptor is: others may go on writing, renaming and deleting
  // the file. Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened.
  Owned file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) throw failure("cannot open " + path_to_utf8(path));
  // Pipes and character devices (NUL, CON, COM1) are no files.
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    throw std::runtime_error(path_to_utf8(path) + " is not a regular file");
  }
  size_ = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  handle_ = reinterpret_cast<std::intptr_t>(file.release());
}

HelperFile::~HelperFile() { ::CloseHandle(as_handle(handle_)); }

size_t HelperFile::read(char* out, size_t size) {
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (!::ReadFile(as_handle(handle_), out, want, &n, nullptr)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF) return 0;
    throw std::runtime_error(win32::error_text(error));
  }
  return n;
}

struct HelperProcess::State {
  Owned job;
  Owned process;
  Owned thread;  // the helper's first thread
  Owned pipe;    // the service's end of the channel
  int64_t id = -1;
  std::chrono::nanoseconds spent{};  // CPU time of the ended helper

  // The read that runs on the pipe, which may outlast a receive() that stopped
  // waiting for it, and what it brought that receive() has not handed out yet.
  Owned read_event;
  Owned write_event;
  OVERLAPPED reading{};
  bool read_pending = false;
  std::vector<char> buffer = std::vector<char>(kPipeBuffer);
  size_t buffered_from = 0;
  size_t buffered_to = 0;

  std::chrono::nanoseconds cpu() const {
    FILETIME created, ended, kernel, user;
    std::chrono::nanoseconds process_time{}, thread_time{};
    if (::GetProcessTimes(process.get(), &created, &ended, &kernel, &user)) {
      process_time = duration_of(kernel) + duration_of(user);
    }
    // Wine tells no other process's CPU time, only its threads'; on Windows the
    // process's time holds its first thread's.
    if (::GetThreadTimes(thread.get(), &created, &ended, &kernel, &user)) {
      thread_time = duration_of(kernel) + duration_of(user);
    }
    return std::max(process_time, thread_time);
  }
};

HelperProcess::HelperProcess(const HelperLaunch& launch) : s_(std::make_unique<State>()) {
  const std::string program = path_to_utf8(launch.program);
  try {
    s_->job = make_job(launch);
    auto [service, helper] = make_channel();
    s_->pipe = std::move(service);
    s_->read_event = Owned(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    s_->write_event = Owned(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!s_->read_event || !s_->write_event) throw failure("cannot make the helper's events");
    const Owned null_in = open_null(GENERIC_READ), null_out = open_null(GENERIC_WRITE);
    InheritedHandles inherited({helper.get(), null_in.get(), null_out.get()});

    std::wstring line = L"\"" + launch.program.native() + L"\"";
    append_argument(line, std::wstring(kChannelArgument) +
                              std::to_wstring(static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(helper.get()))));
    for (const auto& a : launch.arguments) append_argument(line, win32::widen(a));
    std::wstring environment = environment_block(launch.environment);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_in.get();
    startup.StartupInfo.hStdOutput = null_out.get();
    startup.StartupInfo.hStdError = null_out.get();
    startup.lpAttributeList = inherited.list();
    PROCESS_INFORMATION started{};
    // Suspended until it is in its job, so that it runs no code of its own unbounded.
    if (!::CreateProcessW(launch.program.c_str(), line.data(), nullptr, nullptr, TRUE,
                          CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                              CREATE_NO_WINDOW,
                          environment.data(), nullptr, &startup.StartupInfo, &started)) {
      throw failure("cannot start the helper " + program);
    }
    s_->process = Owned(started.hProcess);
    s_->thread = Owned(started.hThread);
    s_->id = started.dwProcessId;
    if (!::AssignProcessToJobObject(s_->job.get(), s_->process.get())) {
      throw failure("cannot limit the helper " + program);
    }
    if (::ResumeThread(s_->thread.get()) == static_cast<DWORD>(-1)) throw failure("cannot start the helper " + program);
  } catch (...) {
    kill();
    throw;
  }
}

HelperProcess::~HelperProcess() { kill(); }

void HelperProcess::kill() {
  if (s_->process) {
    ::TerminateProcess(s_->process.get(), 1);
    ::WaitForSingleObject(s_->process.get(), INFINITE);
    s_->spent = s_->cpu();
  }
  if (s_->read_pending) {
    ::CancelIoEx(s_->pipe.get(), &s_->reading);
    DWORD n;
    ::GetOverlappedResult(s_->pipe.get(), &s_->reading, &n, TRUE);
    s_->read_pending = false;
  }
  s_->buffered_from = s_->buffered_to = 0;
  s_->pipe.reset();
  s_->thread.reset();
  s_->process.reset();
  s_->job.reset();
  s_->id = -1;
}

bool HelperProcess::running() const { return static_cast<bool>(s_->process); }

int64_t HelperProcess::id() const { return s_->id; }

std::chrono::nanoseconds HelperProcess::cpu_used() const { return s_->process ? s_->cpu() : s_->spent; }

bool HelperProcess::send(const void* data, size_t size, const HelperFile& file) {
  if (!s_->process) return false;
  // The helper's own handle, made in the helper: it can read the file, and only that.
  HANDLE theirs = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), as_handle(file.native()), s_->process.get(), &theirs,
                         FILE_GENERIC_READ, FALSE, 0)) {
    kill();
    return false;
  }
  const uint64_t value = reinterpret_cast<std::uintptr_t>(theirs);
  std::vector<char> message(sizeof value + size);
  std::memcpy(message.data(), &value, sizeof value);
  std::memcpy(message.data() + sizeof value, data, size);
  OVERLAPPED writing{};
  writing.hEvent = s_->write_event.get();
  DWORD n = 0;
  const bool ok = (::WriteFile(s_->pipe.get(), message.data(), static_cast<DWORD>(message.size()), nullptr, &writing) ||
                   ::GetLastError() == ERROR_IO_PENDING) &&
                  ::GetOverlappedResult(s_->pipe.get(), &writing, &n, TRUE) && n == message.size();
  if (!ok) {
    kill();
    return false;
  }
  return true;
}

std::ptrdiff_t HelperProcess::receive(char* out, size_t size, Deadline deadline) {
  if (!s_->process) return -1;
  State& s = *s_;
  for (;;) {
    if (s.buffered_from < s.buffered_to) {
      const size_t n = std::min(size, s.buffered_to - s.buffered_from);
      std::memcpy(out, s.buffer.data() + s.buffered_from, n);
      s.buffered_from += n;
      return static_cast<std::ptrdiff_t>(n);
    }
    if (!s.read_pending) {
      s.reading = OVERLAPPED{};
      s.reading.hEvent = s.read_event.get();
      // Done at once or pending, the result comes the same way.
      if (!::ReadFile(s.pipe.get(), s.buffer.data(), static_cast<DWORD>(s.buffer.size()), nullptr, &s.reading) &&
          ::GetLastError() != ERROR_IO_PENDING) {
        break;
      }
      s.read_pending = true;
    }
    const auto now = Clock::now();
    DWORD wait_ms = 0;
    if (deadline == Deadline::max()) {
      wait_ms = INFINITE;
    } else if (now < deadline) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      wait_ms = static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
    }
    const DWORD waited = ::WaitForSingleObject(s.read_event.get(), wait_ms);
    if (waited == WAIT_TIMEOUT) {
      if (Clock::now() >= deadline) return 0;
      continue;
    }
    if (waited != WAIT_OBJECT_0) break;
    DWORD n = 0;
    const bool ok = ::GetOverlappedResult(s.pipe.get(), &s.reading, &n, FALSE);
    s.read_pending = false;
    if (!ok) break;  // the helper's end closed (ERROR_BROKEN_PIPE), or the pipe failed
    s.buffered_from = 0;
    s.buffered_to = n;
  }
  kill();
  return -1;
}

ReceivedFile::~ReceivedFile() {
  if (valid()) ::CloseHandle(as_handle(native_));
}

ServiceChannel::ServiceChannel(int, char**) {
  // The C runtime's argv is in the system's code page; the command line itself is
  // UTF-16.
  const std::vector<std::wstring> words = split_command_line(::GetCommandLineW());
  if (words.size() < 2 || !words[1].starts_with(kChannelArgument)) {
    throw std::runtime_error("not started as a helper: no channel");
  }
  const std::wstring value = words[1].substr(kChannelArgument.size());
  wchar_t* end = nullptr;
  const unsigned long long handle = std::wcstoull(value.c_str(), &end, 10);
  if (value.empty() || *end != L'\0' || ::GetFileType(reinterpret_cast<HANDLE>(handle)) != FILE_TYPE_PIPE) {
    throw std::runtime_error("not started as a helper: no channel");
  }
  handle_ = static_cast<std::intptr_t>(handle);
  for (size_t i = 2; i < words.size(); ++i) arguments_.push_back(win32::narrow(words[i]));
}

ServiceChannel::~ServiceChannel() { ::CloseHandle(as_handle(handle_)); }

namespace {

bool read_exactly(HANDLE h, char* out, size_t size) {
  while (size > 0) {
    DWORD n = 0;
    if (!::ReadFile(h, out, static_cast<DWORD>(std::min<size_t>(size, kPipeBuffer)), &n, nullptr) || n == 0) {
      return false;
    }
    out += n;
    size -= n;
  }
  return true;
}

}  // namespace

std::optional<ReceivedFile> ServiceChannel::receive(void* out, size_t size) {
  uint64_t file = 0;
  if (!read_exactly(as_handle(handle_), reinterpret_cast<char*>(&file), sizeof file) ||
      !read_exactly(as_handle(handle_), static_cast<char*>(out), size)) {
    return std::nullopt;
  }
  if (file == 0) return ReceivedFile();
  return ReceivedFile(static_cast<std::intptr_t>(file));
}

bool ServiceChannel::send(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD n = 0;
    if (!::WriteFile(as_handle(handle_), p, static_cast<DWORD>(std::min<size_t>(size, kPipeBuffer)), &n, nullptr) ||
        n == 0) {
      return false;
    }
    p += n;
    size -= n;
  }
  return true;
}

MappedFile::MappedFile(ReceivedFile file) : file_(std::move(file)) {
  if (!file_.valid()) return;
  const HANDLE h = as_handle(file_.native());
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) throw std::bad_alloc();
  if (size.QuadPart <= 0) return;
  const Owned mapping(::CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping) throw std::bad_alloc();
  const void* at = ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
  if (!at) throw std::bad_alloc();
  // The view is as long as the file was when it was mapped, which may be shorter
  // than when its size was read; once mapped, it can no longer shrink.
  MEMORY_BASIC_INFORMATION view{};
  const size_t mapped = ::VirtualQuery(at, &view, sizeof view) ? view.RegionSize : 0;
  data_ = {static_cast<const char*>(at), std::min(static_cast<size_t>(size.QuadPart), mapped)};
  if (data_.empty()) ::UnmapViewOfFile(at);
}

MappedFile::~MappedFile() {
  if (!data_.empty()) ::UnmapViewOfFile(data_.data());
}

}  // namespace hm::port
