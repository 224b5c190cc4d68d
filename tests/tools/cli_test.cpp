// The two programs as a user runs them: processes, their exit status and their output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "serial_terminal.h"
#include "support/child_process.h"
#include "support/full_listener.h"
#include "support/reachable.h"
#include "support/usb_namespace.h"

using namespace std::chrono_literals;
using qov_test::ChildProcess;
namespace fs = std::filesystem;

namespace {

// SetUp writes this key to key_file, which both programs are given, so the simulator finds the
// signatures of the requests valid.
const std::string KEY = "cli-test-key";
// Set once by main before the tests run. Empty means that this process is inside the USB
// namespace; otherwise it says why not, and the tests that need the USB port skip with that text,
// or fail when CI is set.
std::string g_usb_problem;

// Gives each test its own directory with a key file, and room for one simulator at a time. The
// tests start the simulator first, run qov-pos against it, and compare exit status and output.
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
    // The simulator goes before the directory that holds its key file and scripts. GoogleTest
    // calls TearDown even after a failed SetUp; dir is then empty and remove_all has nothing to
    // remove.
    simulator.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Starts the simulator in mode ("ip" or "serial") with extra arguments; returns its line for
  // serial mode.
  std::string start_simulator(const std::string& mode, std::vector<std::string> extra) {
    std::vector<std::string> argv{QOV_TERMINAL_SIM, mode, "--key-file", key_file};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The new process starts before the assignment drops an earlier one, so tests that start
    // several in a loop reset simulator at the end of each round; otherwise two would want the
    // same port at once.
    simulator = std::make_unique<ChildProcess>(argv);
    // Waiting for the simulator's own announcement, not for a fixed time, ensures that it is ready
    // before a test connects. An empty return means that the line did not come within 5 s.
    const auto ready = simulator->wait_for(mode == "ip" ? "listening" : "serial line: ", 5s);
    if (!ready) return "";
    // In serial mode the rest after the first ": " is the device path that plug_usb_terminal
    // takes. Callers in ip mode only check that the result is not empty.
    return ready->substr(ready->find(": ") + 2);
  }

  struct Result {
    int status;
    std::string output;
  };

  // Runs qov-pos to its end with input on its standard input. The output is read before the exit
  // is awaited, since a program blocked on a full pipe would not exit. Tests that look for error
  // messages build a ChildProcess themselves, with true as the third argument.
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

// Each row pairs a way of answering with the exit status it must give: 0 for a reply, 3 when none
// came, 7 for a reply cut short by a stall, 9 for a bad hash or a reset. Output is expected only
// with status 0.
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
      // Half a signed reply, then the line held: the wait ends as for a reply cut short.
      {{"--reply", "stall", "--data", "{\"cut\":1}"}, 7, ""},
      {{"--reply", "reset"}, 9, ""},  // the reset ends the cut reply as a close would
      {{"--reply", "trickle", "--data", "{\"slow\":1}", "--gap", "20"}, 0, "{\"slow\":1}\n"},
  };
  for (const auto& c : cases) {
    // Every row begins with --reply, so flags[1] is the mode; a new row must keep that order.
    SCOPED_TRACE(c.flags[1]);
    ASSERT_NE(start_simulator("ip", c.flags), "") << "the simulator did not start";
    // The 700 ms time-out bounds the rows that get no reply, and is long enough for the slow ones
    // that must succeed, such as the reply delayed by 200 ms.
    const Result result = qov_pos({"send", "--ip", "127.0.0.1", "--timeout", "700", "--key-file",
                                   key_file, "{\"amount\":1}"});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.output, c.output);
    // Holds for the failing rows too: the request arrives intact in each of them, and only the
    // answer differs.
    EXPECT_TRUE(simulator->wait_for("signature: valid", 2s));
    simulator.reset();
  }
}

