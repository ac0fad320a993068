// The platform layer keeps its promises on the platform it is built for: these
// tests run unchanged on Linux and, as Windows programs, under Wine.
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "port/cpu.hpp"
#include "port/data_file.hpp"
#include "port/environment.hpp"
#include "port/file.hpp"
#include "port/loopback.hpp"
#include "port/path_form.hpp"
#include "port/path_order.hpp"
#include "port/scratch_file.hpp"
#include "port/sha256.hpp"
#include "port/socket.hpp"
#include "port/time.hpp"
#include "support/temp_dir.hpp"
#if !defined(_WIN32)
#include "support/files.hpp"
#endif

namespace hm::port {
namespace fs = std::filesystem;
namespace {

using Folder = test::TempDir;

// Counts the direct entries of `dir` by walking its iterator to the end; subfolders are not
// entered. An unreadable or missing folder throws instead of counting as 0.
size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(Environment, Utf8NamesReachTheFileSystemWholeAndComeBackUnchanged) {
  Folder folder;
  for (const std::string name : {"plain.md", "Åsa's notes.txt", "日本語.docx", "emoji 🙂.md"}) {
    SCOPED_TRACE(name);
    // The name goes through path_from_utf8 because a path built straight from a narrow string is
    // read in the active code page on Windows, which would change names like "日本語.docx".
    const fs::path file = folder.path() / path_from_utf8(name);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is looked up.
    std::ofstream(file) << "x";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(path_to_utf8(file.filename()), name);
    bool listed = false;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      listed = listed || path_to_utf8(entry.path().filename()) == name;
    }
    EXPECT_TRUE(listed) << "the listing gives the same name back";
  }
}

TEST(Environment, ProgramAndModuleFoldersAreWhereTheTestRuns) {
  const fs::path self = executable_path();
  ASSERT_FALSE(self.empty());
  EXPECT_TRUE(self.is_absolute());
  EXPECT_TRUE(fs::is_regular_file(self));
  // Only the start of the name is compared, since a Windows program also carries the ending
  // ".exe".
  EXPECT_TRUE(path_to_utf8(self.filename()).starts_with("port_test"));
  // This function is linked into the executable, so its module is the executable.
  EXPECT_EQ(module_dir_of(reinterpret_cast<const void*>(&executable_path)), self.parent_path());
  // A null address lies in no module, and the answer to that is an empty path, not an exception.
  EXPECT_TRUE(module_dir_of(nullptr).empty());
}

TEST(Environment, AnUnsetVariableIsToldApartFromAnEmptyOne) {
  EXPECT_FALSE(environment_variable("HOLLOWMERE_PORT_TEST_NEVER_SET"));
  // PATH is set for every process that runs the tests.
  EXPECT_TRUE(environment_variable("PATH"));
}

TEST(Environment, TheDefaultDataDirIsTheAppFolderUnderAPerUserFolder) {
  const fs::path dir = default_data_dir("hollowmere-ai");
  // The folder above depends on the platform and the user's environment, so the test pins down the
  // last component and asks only that something stands above it.
  EXPECT_EQ(path_to_utf8(dir.filename()), "hollowmere-ai");
  EXPECT_FALSE(dir.parent_path().empty());
}

TEST(PathForm, NormalFormAsThePlatformWritesIt) {
  // One row holds an input and its normal form under each platform's rules. "./data//x/" loses the
  // leading ".", the doubled separator and the trailing one. "a/../b" keeps its "..", because "a"
  // may be a link and dropping the pair could then name another file. On POSIX a backslash is an
  // ordinary character, so "C:\data\" stays as it is. On Windows "C:" and "C:\" stay distinct,
  // being the drive's current folder and its root, and a path starting with "\\?\" is left
  // untouched.
  struct Case {
    const char* given;
    const char* posix;
    const char* windows;
  } cases[] = {
      {"", ".", "."},
      {"./", ".", "."},
      {"data/", "data", "data"},
      {"./data//x/", "data/x", "data\\x"},
      {"/srv//share/./h/", "/srv/share/h", "\\srv\\share\\h"},
      {"a/../b", "a/../b", "a\\..\\b"},
      {"/", "/", "\\"},
      {"~", "~", "~"},
      {"Åsa//日本/", "Åsa/日本", "Åsa\\日本"},
      {"C:\\data\\", "C:\\data\\", "C:\\data"},
      {"C:/data//x/", "C:/data/x", "C:\\data\\x"},
      {"C:", "C:", "C:"},
      {"C:/", "C:", "C:\\"},
      {"c:x/./y", "c:x/y", "c:x\\y"},
      {"//host/share/x/", "/host/share/x", "\\\\host\\share\\x"},
      {"\\\\host\\share\\", "\\\\host\\share\\", "\\\\host\\share"},
      {"\\\\?\\C:\\x\\.\\", "\\\\?\\C:\\x\\.\\", "\\\\?\\C:\\x\\.\\"},
  };
  for (const auto& c : cases) {
#if defined(_WIN32)
    EXPECT_EQ(path_to_utf8(normal_path(c.given)), c.windows) << c.given;
#else
    EXPECT_EQ(path_to_utf8(normal_path(c.given)), c.posix) << c.given;
#endif
  }
}

TEST(PathOrder, ComponentsCompareOneByOneAndCaseAsTheFileSystemDoes) {
  // Comparing whole strings would put "a-c.pdf" before "a/b.pdf", since '-' sorts before '/'. By
  // components, "a" is compared with "a-c.pdf" first and is shorter, so what lies in a folder
  // stays next to it. By code "B" sorts before "a", which puts "B.md" first and "a/B" ahead of
  // "a/a"; without regard to case both move back.
  std::vector<fs::path> paths = {"a-c.pdf", "a/b.pdf", "B.md", "a.md", "a/B/x.md", "a/a/y.md", "a"};
  std::sort(paths.begin(), paths.end(), PathOrder{});
  const std::vector<fs::path> by_code = {"B.md", "a", "a/B/x.md", "a/a/y.md", "a/b.pdf", "a-c.pdf", "a.md"};
  const std::vector<fs::path> case_blind = {"a", "a/a/y.md", "a/B/x.md", "a/b.pdf", "a-c.pdf", "a.md", "B.md"};
  EXPECT_EQ(paths, kCaseBlindNames ? case_blind : by_code);
  // std::sort and ordered containers need a strict order, in which no path comes before itself.
  EXPECT_FALSE(path_before("a/b", "a/b"));
  // Exactly one of the two directions must be true. If neither were, an ordered set or map would
  // take the two names for one key and drop one of them.
  EXPECT_NE(path_before("Readme.md", "README.md"), path_before("README.md", "Readme.md"))
      << "names that differ in case only still have an order";
}

TEST(Cpu, PhysicalCoresAreBetweenOneAndTheLogicalProcessors) {
  const int cores = physical_cores();
  EXPECT_GE(cores, 1);
  // hardware_concurrency may return 0 when the number is not known, so the upper bound is raised
  // to at least 1.
  EXPECT_LE(cores, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  EXPECT_EQ(physical_cores(), cores) << "computed once";
}

TEST(Loopback, BindsThePortAskedForOrOneTheSystemPicks) {
  // The values lie on either side of the range 0 to 65535. Cut down to 16 bits, 65536 would become
  // 0 and quietly ask for a port of the system's choice, so the range has to be checked before the
  // number is narrowed.
  EXPECT_THROW(bind_loopback(-5), std::out_of_range);
  EXPECT_THROW(bind_loopback(65536), std::out_of_range);
  // Port 0 leaves the choice to the system, so the result has to report the port really bound, not
  // the 0 that was passed in.
  const BoundSocket picked = bind_loopback(0);
  ASSERT_NE(picked.fd, kNoSocket);
  EXPECT_GT(picked.port, 0);
  close_socket(picked.fd);
  // The port just released can be bound again, by number.
  const BoundSocket again = bind_loopback(picked.port);
  EXPECT_EQ(again.port, picked.port);
  close_socket(again.fd);
}

TEST(Socket, TellsAWaitingByteFromAPeerThatHasGone) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io), server(io);
  // Connecting before accepting works on one thread because the system completes the connection
  // for a listening socket and queues it until accept picks it up.
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  // The answer has three states: nullopt while the connection is open and silent, false when a
  // byte is waiting, true once the peer has closed.
  EXPECT_EQ(peer_hung_up(server.native_handle()), std::nullopt) << "nothing sent yet";
  asio::write(client, asio::buffer("x", 1));
  // Waiting until the socket is readable keeps the check from running before the byte has arrived.
  server.wait(tcp::socket::wait_read);
  EXPECT_EQ(peer_hung_up(server.native_handle()), false);
  client.close();
  char byte;
  // The byte has to be taken out before the close can be seen: as long as it waits, it comes ahead
  // of the end of the stream.
  server.read_some(asio::buffer(&byte, 1));  // the peek left it there
  server.wait(tcp::socket::wait_read);
  EXPECT_EQ(peer_hung_up(server.native_handle()), true);
}

