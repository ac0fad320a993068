#pragma once
// The service's routes served inside the test process: the application built from
// a Services value of its own (layout, database stores, engine, download manager)
// over a data directory, served on a loopback port by the real server on a thread
// of its own. Tests talk to it with http_request and EventStream, as to the executable,
// without starting a process per case.
//
// Its configuration is given by value; the process-wide objects, which the routes
// never use, stay the test program's (a fresh folder stands in for their data
// directory, so that a stray use cannot touch the user's own).
#include <filesystem>
#include <memory>
#include <string>

#include "api/services.hpp"
#include "support/test_config.hpp"

namespace hm::test {

class InProcessApp {
 public:
  // Creates the layout's folders under `data_dir`, opens its database with the
  // sqlite-vec library `vec_extension` (a missing file gives the reduced mode, as
  // in the service), and serves until destroyed. Throws when any step fails.
  // `config` is the configuration the routes see; its data_dir is `data_dir`.
  explicit InProcessApp(const std::filesystem::path& data_dir, std::string vec_extension = HM_DEFAULT_SQLITE_VEC,
                        config::Config config = test_config());
  // Stops as the service does on a stop signal (running downloads are cancelled,
  // their partial files kept), then releases the engine and the database.
  ~InProcessApp();
  InProcessApp(const InProcessApp&) = delete;
  InProcessApp& operator=(const InProcessApp&) = delete;

  int port() const;
  const api::Services& services() const;
  // Every line the service's loggers wrote (to stderr) while this app was alive.
  // Only one app at a time may be alive in a process.
  std::string log_text() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace hm::test