TEST_F(Cli, JsonAndKeyFromStandardInput) {
  ASSERT_NE(start_simulator("ip", {"--reply", "ok"}), "");
  // Without --key-file the key is read from standard input. The exit field in the JSON repeats the
  // process's exit status, while code is a separate number.
  const Result result = qov_pos({"send", "--ip", "127.0.0.1", "--json", "data"}, KEY + "\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output,
            "{\"status\":\"reply\",\"reply\":\"OK\",\"code\":0,\"message\":\"\",\"exit\":0}\n");
}

TEST_F(Cli, OptionsAsGetoptReadsThemAndJsonThatStaysJson) {
  // A reply that is not UTF-8 still gives a line of JSON; --name=VALUE and "--" before a
  // request that begins with a hyphen are read as getopt reads them.
  ASSERT_NE(start_simulator("ip", {"--reply=approve", "--data", "{\"caf\xe9\":\"a\tb\"}"}), "");
  const Result result =
      qov_pos({"send", "--ip=127.0.0.1", "--json", "--key-file", key_file, "--", "-a-request"});
  EXPECT_EQ(result.status, 0) << result.output;
  // With false as the third argument a syntax error gives a discarded value instead of an
  // exception, so the assertion below can print the output.
  const auto json = nlohmann::json::parse(result.output, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << result.output;
  // The byte e9 does not form valid UTF-8 before a quotation mark, so it comes out as U+FFFD, the
  // three bytes ef bf bd.
  EXPECT_EQ(json["reply"], "{\"caf\xef\xbf\xbd\":\"a\tb\"}");
  const auto request = simulator->wait_for("request from 127.0.0.1: ", 2s);
  ASSERT_TRUE(request);
  EXPECT_NE(request->find("-a-request"), std::string::npos) << *request;
  EXPECT_NE(result.output.find(R"(\"a\tb\"})"), std::string::npos)
      << "a tab as JSON's short escape: " << result.output;
  const Result unknown = qov_pos({"send", "-x", "--usb", "--key-file", key_file, "x"});
  EXPECT_EQ(unknown.status, 64);
}

TEST_F(Cli, FailuresHaveTheirOwnStatus) {
  // nothing listens on 127.0.0.1:9002
  Result result = qov_pos({"send", "--ip", "127.0.0.1", "--json", "--key-file", key_file, "x"});
  // The exit status and the code in the JSON are different scales: a refused connection is exit 6
  // with code 4.
  EXPECT_EQ(result.status, 6);
  EXPECT_NE(result.output.find("\"code\":4"), std::string::npos) << result.output;
  // An IPv6 address is turned down with a status of its own, not as a usage error (64) or a failed
  // connection (6).
  result = qov_pos({"send", "--ip", "fe80::1", "--key-file", key_file, "x"});
  EXPECT_EQ(result.status, 8);
}

TEST_F(Cli, RequestFromAFileOrStandardInputBeyondAnArgumentsLimit) {
  // 200 KiB: more than one argument may hold, sent byte for byte (the line end included).
  const std::string request = "{\"blob\":\"" + std::string(200 << 10, 'r') + "\"}\n";
  const std::string file = dir + "/request";
  std::ofstream(file, std::ios::binary) << request;
  for (const std::string& source : {file, std::string("-")}) {
    SCOPED_TRACE(source);
    ASSERT_NE(start_simulator("ip", {"--reply", "ok"}), "");
    const Result result =
        qov_pos({"send", "--ip", "127.0.0.1", "--key-file", key_file, "--request-file", source},
                source == "-" ? request : "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "OK\n");
    const auto line = simulator->wait_for("request from 127.0.0.1: ", 5s);
    ASSERT_TRUE(line);
    // Besides the request, the line holds a prefix of 25 characters up to the @ and 32 more: 25 +
    // 32 + 204812 - 1 = 204868. The 1 is the request's final line end, which is not part of the
    // line. A single byte lost or added on the way changes the sum.
    EXPECT_EQ(line->size(),
              std::string("request from 127.0.0.1: @").size() + 32 + request.size() - 1)
        << "the line end ends the simulator's line";
    const auto signature = simulator->wait_for("signature: ", 5s);
    ASSERT_TRUE(signature);
    // rfind with position 0 tests for a prefix. The message is cut to 80 characters to keep a
    // failure readable.
    EXPECT_EQ(signature->rfind("signature: valid", 0), 0u) << signature->substr(0, 80);
    simulator.reset();
  }
  const std::string with_nul = dir + "/nul";
  // The length is given because a string built from the literal alone would end at the NUL and
  // hold just "a".
  std::ofstream(with_nul, std::ios::binary) << std::string("a\0b", 3);
  // In order: a NUL inside the request, standard input wanted for both key and request, a request
  // given twice, and a file that does not exist.
  const std::vector<std::string> refused[] = {
      {"send", "--ip", "127.0.0.1", "--key-file", key_file, "--request-file", with_nul},
      {"send", "--ip", "127.0.0.1", "--request-file", "-"},  // and the key from where?
      {"send", "--ip", "127.0.0.1", "--key-file", key_file, "--request-file", file, "x"},
      {"send", "--ip", "127.0.0.1", "--key-file", key_file, "--request-file", dir + "/none"}};
  for (const auto& args : refused) {
    SCOPED_TRACE(testing::PrintToString(args));
    // KEY is on standard input each time, so the second row is refused although there is something
    // to read.
    EXPECT_EQ(qov_pos(args, KEY).status, 64);
  }
}

// One "\n" or "\r\n" is dropped from the end, and a blank still at either end is refused. For
// example, KEY + "\r\n\r\n" loses its last pair, still ends in a line end and gives 64, while KEY
// + "\r\n" leaves exactly KEY.
TEST_F(Cli, KeyFileLosesOneLineEndAndNoOtherBlank) {
  ASSERT_NE(start_simulator("ip", {"--reply", "ok"}), "");
  struct Case {
    std::string content;
    int status;
  } cases[] = {{KEY, 0},           {KEY + "\n", 0},        {KEY + "\r\n", 0},
               {KEY + "\n\n", 64}, {KEY + " \n", 64},      {" " + KEY, 64},
               {KEY + "\t", 64},   {KEY + "\r\n\r\n", 64}, {"\n", 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    const std::string file = dir + "/case-key";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    ChildProcess process(
        {QOV_POS, "send", "--ip", "127.0.0.1", "--timeout", "3000", "--key-file", file, "x"}, "",
        true);
    const std::string output = process.read_all(10s);
    EXPECT_EQ(process.wait_exit(5s), c.status) << output;
    // A file of one line end leaves an empty key, which is refused too, but not checked for this
    // message.
    if (c.status == 64 && c.content != "\n") {
      EXPECT_NE(output.find("the key from " + file + " begins or ends with a blank"),
                std::string::npos)
          << output;
    }
  }
}

TEST_F(Cli, AKeyFileThatCannotBeReadIsAUsageError) {
  // A directory opens but cannot be read: both programs say so, neither aborts.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{QOV_POS, "send", "--ip", "127.0.0.1", "--key-file", dir, "x"},
        std::vector<std::string>{QOV_TERMINAL_SIM, "ip", "--key-file", dir}}) {
    ChildProcess process(argv, "", true);
    const std::string output = process.read_all(10s);
    EXPECT_EQ(process.wait_exit(5s), 64) << output;
    // Both programs must give the same wording, ending in the system's text for EISDIR.
    EXPECT_NE(output.find("cannot read a key from " + dir + ": Is a directory"), std::string::npos)
        << output;
  }
}

TEST_F(Cli, EveryCommandHasHelp) {
  for (const char* command : {"send", "ports", "doctor", "demo", "history"}) {
    SCOPED_TRACE(command);
    const Result result = qov_pos({command, "--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.output.find(std::string("qov-pos ") + command), std::string::npos)
        << result.output;
  }
}

TEST_F(Cli, UsageErrorsAreJsonUnderJson) {
  // Each row is a different kind of mistake, from a missing request to an unknown command; in the
  // last one --json stands before the command and must still take effect.
  const std::vector<std::string> cases[] = {
      {"send", "--json", "--ip", "127.0.0.1"},
      {"send", "--json", "--ip", "127.0.0.1", "--key-file", dir + "/missing", "x"},
      {"send", "--json", "--usb", "--ip", "127.0.0.1", "x"},
      {"ports", "--json", "--frobnicate"},
      {"doctor", "--json", "--ip"},
      {"demo", "--json", "now"},
      {"--json", "frobnicate"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Result result = qov_pos(args);
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(
        result.output.rfind("{\"status\":\"usage\",\"reply\":\"\",\"code\":0,\"message\":\"", 0),
        0u)
        << result.output;
    // The tail ,"exit":64} with its line end is 12 characters. The message between the checked
    // beginning and this end differs from row to row and is not compared.
    EXPECT_EQ(result.output.substr(result.output.size() - 12), ",\"exit\":64}\n") << result.output;
  }
}

// A process's arguments can be seen in the process list. A key may come from a file or from
// standard input; the last check has a valid key file and fails for want of --ip or --usb.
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
  // The simulator prints this once the request is in, so the signal cannot arrive before the
  // transaction has started.
  ASSERT_TRUE(simulator->wait_for("signature:", 5s)) << "the request did not arrive";
  std::this_thread::sleep_for(200ms);  // into the wait
  process.signal(SIGINT);
  // The time-out is 60 s and the limit here 10 s, so an exit in time can come only from the
  // signal.
  EXPECT_EQ(process.wait_exit(10s), 4);
}

TEST_F(Cli, CtrlCCancelsASendStuckInConnect) {
  // Takes the port that qov-pos connects to and leaves no room in its queue, so the connect
  // neither succeeds nor is refused. It must live until the process has ended; no simulator can
  // run beside it.
  const qov_test::FullListener terminal(9002);
  ASSERT_TRUE(terminal.ok());
  ChildProcess process(
      {QOV_POS, "send", "--ip", "127.0.0.1", "--timeout", "60000", "--key-file", key_file, "data"});
  std::this_thread::sleep_for(300ms);  // into the connect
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
                                 "bad-hash, silence, close, never, stall, reset, trickle, late), "
                                 "found 'frobnicate'"),
            std::string::npos)
      << output;
}

TEST_F(Cli, ALateReplyIsTakenAsTheNextTransactionsReply) {
  // The terminal answers the first request after the host gave up on it, while the second
  // transaction waits: nothing in the protocol tells the two apart.
  const std::string script = dir + "/late.txt";
  // The late answer leaves 300 ms after the first send's 400 ms have passed, about 700 ms after
  // the request. The timeout here must match the one in send below. The second line is never, so
  // the second request gets no answer of its own and the output can only be the first one's.
  std::ofstream(script) << "timeout=400 after=300 late {\"first\":1}\nnever\n";
  ASSERT_NE(start_simulator("ip", {"--script", script}), "");
  const auto send = [&] {
    return qov_pos({"send", "--ip", "127.0.0.1", "--timeout", "400", "--key-file", key_file, "x"});
  };
  EXPECT_EQ(send().status, 3) << "no reply within the time-out";
  // Waits 3000 ms, well beyond the roughly 300 ms that the late answer still needs.
  const Result second =
      qov_pos({"send", "--ip", "127.0.0.1", "--timeout", "3000", "--key-file", key_file, "y"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.output, "{\"first\":1}\n");
}

// A host name, an IPv6 address without brackets and a port above 65535 are all refused as
// addresses. The 3-character token is reported as too short only when --console is given; without
// it the message is about the missing option.
TEST_F(Cli, ConsoleOptionsAreChecked) {
  const std::string short_token = dir + "/short-token";
  std::ofstream(short_token) << "abc\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--console", "8080:1"}, "--console takes [ADDRESS:]PORT"},
      {{"--console", "localhost:8080"}, "--console takes [ADDRESS:]PORT"},
      {{"--console", "::1:8080"}, "--console takes [ADDRESS:]PORT"},
      {{"--console", "70000"}, "--console takes [ADDRESS:]PORT"},
      {{"--console-token-file", short_token}, "--console-token-file is for --console"},
      {{"--console", "8080", "--console-token-file", short_token}, "must be at least 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> argv{QOV_TERMINAL_SIM, "ip", "--key-file", key_file};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess process(argv, "", true);
    const std::string output = process.read_all(5s);
    EXPECT_EQ(process.wait_exit(5s), 64) << output;
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
  }
}