TEST(Time, UtcCalendarTimes) {
  // The rows are the epoch itself, a leap day in a century year that has one, and a time beyond
  // 2147483647, the largest value of a signed 32-bit counter.
  struct Case {
    std::time_t t;
    int year, month, day, hour, minute, second;
  } cases[] = {{0, 1970, 1, 1, 0, 0, 0}, {951827696, 2000, 2, 29, 12, 34, 56}, {4102444799, 2099, 12, 31, 23, 59, 59}};
  for (const auto& c : cases) {
    const std::tm tm = utc_calendar(c.t);
    // std::tm counts years from 1900 and months from 0, so 2000 is stored as 100 and February as
    // 1.
    EXPECT_EQ(tm.tm_year + 1900, c.year) << c.t;
    EXPECT_EQ(tm.tm_mon + 1, c.month) << c.t;
    EXPECT_EQ(tm.tm_mday, c.day) << c.t;
    // The time of day is compared as one number of seconds: 12:34:56 is 43200 + 2040 + 56 = 45296.
    EXPECT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, c.hour * 3600 + c.minute * 60 + c.second) << c.t;
  }
}

TEST(ScratchFile, KeepsWhatIsWrittenAtEachOffsetAndLeavesNothingBehind) {
  Folder folder;
  {
    // The inner scope ends the ScratchFile's life before the folder's entries are counted below.
    ScratchFile file(folder.path(), ".scratch-");
    const std::string a(100000, 'a'), b = "middle", c(3, '\0');
    file.write_at(0, a.data(), a.size());
    // This lands inside the bytes already written and must replace only bytes 50 to 55; the write
    // after it goes by its own offset again, not on from here.
    file.write_at(50, b.data(), b.size());
    file.write_at(a.size(), c.data(), c.size());
    std::string got(b.size(), '?');
    file.read_at(50, got.data(), got.size());
    EXPECT_EQ(got, b);
    got.assign(4, '?');
    // Reads from offset 99999 across the border of two writes: the last 'a', then the three zero
    // bytes that end the file at 100003.
    file.read_at(a.size() - 1, got.data(), got.size());
    // The length is given because a string made from the literal alone would stop at the first
    // zero byte.
    EXPECT_EQ(got, std::string("a\0\0\0", 4));
    // Four bytes are asked for where three remain. A ScratchFile read is whole or an error, unlike
    // ReadOnlyFile::read_at, which returns how many bytes it got.
    EXPECT_THROW(file.read_at(a.size(), got.data(), got.size()), std::runtime_error) << "past the end";
  }
  EXPECT_EQ(entries(folder.path()), 0u);
  EXPECT_THROW(ScratchFile(folder.path() / "missing", ".scratch-"), std::runtime_error);
}

