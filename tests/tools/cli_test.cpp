// The two programs as a user runs them: processes, their exit status and their output.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/usb_namespace.h"

using namespace std::chrono_literals;
using qov_test::ChildProcess;
namespace fs = std::filesystem;

namespace {

const std::string KEY = "cli-test-key";
std::string g_usb_problem;

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qov-cli-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    key_file = dir + "/key";
    std::ofstream(key_file) << KEY << "\n";
  }
  void TearDown() override {
    simulator.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Starts the simulator in mode ("ip" or "serial") with extra arguments; returns its line for
  // serial mode.
  std::string start_simulator(const std::string& mode, std::vector<std::string> extra) {
    std::vector<std::string> argv{QOV_TERMINAL_SIM, mode, "--key-file", key_file};
    argv.insert(argv.end(), extra.begin(), extra.end());
    simulator = std::make_unique<ChildProcess>(argv);
    const auto ready = simulator->wait_for(mode == "ip" ? "listening" : "serial line: ", 5s);
    if (!ready) return "";
    return ready->substr(ready->find(": ") + 2);
  }

  struct Result {
    int status;
    std::string output;
  };

  Result qov_pos(std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> argv{QOV_POS};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess process(argv, input);
    const std::string output = process.read_all(20s);
    return {process.wait_exit(5s), output};
  }

  std::string dir;
  std::string key_file;
  std::unique_ptr<ChildProcess> simulator;
};

TEST_F(Cli, EveryReplyModeOverIp) {
  struct Case {
    std::vector<std::string> flags;
    int status;
    std::string output;
  } cases[] = {
      {{"--reply", "approve", "--data", "{\"ok\":1}"}, 0, "{\"ok\":1}\n"},
      {{"--reply", "decline"}, 0, "{\"result\":\"DECLINED\",\"code\":\"05\"}\n"},
      {{"--reply", "ok"}, 0, "OK\n"},
      {{"--reply", "xml"}, 0, "<?xml version=\"1.0\"?><status>OK</status>\n"},
      {{"--reply", "approve", "--chunks", "4", "--gap", "30"},
       0,
       "{\"result\":\"APPROVED\",\"code\":\"00\"}\n"},
      {{"--reply", "ok", "--delay", "200"}, 0, "OK\n"},
      {{"--reply", "bad-hash"}, 9, ""},
      {{"--reply", "silence"}, 3, ""},
      {{"--reply", "close"}, 3, ""},
      {{"--reply", "never"}, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags[1]);
    ASSERT_NE(start_simulator("ip", c.flags), "") << "the simulator did not start";
    const Result result = qov_pos({"send", "--ip", "127.0.0.1", "--timeout", "700", "--key-file",
                                   key_file, "{\"amount\":1}"});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.output, c.output);
    EXPECT_TRUE(simulator->wait_for("signature: valid", 2s));
    simulator.reset();
  }
}

TEST_F(Cli, JsonAndKeyFromStandardInput) {
  ASSERT_NE(start_simulator("ip", {"--reply", "ok"}), "");
  const Result result = qov_pos({"send", "--ip", "127.0.0.1", "--json", "data"}, KEY + "\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output,
            "{\"status\":\"reply\",\"reply\":\"OK\",\"code\":0,\"message\":\"\",\"exit\":0}\n");
}

TEST_F(Cli, FailuresHaveTheirOwnStatus) {
  // nothing listens on 127.0.0.1:9002
  Result result = qov_pos({"send", "--ip", "127.0.0.1", "--json", "--key-file", key_file, "x"});
  EXPECT_EQ(result.status, 6);
  EXPECT_NE(result.output.find("\"code\":4"), std::string::npos) << result.output;
  result = qov_pos({"send", "--ip", "fe80::1", "--key-file", key_file, "x"});
  EXPECT_EQ(result.status, 8);
}

TEST_F(Cli, AKeyIsNeverTakenFromTheCommandLine) {
  EXPECT_EQ(qov_pos({"send", "--ip", "127.0.0.1", "--key", KEY, "x"}).status, 64);
  EXPECT_EQ(qov_pos({"send", "--ip", "127.0.0.1", "x"}, "").status, 64) << "no key at all";
  EXPECT_EQ(qov_pos({"send", "--ip", "127.0.0.1", "--key-file", dir + "/missing", "x"}).status, 64);
  EXPECT_EQ(qov_pos({"send", "--key-file", key_file, "x"}).status, 64) << "no transport";
}

TEST_F(Cli, CtrlCCancelsTheWait) {
  ASSERT_NE(start_simulator("ip", {"--reply", "never"}), "");
  ChildProcess process(
      {QOV_POS, "send", "--ip", "127.0.0.1", "--timeout", "60000", "--key-file", key_file, "data"});
  ASSERT_TRUE(simulator->wait_for("signature:", 5s)) << "the request did not arrive";
  std::this_thread::sleep_for(200ms);  // into the wait
  process.signal(SIGINT);
  EXPECT_EQ(process.wait_exit(10s), 4);
}

TEST_F(Cli, BadScriptLineNamesFileAndLine) {
  const std::string script = dir + "/plan.txt";
  std::ofstream(script) << "# a comment\napprove\n\nfrobnicate now\n";
  ChildProcess process({QOV_TERMINAL_SIM, "ip", "--key-file", key_file, "--script", script}, "",
                       true);
  const std::string output = process.read_all(5s);
  EXPECT_EQ(process.wait_exit(5s), 64);
  EXPECT_NE(output.find(script + ":4: expected a mode (approve, decline, ok, xml, plain, "
                                 "bad-hash, silence, close, never), found 'frobnicate'"),
            std::string::npos)
      << output;
}

TEST_F(Cli, SimulatorStopsOnCtrlC) {
  ASSERT_NE(start_simulator("ip", {}), "");
  simulator->signal(SIGINT);
  EXPECT_EQ(simulator->wait_exit(5s), 0);
}

TEST_F(Cli, SendOverUsb) {
  if (!g_usb_problem.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << g_usb_problem;
    GTEST_SKIP() << g_usb_problem;
  }
  const std::string line = start_simulator("serial", {"--reply", "approve"});
  ASSERT_NE(line, "");
  ASSERT_EQ(qov_test::plug_usb_terminal(line), "");
  const Result result = qov_pos({"send", "--usb", "--key-file", key_file, "{\"amount\":5}"});
  qov_test::unplug_usb_terminal();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "{\"result\":\"APPROVED\",\"code\":\"00\"}\n");
  const Result ports = qov_pos({"ports"});
  EXPECT_EQ(ports.status, 0);
}

TEST_F(Cli, HelpDocumentsEveryFlag) {
  const Result pos = qov_pos({"--help"});
  EXPECT_EQ(pos.status, 0);
  for (const char* flag : {"--ip", "--usb", "--timeout", "--log-dir", "--key-file", "--json"}) {
    EXPECT_NE(pos.output.find(flag), std::string::npos) << flag;
  }
  ChildProcess sim({QOV_TERMINAL_SIM, "--help"});
  const std::string help = sim.read_all(5s);
  for (const char* flag : {"--address", "--tty", "--key-file", "--reply", "--data", "--delay",
                           "--chunks", "--gap", "--script", "--count"}) {
    EXPECT_NE(help.find(flag), std::string::npos) << flag;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists: a process with threads cannot enter a mount namespace.
  g_usb_problem = qov_test::enter_usb_namespace();
  return RUN_ALL_TESTS();
}