TEST_F(Cli, ConsoleTakesItsTokenFromAFileAndNamesAPortInUse) {
  const std::string token = dir + "/token";
  std::ofstream(token) << "a-token-of-the-testers-own\n";
  // Kept in the fixture's simulator so that it holds port 8080 until the end of the test, for the
  // third process to run into.
  simulator = std::make_unique<ChildProcess>(
      std::vector<std::string>{QOV_TERMINAL_SIM, "ip", "--key-file", key_file, "--console",
                               "[0:0:0:0:0:0:0:1]:8080", "--console-token-file", token});
  EXPECT_TRUE(
      simulator->wait_for("console: http://[0:0:0:0:0:0:0:1]:8080/?token="
                          "a-token-of-the-testers-own",
                          5s));
  // This and the next process run in serial mode, so they do not compete with the first one for
  // its terminal port.
  ChildProcess second(
      {QOV_TERMINAL_SIM, "serial", "--key-file", key_file, "--console", "0:0:0:0:0:0:0:1]:8080"},
      "", true);
  EXPECT_EQ(second.wait_exit(5s), 64) << "brackets are a pair";
  // [::1] is the short form of the address that the first process listens on. The command line is
  // valid, so the failure is exit 1 and not the 64 of a usage error.
  ChildProcess third(
      {QOV_TERMINAL_SIM, "serial", "--key-file", key_file, "--console", "[::1]:8080"}, "", true);
  const std::string output = third.read_all(5s);
  EXPECT_EQ(third.wait_exit(5s), 1) << output;
  EXPECT_NE(output.find("cannot serve the console on ::1 port 8080: "), std::string::npos)
      << output;
}

