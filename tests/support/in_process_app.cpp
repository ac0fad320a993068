/*
 * Builds the service's objects in the test process and serves them over HTTP on a loopback port
 * from a second thread. Parts holds the objects in the order they depend on each other, from the
 * log redirection to the server. The constructor builds Parts, binds a socket, starts the serving
 * thread and returns once a request gets through; the destructor stops the server and joins the
 * thread before Parts is torn down.
 */
#include "support/in_process_app.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "config.hpp"
#include "db/chat_store.hpp"
#include "db/sqlite.hpp"
#include "http/server.hpp"
#include "index/sqlite_vec_index.hpp"
#include "kb/zim.hpp"
#include "main.hpp"
#include "support/backend_process.hpp"
#include "support/extract_helper.hpp"
#include "support/files.hpp"

namespace hm::test {
namespace {

// Sends this process's stderr, where the service's log goes, to a file for as long
// as it lives; the log stays readable meanwhile.
class StderrToFile {
 public:
  explicit StderrToFile(std::filesystem::path file) : file_(std::move(file)) {
    // Text still buffered belongs to the old destination, so it is flushed before the descriptor
    // is swapped.
    std::fflush(stderr);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + file_.string());
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrToFile(const StderrToFile&) = delete;

  std::string text() const {
    std::fflush(stderr);
    return read_file(file_);
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

// Runs ensure() while the members are being built, so that it has finished before the database is
// opened.
config::AppPaths made(const std::filesystem::path& root) {
  config::AppPaths paths(root);
  paths.ensure();
  return paths;
}

}  // namespace

// Members are built in declaration order and destroyed in reverse, so moving one can break the
// rest: the log file lies in `scratch`, and `log` comes before the stores, the engine and the
// server so that their messages land in it.
struct InProcessApp::Parts {
  Parts(const std::filesystem::path& data_dir, const std::string& vec_extension, config::Config given)
      : log(scratch.path() / "service.log"),
        config(std::move(given)),
        paths(made(data_dir)),
        sqlite(paths.database),
        chats(sqlite),
        knowledge(sqlite, vec_extension),
        router(create_app(services)),
        server(router, app_server_options(config)) {}

  TempDir scratch;
  StderrToFile log;
  const config::Config config;
  const config::AppPaths paths;
  db::Sqlite sqlite;
  db::ChatStore chats;
  index::SqliteVecIndex knowledge;
  llm::LlmEngine engine{llm::EngineOptions::from(config)};
  download::DownloadManager downloads;
  kb::ZimArchives zims;
  const api::Services services{config, paths, chats, knowledge, engine, downloads, zims};
  const http::Router router;
  http::Server server;
  std::thread loop;
  int port = 0;
};

InProcessApp::InProcessApp(const std::filesystem::path& data_dir, std::string vec_extension, config::Config config)
    : parts_(std::make_unique<Parts>(data_dir, vec_extension, std::move(config))) {
  // Made only by a stray use of the process-wide layout, which is a fault.
  const auto stray = std::filesystem::temp_directory_path() / ("hm-in-process-" + std::to_string(::getpid()));
  ::setenv("BRACKEN_DATA_DIR", stray.c_str(), 0);
  auto& p = *parts_;
  p.server.on_stop([&downloads = p.downloads] { downloads.shutdown(); });
  const auto sock = hm::detail::bind_loopback_socket(0);
  p.port = sock.port;
  p.loop = std::thread([&p, fd = sock.fd] { p.server.serve(fd); });
  // The socket listens only once serve() has begun.
  for (int i = 0;; ++i) {
    try {
      http_request(p.port, "GET", "/api/health");
      return;
    } catch (const std::exception&) {
      // 1000 waits of 5 ms give the server at least 5 seconds. The thread must be joined before
      // the rethrow, because the destructor does not run for a constructor that throws, and
      // destroying a joinable std::thread ends the program.
      if (i == 1000) {
        p.server.stop();
        p.loop.join();
        throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

InProcessApp::~InProcessApp() {
  parts_->server.stop();
  parts_->loop.join();
}

int InProcessApp::port() const { return parts_->port; }

const api::Services& InProcessApp::services() const { return parts_->services; }

std::string InProcessApp::log_text() const { return parts_->log.text(); }

}  // namespace hm::test