TEST(ReadOnlyFile, ReadsByOffsetAndKnowsItsFileThroughARename) {
  Folder folder;
  const fs::path path = folder.path() / path_from_utf8("doc ü.bin");
  const std::string content = std::string("head") + std::string(70000, 'x') + "tail";
  std::ofstream(path, std::ios::binary) << content;

  ReadOnlyFile file(path);
  EXPECT_TRUE(file.is_regular());
  std::string got(4, '?');
  EXPECT_EQ(file.read_at(0, got.data(), 4), 4u);
  EXPECT_EQ(got, "head");
  EXPECT_EQ(file.read_at(content.size() - 4, got.data(), 4), 4u);
  EXPECT_EQ(got, "tail");
  EXPECT_EQ(file.read_at(content.size() - 2, got.data(), 4), 2u) << "short only at the end";
  // An offset beyond the end is no error: it reads 0 bytes, as at the end itself.
  EXPECT_EQ(file.read_at(content.size() + 10, got.data(), 4), 0u);

  const FileIdentity opened = file.identity();
  EXPECT_EQ(opened.size, content.size());
  // The identity asked for by path must equal the one taken from the open file, or the two could
  // not be compared to notice a replaced file.
  EXPECT_EQ(identity_of(path), opened);
  // Others may rename the file while it is open; it stays the same file.
  const fs::path renamed = folder.path() / "renamed.bin";
  fs::rename(path, renamed);
  EXPECT_EQ(identity_of(renamed), opened);
  // The old name now belongs to another file, 3 bytes long instead of 70008, while the first one
  // lives on as renamed.bin.
  std::ofstream(path, std::ios::binary) << "new";
  EXPECT_NE(identity_of(path), opened);
}

