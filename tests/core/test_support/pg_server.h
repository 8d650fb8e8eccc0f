// A private PostgreSQL server for the tests of this process: started on first
// use by scripts/pg_server.sh (a fresh cluster in a temporary directory,
// reachable only through a Unix socket there), stopped and removed when the
// process exits. Tests that need it skip, saying why, only when the server
// binaries are not installed; any other failure to start fails them.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "core/storage/postgres/pg_connection.h"

namespace nerivo::test {

class PgServer {
 public:
  // The server, or nullptr: `why` then says what is missing (skip) or what
  // failed (fail).
  static PgServer* get(std::string& why, bool& absent) {
    static std::unique_ptr<PgServer> server;
    static std::string reason;
    static bool missing = false;
    static bool tried = false;
    if (!tried) {
      tried = true;
      auto candidate = std::unique_ptr<PgServer>(new PgServer());
      std::string out;
      // A server an earlier, crashed run of the same pid left behind.
      (void)candidate->script("stop", nullptr);
      const int code = candidate->script("start", &out);
      if (code == 0 && !out.empty()) {
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        candidate->url_ = out;
        candidate->running_ = true;
        server = std::move(candidate);
      } else if (code == 3) {
        missing = true;
        reason = "PostgreSQL server binaries are not installed (the postgresql package; scripts/setup.sh installs it)";
      } else {
        reason = "scripts/pg_server.sh start failed with status " + std::to_string(code);
      }
    }
    why = reason;
    absent = missing;
    return server.get();
  }

  ~PgServer() {
    if (running_) (void)script("stop", nullptr);
  }

  const std::string& url() const { return url_; }
  // A new, empty database on the server and its URL: tests that run in one
  // process (a filtered run of the binary) do not see each other's tables.
  std::string fresh_database() {
    static int counter = 0;
    const std::string name = "test_" + std::to_string(++counter);
    auto conn = nerivo::pg::Connection::open(url_, {});
    if (!conn) {
      ADD_FAILURE() << conn.error().message();
      return url_;
    }
    if (auto st = (*conn)->exec("CREATE DATABASE " + name); !st) ADD_FAILURE() << st.error().message();
    // The server's URL names the database "nerivo" (scripts/pg_server.sh).
    std::string url = url_;
    url.replace(url.find("/nerivo?"), 8, "/" + name + "?");
    return url;
  }
  // Stops and starts the server: every open session ends.
  bool restart() { return script("restart", nullptr) == 0; }

 private:
  // Always under /tmp, not $TMPDIR: the server's account must be able to
  // reach it, and a Unix socket's path is limited to about 100 bytes.
  PgServer() : dir_("/tmp/nerivo_pg_" + std::to_string(::getpid())) {}

  int script(const char* command, std::string* out) {
    const std::string line = std::string("bash '") + NERIVO_PG_SERVER_SCRIPT + "' " + command + " '" + dir_ + "'";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[512];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      if (out != nullptr) out->append(buffer, n);
    }
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
  std::string url_;
  bool running_ = false;
};

}  // namespace nerivo::test

// Declares `server`, a PgServer*; skips the test when PostgreSQL is not
// installed, fails it when the server would not start.
#define NERIVO_PG_SERVER(server)                                                  \
  std::string server##_why;                                                       \
  bool server##_absent = false;                                                   \
  ::nerivo::test::PgServer* server = ::nerivo::test::PgServer::get(server##_why, server##_absent); \
  if (server == nullptr) {                                                        \
    if (server##_absent) GTEST_SKIP() << server##_why;                           \
    FAIL() << server##_why;                                                       \
  }
