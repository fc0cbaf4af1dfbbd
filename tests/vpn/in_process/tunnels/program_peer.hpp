// What the OpenVPN and OpenConnect peer suites share: a test bed, a private
// folder, the server program running in the server namespace, and the
// program-tunnel driver (PROGRAM_TUNNEL_DRIVER, from the suite's build) run in
// the client namespace, whose "key=value" report lines the tests read.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/background.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/testbed.hpp"
#include "support/files.hpp"
#include "util/process.hpp"

namespace velk_test::program_peer {

struct ShellResult {
  bool ok = false;
  std::string output; // standard output and error, or why the shell did not run
};

inline ShellResult sh(const std::string& script) {
  auto r = velk_lib::process::run({"/bin/sh", "-ec", script});
  if (!r) return {false, r.error()};
  return {r->success(), r->out + r->err};
}

struct DriverResult {
  std::string out, err;
  // The value of the report line "key=value"; "(missing)" without one.
  std::string line(const std::string& key) const {
    for (auto at = out.find(key + "="); at != std::string::npos; at = out.find(key + "=", at + 1)) {
      if (at == 0 || out[at - 1] == '\n') {
        const auto start = at + key.size() + 1;
        return out.substr(start, out.find('\n', start) - start);
      }
    }
    return "(missing)";
  }
};

class ProgramPeer : public ::testing::Test {
protected:
  using Role = TestBed::Role;

  void SetUp() override {
    VELK_REQUIRE_ROOT();
    auto made = TestBed::create();
    ASSERT_TRUE(made) << made.error();
    bed.emplace(std::move(*made));
  }

  void TearDown() override {
    server.reset();
    bed.reset();
  }

  // Starts the server program in the server namespace, its output in the log.
  void start_server(std::vector<std::string> program, const std::string& log) {
    auto argv = bed->exec_prefix(Role::server);
    argv.insert(argv.end(), program.begin(), program.end());
    server = std::make_unique<Background>(argv, dir / log);
    ASSERT_TRUE(server->started());
  }

  // Runs the driver for one tunnel kind in the client namespace, with a
  // private temporary folder (where the tunnel's own folders go) and plain
  // log lines; env adds to that.
  DriverResult drive_program(const std::string& kind, const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
    auto argv = bed->exec_prefix(Role::client);
    argv.push_back(PROGRAM_TUNNEL_DRIVER);
    argv.push_back(kind);
    argv.insert(argv.end(), args.begin(), args.end());
    velk_lib::process::Options o;
    o.timeout = std::chrono::seconds(90);
    std::filesystem::create_directories(dir / "client-tmp");
    o.env = {"TMPDIR=" + (dir / "client-tmp").string(), "VELK_LOG_STYLE=never"};
    o.env.insert(o.env.end(), env.begin(), env.end());
    auto r = velk_lib::process::run(argv, o);
    if (!r) return {"", r.error()};
    return {r->out, r->err};
  }

  TempDir dir;
  std::optional<TestBed> bed;
  std::unique_ptr<Background> server;
};

} // namespace velk_test::program_peer