TEST(ReadOnlyFile, TellsFoldersApartAndFailsOnWhatIsNotThere) {
  Folder folder;
  // Opening a folder succeeds, so a caller has to ask is_regular before treating what it opened as
  // a file.
  EXPECT_FALSE(ReadOnlyFile(folder.path()).is_regular());
  EXPECT_THROW(ReadOnlyFile(folder.path() / "missing"), std::system_error);
  EXPECT_THROW(identity_of(folder.path() / "missing"), fs::filesystem_error);
}

// A named pipe with nothing at its other end, which opening the ordinary way would
// wait on for good.
class NamedPipe {
 public:
  explicit NamedPipe([[maybe_unused]] const fs::path& dir) {
#if defined(_WIN32)
    // Windows keeps pipes in a namespace of their own, not in `dir`. The random number keeps test
    // runs at the same time from meeting in one name.
    path_ = L"\\\\.\\pipe\\hollowmere-port-test-" + std::to_wstring(std::random_device()());
#else
    path_ = dir / "pipe";
    // A constructor cannot use the ASSERT macros, which return from the function, so the failure
    // is recorded and the test goes on.
    if (::mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
#endif
  }
  // A copy would hold the same handles and close them a second time on Windows.
  NamedPipe(const NamedPipe&) = delete;
  NamedPipe& operator=(const NamedPipe&) = delete;
  ~NamedPipe() {
#if defined(_WIN32)
    for (HANDLE h : instances_) ::CloseHandle(h);
#endif
  }

  // Its path, ready to be opened once more: on Windows each open takes one
  // instance of the pipe, so another is made.
  const fs::path& path() {
#if defined(_WIN32)
    HANDLE h = ::CreateNamedPipeW(path_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 0, 0,
                                  0, nullptr);
    if (h == INVALID_HANDLE_VALUE) ADD_FAILURE() << "CreateNamedPipeW failed: " << ::GetLastError();
    instances_.push_back(h);
#endif
    return path_;
  }

 private:
  fs::path path_;
#if defined(_WIN32)
  // The handles are held until the destructor because an instance of a pipe is gone once its last
  // handle closes.
  std::vector<HANDLE> instances_;
#endif
};

// Reads through a fresh stream, so it sees what others see under that name. A file that cannot be
// opened gives an empty string, the same as an empty file.
std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The reason File::open gives for `path`, or none when it opens.
std::error_code open_error(const fs::path& path, File::Mode mode) {
  try {
    // The File returned is dropped at once, so a successful open leaves nothing open behind it,
    // though read_write may have created the file.
    File::open(path, mode);
    return {};
  } catch (const fs::filesystem_error& e) {
    return e.code();
  }
}

TEST(DataFile, OpensOnlyRegularFilesAndNeverWaitsForAnythingElse) {
  Folder folder;
  const fs::path missing = folder.path() / "missing.part";
  EXPECT_FALSE(port::is_regular_file(missing));
  // Comparing with std::errc goes by meaning, so the POSIX and the Windows error numbers for a
  // missing file both match.
  EXPECT_EQ(open_error(missing, File::Mode::read), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(missing)) << "opening to read makes nothing";
  EXPECT_TRUE(open_error(folder.path() / "no folder" / "x.part", File::Mode::read_write));

#if defined(_WIN32)
  const fs::path device = L"NUL";
#else
  const fs::path device = "/dev/null";
#endif
  NamedPipe pipe(folder.path());
  // The path is a function, not a value, because each open uses up an instance of a Windows pipe:
  // the three calls in the loop below make three of them.
  struct Case {
    const char* what;
    std::function<fs::path()> path;
  } cases[] = {
      {"a folder", [&] { return folder.path(); }},
      {"a device", [&] { return device; }},
      {"a named pipe", [&] { return pipe.path(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(port::is_regular_file(c.path()));
    EXPECT_EQ(open_error(c.path(), File::Mode::read), std::errc::invalid_argument);
    EXPECT_TRUE(open_error(c.path(), File::Mode::read_write)) << "refused, for a reason of its own or its kind";
  }
  EXPECT_TRUE(fs::is_directory(folder.path()));
}

TEST(DataFile, ReadWriteCreatesNeverTruncatesAndWritesWhereItIsTold) {
  Folder folder;
  const fs::path path = folder.path() / path_from_utf8("model ü.gguf.part");
  {
    // Opening for read and write creates the missing file, empty; opening to read did not in the
    // test before.
    File created = File::open(path, File::Mode::read_write);
    EXPECT_TRUE(port::is_regular_file(path));
    EXPECT_EQ(created.size(), 0);
    created.write("hello", 5);
    // Both objects end with this scope, and the one moved from must not disturb the file the other
    // now holds.
    File moved = std::move(created);
    EXPECT_EQ(moved.size(), 5);
  }
  EXPECT_EQ(content_of(path), "hello");
  {
    File again = File::open(path, File::Mode::read_write);
    EXPECT_EQ(again.size(), 5) << "never truncated";
    // A newly opened File stands at offset 0, so "J" replaces the 'h' of "hello". Without the seek
    // that follows, " world" would go in at offset 1.
    again.write("J", 1);  // from the start
    again.seek_to_end();
    again.write(" world", 6);
  }
  EXPECT_EQ(content_of(path), "Jello world");
  {
    File cut = File::open(path, File::Mode::read_write);
    // Cuts "Jello world" to "Jell" and also moves the position to 4. Were it left at 0, the next
    // write would give "y!ll" instead of "Jelly!".
    cut.truncate(4);
    EXPECT_EQ(cut.size(), 4);
    cut.write("y!", 2);  // where it was cut
  }
  EXPECT_EQ(content_of(path), "Jelly!");
  {
    File reader = File::open(path, File::Mode::read);
    EXPECT_EQ(reader.size(), 6);
    EXPECT_THROW(reader.write("x", 1), std::system_error);
  }
  EXPECT_EQ(content_of(path), "Jelly!");
  {
    File emptied = File::open(path, File::Mode::read_write);
    emptied.truncate(0);
    emptied.seek_to_end();
    // 3 MiB in a single call: write has to store the whole buffer, even if the system takes it in
    // parts.
    const std::string big(3 << 20, 'b');
    emptied.write(big.data(), big.size());
    EXPECT_EQ(emptied.size(), static_cast<int64_t>(big.size()));
  }
  EXPECT_EQ(fs::file_size(path), 3u << 20);
}

TEST(DataFile, TheLockKeepsOutOtherFilesOfTheFileAndNoReaderOrWriter) {
  Folder folder;
  const fs::path path = folder.path() / "shared.part";
  std::ofstream(path, std::ios::binary) << "content";
  File first = File::open(path, File::Mode::read_write);
  // Two separate opens in one process, so the lock has to belong to the open file. A POSIX record
  // lock belongs to the process and would be granted to both.
  File second = File::open(path, File::Mode::read_write);
  ASSERT_TRUE(first.try_lock());
  EXPECT_TRUE(first.try_lock()) << "held already";
  EXPECT_FALSE(second.try_lock());

  // Only those that ask for the lock are kept out.
  second.seek_to_end();
  second.write("+", 1);
  EXPECT_EQ(content_of(path), "content+");
  ReadOnlyFile reader(path);
  std::string got(8, '?');
  EXPECT_EQ(reader.read_at(0, got.data(), got.size()), 8u);
  EXPECT_EQ(got, "content+");

  File moved = std::move(first);
  EXPECT_FALSE(second.try_lock()) << "the lock moves with its File";
  // Gives up the lock while the File stays open; the other way, by closing, is tried at the end.
  moved.unlock();
  EXPECT_TRUE(second.try_lock());
  File third = File::open(path, File::Mode::read);
  EXPECT_FALSE(third.try_lock()) << "a File opened to read is kept out too";
  { File closing = std::move(second); }
  EXPECT_TRUE(third.try_lock()) << "closing a File gives up its lock";
}

// Whether this runs as a Windows program under Wine, which answers an open file's
// volume through the name it was opened by: once the file is renamed, the volume
// of the open file reads 0 there, where Windows keeps it.
bool under_wine() {
#if defined(_WIN32)
  // ntdll.dll is loaded in every Windows process, and Wine's own exports this extra function.
  // GetModuleHandleW takes no reference, so there is nothing to release.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

TEST(DataFile, KnowsWhetherAPathStillNamesIt) {
  Folder folder;
  const fs::path path = folder.path() / "a.part", renamed = folder.path() / "a.gguf";
  std::ofstream(path, std::ios::binary) << "a";
  File file = File::open(path, File::Mode::read_write);
  EXPECT_TRUE(file.is_at(path));
  EXPECT_FALSE(file.is_at(folder.path() / "missing"));
  EXPECT_FALSE(file.is_at(folder.path()));

  fs::rename(path, renamed);  // others may rename it while it is open
  // The open file still exists, but nothing bears its old name now, which has to give false and
  // not an error.
  EXPECT_FALSE(file.is_at(path));
  if (!under_wine()) {
    EXPECT_TRUE(file.is_at(renamed));
  }
  std::ofstream(path, std::ios::binary) << "b";
  EXPECT_FALSE(file.is_at(path)) << "a new file of the old name";
  // Put in the place of that one by a rename (Windows renames nothing over a file
  // that is open, so not over this one).
  const fs::path other = folder.path() / "b.part";
  std::ofstream(other, std::ios::binary) << "c";
  fs::rename(other, path);
  EXPECT_FALSE(file.is_at(path));
  EXPECT_TRUE(File::open(path, File::Mode::read).is_at(path));

  file.seek_to_end();
  // The seek before this matters: at offset 0 the '+' would replace the 'a' and the size would
  // stay 1.
  file.write("+", 1);  // still the file it opened
  EXPECT_EQ(file.size(), 2);
  EXPECT_EQ(content_of(renamed), "a+");
  EXPECT_EQ(content_of(path), "c");
}

#if !defined(_WIN32)
// Named pipes live in folders on POSIX alone: one in a file's place is opened at
// once, not when something starts writing to it, and is no regular file.
TEST(ReadOnlyFile, OpensANamedPipeWithoutWaitingForAWriter) {
  Folder folder;
  const fs::path pipe = folder.path() / "pipe.zim";
  test::make_fifo(pipe);
  const bool prompt =
      test::returns_without_pipe_writer({pipe}, [&] { EXPECT_FALSE(ReadOnlyFile(pipe).is_regular()); });
  EXPECT_TRUE(prompt) << "opening the pipe waited for a writer";
}
#endif

// Writes two lower-case digits for each byte, the high half first: 0xe3 gives 14 and 3, so "e3". A
// leading zero is kept, which makes the length fixed.
std::string hex(const Sha256Digest::Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST(Sha256, GivesTheStandardDigestsWhateverThePieces) {
  // The pieces range from single bytes to 4096. The 56-byte text fits one 64-byte block, but its
  // padding needs at least 9 bytes more and spills into a second.
  struct Case {
    std::string text;
    size_t piece;
    const char* digest;
  } cases[] = {
      {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 7,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), 4096, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest);
    Sha256Digest digest;
    // The empty text never enters the loop, so finish is also tested with no update before it. The
    // last piece is cut to what remains: 1000000 bytes make 244 pieces of 4096 and one of 576.
    for (size_t at = 0; at < c.text.size(); at += c.piece) {
      digest.update(c.text.data() + at, std::min(c.piece, c.text.size() - at));
    }
    EXPECT_EQ(hex(digest.finish()), c.digest);
  }
}

}  // namespace
}  // namespace hm::port
