/*
 * Takes the shell block out of the README, points its PORT and DOCS lines at a service started for
 * the test, and runs it with bash. A local file server hands out small generated models in place
 * of the downloads. The output, exit status, service log and mapped libraries are collected in a
 * TryItRun, which the checks at the end compare with fixed pieces of text.
 */
#include "support/try_it.hpp"

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "support/backend_process.hpp"
#include "support/file_server.hpp"
#include "support/files.hpp"
#include "testkit/gguf_fixture.hpp"

namespace hm::test {
namespace {

namespace fs = std::filesystem;

// The shell lines of the README's "Try it" section (its first code block).
std::string try_it_script() {
  const std::string readme = read_file(fs::path(HM_SOURCE_DIR) / "README.md");
  const auto section = readme.find("\n## Try it\n");
  if (section == std::string::npos) return "";
  const auto open = readme.find("```sh\n", section);
  // The 6 is the length of the opening fence with its newline. If that fence was not found, the
  // sum wraps round to 5, and the check below still rejects the result.
  const auto close = readme.find("\n```", open + 6);
  if (open == std::string::npos || close == std::string::npos) return "";
  return readme.substr(open + 6, close - open - 6);
}

// Reads the Linux memory map of the process. A library mapped in several segments appears once,
// and the set is empty when the map cannot be read.
std::set<std::string> mapped_shared_objects(int pid) {
  std::set<std::string> out;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string file = line.substr(slash);
    if (file.find(".so") != std::string::npos) out.insert(file);
  }
  return out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TryItRun run_readme_try_it(const fs::path& executable) {
  TryItRun run;
  std::string script = try_it_script();
  // The exit status stays -1 here, so expect_try_it_answers() fails at its first assertion and
  // prints this message.
  if (script.empty()) {
    run.output = "README.md has no \"Try it\" shell block";
    return run;
  }

  // Declared before the server and the service, so that it is destroyed after them.
  TempDir tmp;
  const fs::path docs = tmp.path() / "my docs";
  fs::create_directories(docs);
  // The checks expect shelter.html as file 2 of 3, so adding or renaming a note can break them.
  write_file(docs / "water.md",
             "# Safe drinking water\n\nBring water to a rolling boil for one minute to make it safe to drink.\n");
  write_file(docs / "fire.txt", "Keep a fire small and sheltered from the wind.\n");
  write_file(docs / "shelter.html",
             "<!DOCTYPE html><html><head><title>Shelter</title><style>p { margin: 0 }</style></head><body>"
             "<h1>Shelter</h1><p>Build a lean-to with its back to the wind.</p></body></html>\n");

  FileServer hub;
  ChatModelOptions chat;
  chat.winner = kHelloPiece;
  write_chat_model(tmp.path() / "chat.gguf", chat);
  write_embedding_model(tmp.path() / "embed.gguf", {});
  hub.serve("/tallowmark/Qwen2.5-0.5B-Instruct-GGUF/resolve/main/Qwen2.5-0.5B-Instruct-Q4_K_M.gguf",
            Blob{.body = read_file(tmp.path() / "chat.gguf")});
  hub.serve("/nomic-ai/nomic-embed-text-v1.5-GGUF/resolve/main/nomic-embed-text-v1.5.Q4_K_M.gguf",
            Blob{.body = read_file(tmp.path() / "embed.gguf")});

  // The hub must exist first, since its address is passed in the service's environment.
  BackendProcess backend(tmp.path() / "data", {{"BRACKEN_HUB_URL", hub.base_url()}}, executable);
  // Only the text up to the first white space is replaced, so the README's values for PORT and
  // DOCS must not contain any.
  script = std::regex_replace(script, std::regex("^PORT=\\S+", std::regex::multiline),
                              "PORT=" + std::to_string(backend.port()));
  script = std::regex_replace(script, std::regex("^DOCS=\\S+", std::regex::multiline), "DOCS='" + docs.string() + "'");
  const fs::path script_file = tmp.path() / "try-it.sh";
  // Stops the script at the first failing command, so a zero exit status covers the earlier steps
  // too.
  write_file(script_file, "set -euo pipefail\n" + script);

  const ShellRun shell = run_shell("bash '" + script_file.string() + "'");
  run.output = shell.out;
  run.exit_status = shell.status;
  run.service_log = backend.stderr_text();
  // Must be read while the service is still running, as its /proc entry goes away with it.
  run.shared_objects = mapped_shared_objects(backend.pid());
  return run;
}

void expect_try_it_answers(const TryItRun& run) {
  const std::string& out = run.output;
  ASSERT_EQ(run.exit_status, 0) << out << "\n--- service log ---\n" << run.service_log;
  // The matches are exact down to the space after a colon, which differs between the replies
  // checked here.
  EXPECT_NE(out.find(R"("status":"ok")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("status": "completed")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("stage": "stored")"), std::string::npos) << out;
  // One done event for the ingestion run, one for the chat reply.
  EXPECT_EQ(count(out, R"({"type": "done")"), 2u) << out;
  EXPECT_NE(out.find(R"({"type": "token", "content": " hello"})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("label":"S1")"), std::string::npos) << out;
  EXPECT_NE(out.find("water.md"), std::string::npos) << out;
  // The saved web page is read by the extraction helper that the service found.
  EXPECT_NE(out.find(R"("file": "shelter.html", "index": 2, "total": 3, "stage": "stored")"), std::string::npos) << out;
}

}  // namespace hm::test