TEST_F(Cli, SimulatorStopsOnCtrlC) {
  ASSERT_NE(start_simulator("ip", {}), "");
  simulator->signal(SIGINT);
  // Status 0 shows that the simulator handles the signal and ends by itself instead of being
  // killed by it.
  EXPECT_EQ(simulator->wait_exit(5s), 0);
}

TEST_F(Cli, SendOverUsb) {
  if (!g_usb_problem.empty()) {
    // In CI the missing namespace is a failure, so that the USB tests cannot drop out of a run
    // unnoticed; elsewhere they are skipped.
    if (std::getenv("CI") != nullptr) FAIL() << g_usb_problem;
    GTEST_SKIP() << g_usb_problem;
  }
  const std::string line = start_simulator("serial", {"--reply", "approve"});
  ASSERT_NE(line, "");
  ASSERT_EQ(qov_test::plug_usb_terminal(line), "");
  const Result result = qov_pos({"send", "--usb", "--key-file", key_file, "{\"amount\":5}"});
  // Unplugged before the results are checked, so that the port is free for the next test whatever
  // they are. The ports command below therefore runs without a terminal and must still exit 0.
  qov_test::unplug_usb_terminal();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "{\"result\":\"APPROVED\",\"code\":\"00\"}\n");
  const Result ports = qov_pos({"ports"});
  EXPECT_EQ(ports.status, 0);
}

TEST_F(Cli, DemoNamesWhyTheSimulatorDidNotStart) {
  // Port 9002 held by someone else: the demo must say so, not claim it is listening.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9002);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ChildProcess demo({QOV_POS, "demo"}, "", true);
  const std::string output = demo.read_all(10s);
  // The port is released before the checks, since later tests may need it.
  close(holder);
  EXPECT_NE(demo.wait_exit(5s), 0);
  EXPECT_NE(output.find("demo: the simulated terminal did not start: bind 127.0.0.1 port 9002: "
                        "Address already in use"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("listening"), std::string::npos) << output;
}

TEST_F(Cli, JsonStaysCleanWhileTheLibraryWritesToStandardOutput) {
  if (!g_usb_problem.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << g_usb_problem;
    GTEST_SKIP() << g_usb_problem;
  }
  qov_sim::SerialTerminal terminal;
  ASSERT_EQ(terminal.open(), "");
  ASSERT_EQ(qov_test::plug_usb_terminal(terminal.path()), "");
  const std::string errors = dir + "/stderr";
  // The shell sends the program's standard error to a file, so that the pipe carries standard
  // output alone. "sh" becomes $0 and the errors path $1; shift drops the path, and exec puts
  // qov-pos in the shell's place with the remaining arguments.
  ChildProcess process({"/bin/sh", "-c", "e=$1; shift; exec \"$@\" 2>\"$e\"", "sh", errors, QOV_POS,
                        "send", "--usb", "--json", "--timeout", "3000", "--key-file", key_file,
                        "x"});
  // The request has arrived completely once the line has been quiet for 100 ms; answering earlier
  // could cross with it.
  EXPECT_NE(terminal.receive_until_quiet(100ms, 5s), "") << "no request";
  terminal.send("OK");
  terminal.hang_up();  // the library's close of a hung-up line fails, and it says so
  const std::string output = process.read_all(10s);
  process.wait_exit(5s);
  qov_test::unplug_usb_terminal();
  EXPECT_EQ(output.rfind("{\"status\":", 0), 0u) << output;
  // Exactly one line end: a library message on standard output would add a line, and the check
  // above would catch one before the JSON.
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  std::ifstream in(errors);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Shows that the library did write something during the run; without this the checks above could
  // pass with nothing to keep apart.
  EXPECT_NE(written.find("close_serial_port error: "), std::string::npos) << written;
}

// Runs the simulator's serial --run as nobody inside a user namespace that allows no nested
// one, as on a system that forbids them; returns its exit status and standard error.
std::pair<int, std::string> run_where_user_namespaces_are_forbidden(
    const std::vector<std::string>& argv) {
  // ready carries the child's report that it is in a new user namespace, mapped the parent's word
  // that the ID maps are written, and output the program's standard error.
  int ready[2], mapped[2], output[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(mapped, O_CLOEXEC) != 0 ||
      pipe2(output, O_CLOEXEC) != 0) {
    return {-1, "pipe"};
  }
  const pid_t child = fork();
  if (child == 0) {
    char byte = unshare(CLONE_NEWUSER) == 0 ? '1' : '0';
    (void)!write(ready[1], &byte, 1);
    // Until the parent has written the maps, user 65534 does not exist in the namespace and setuid
    // to it would fail.
    if (byte != '1' || read(mapped[0], &byte, 1) != 1) _exit(100);
    // The limit belongs to the child's own user namespace, so the rest of the system is untouched.
    // It has to be set before setuid, as nobody may not write it.
    std::ofstream("/proc/sys/user/max_user_namespaces") << "0";
    // The group goes first: after setuid the process no longer has the right to change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(101);
    // The duplicate does not inherit close-on-exec, so standard error survives execv while the
    // pipes' other descriptors close.
    dup2(output[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit leaves without running the exit handlers and flushing
    // the buffers copied from the test process.
    _exit(127);
  }
  // Only the child's ends stay open there, so that a child that dies is seen as an end of file.
  for (int fd : {ready[1], mapped[0], output[1]}) close(fd);
  char byte = '0';
  // A child that died before reporting gives 0 bytes, and one whose unshare failed sends '0';
  // either way it is reaped and the caller can skip.
  if (read(ready[0], &byte, 1) != 1 || byte != '1') {
    waitpid(child, nullptr, 0);
    for (int fd : {ready[0], mapped[1], output[0]}) close(fd);
    return {-1, "no user namespace"};
  }
  const std::string proc = "/proc/" + std::to_string(child);
  // Maps root and nobody to themselves, one ID each. The kernel accepts a single write to a map,
  // so both lines go out together when the stream closes. Mapping a second user takes privilege
  // outside the namespace, which is why the test needs root.
  std::ofstream(proc + "/uid_map") << "0 0 1\n65534 65534 1\n";
  std::ofstream(proc + "/gid_map") << "0 0 1\n65534 65534 1\n";
  (void)!write(mapped[1], "1", 1);
  std::string text;
  char buffer[1024];
  // Reads to the end of file before waiting for the child, which could otherwise block on a full
  // pipe and never exit.
  for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  int status = 0;
  waitpid(child, &status, 0);
  for (int fd : {ready[0], mapped[1], output[0]}) close(fd);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST_F(Cli, SerialRunNamesAForbiddenNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "maps a second user into a user namespace: needs root";
  // mkdtemp makes the directory for its owner alone; nobody must be able to enter it and read the
  // key file.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(key_file, fs::perms::owner_read | fs::perms::others_read);
  // Its constructor also sets LD_LIBRARY_PATH in this process, which the forked child passes on
  // through execv.
  const qov_test::ReachableProgram simulator(QOV_TERMINAL_SIM, QOV_LIBRARY);
  const auto [status, errors] = run_where_user_namespaces_are_forbidden(
      {simulator.path, "serial", "--key-file", key_file, "--run", "--", "/bin/true"});
  // ThreadSanitizer's runtime keeps a thread in a forked child, which then cannot unshare.
  if (status == -1 && errors == "no user namespace") GTEST_SKIP() << errors;
  // 125 is the simulator's own failure to set up --run; /bin/true would have given 0.
  EXPECT_EQ(status, 125) << errors;
  EXPECT_NE(errors.find("qov-terminal-sim: cannot make the private mount namespace that --run "
                        "needs: unshare(CLONE_NEWUSER | CLONE_NEWNS): "),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("this system forbids unprivileged user namespaces"), std::string::npos)
      << errors;
}

TEST_F(Cli, HelpDocumentsEveryFlag) {
  const Result pos = qov_pos({"--help"});
  EXPECT_EQ(pos.status, 0);
  for (const char* flag :
       {"--ip", "--usb", "--timeout", "--log-dir", "--key-file", "--request-file", "--json"}) {
    EXPECT_NE(pos.output.find(flag), std::string::npos) << flag;
  }
  ChildProcess sim({QOV_TERMINAL_SIM, "--help"});
  const std::string help = sim.read_all(5s);
  for (const char* flag :
       {"--address", "--tty", "--key-file", "--reply", "--data", "--delay", "--chunks", "--gap",
        "--script", "--count", "--run", "--console", "--console-token-file"}) {
    EXPECT_NE(help.find(flag), std::string::npos) << flag;
  }
}

}  // namespace

// The programs that the tests start inherit the namespace, and so see the terminal plugged in at
// the USB port. Failing to enter it is only recorded, so the tests that need no USB port still
// run.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists: a process with threads cannot enter a mount namespace.
  g_usb_problem = qov_test::enter_usb_namespace();
  return RUN_ALL_TESTS();
}
