// qov-pos history over log directories that the library itself wrote, through qov-pos send
// against the simulator, and over the damage real directories suffer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/full_listener.h"
#include "support/reachable.h"
#include "support/usb_namespace.h"

using namespace std::chrono_literals;
using qov_test::ChildProcess;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The same bytes go into the key file that the simulator, send and history are all given, so a
// hash made by one can be checked by another.
const std::string KEY = "history-test-key";
// Set once in main, before the tests run. Empty means that the namespace for the USB test was
// entered; otherwise it holds the reason, which that test reports.
std::string g_usb_problem;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces what the file held. The stream is a temporary, so it is flushed and closed at the end
// of the statement, and a child started next sees all the bytes.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Gathers six bits per character and emits a byte as soon as eight are there. "T0s=" gives 19, 52
// and 44: after two characters 12 bits are held, 1268 >> 4 is 79 ('O') and 4 bits stay; the third
// makes 10 bits, whose upper eight are 75 ('K').
std::string base64_decoded(const std::string& text) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned bits = 0, count = 0;
  for (char c : text) {
    // Padding ends the data. The fewer than eight bits still held are filler and are dropped.
    if (c == '=') break;
    bits = (bits << 6) | static_cast<unsigned>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      // Bits already emitted stay in the upper part of bits, hence the mask; they later shift out
      // of the unsigned value, which is well defined.
      bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return bytes;
}

// Gives each test a temporary directory of its own with the key, the logs and the simulator's
// files, so that no transaction of one test shows up in the history of another.
class History : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qov-history-XXXXXX";
    // mkdtemp writes the real name over the X's, so pattern must be a writable array and is copied
    // into dir only afterwards. A fatal failure here keeps the test body from running.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    logs = dir + "/logs";
    key_file = dir + "/key";
    write_bytes(key_file, KEY);
  }
  void TearDown() override {
    // The simulator goes first, since its output, key and plan files lie in the directory removed
    // below.
    simulator.reset();
    // With an error code remove_all does not throw, so a failed clean-up does not hide the test's
    // own result.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Runs the simulator in mode with arguments, its output (which repeats every request,
  // megabytes too) in a file rather than a pipe that nobody would empty.
  void start_simulator_with(std::vector<std::string> arguments, const std::string& mode = "ip") {
    const std::string output = dir + "/simulator.out";
    fs::remove(output);  // a simulator before this one said "listening" there
    // "sh" becomes $0 and the output path $1; after the shift "$@" is the simulator's command
    // line. Passing the path as an argument spares quoting it in the script, and exec puts the
    // simulator in the shell's place, so that the child process is the simulator itself and no
    // shell stands between.
    const std::string redirect = "o=$1; shift; exec \"$@\" >\"$o\" 2>&1";
    std::vector<std::string> argv{"/bin/sh",        "-c", redirect,     "sh",    output,
                                  QOV_TERMINAL_SIM, mode, "--key-file", key_file};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    simulator = std::make_unique<ChildProcess>(argv);
    // The line to wait for depends on the mode. A failed ASSERT leaves this helper alone, not the
    // test that called it, so the test goes on and fails at its first send too.
    ASSERT_TRUE(wait_in_file(output, mode == "ip" ? "listening" : "serial line: ", 1))
        << "the simulator did not start";
  }

  // One line of the plan answers one request, in order, so a test's plan must list its sends in
  // the order in which they reach the simulator.
  void start_simulator(const std::vector<std::string>& plan) {
    std::string script;
    for (const std::string& line : plan) script += line + "\n";
    write_bytes(dir + "/plan", script);
    start_simulator_with({"--script", dir + "/plan"});
  }

  // Whether the files at path (a file, or every file of a directory) come to hold needle
  // times times within 10 s.
  static bool wait_in_file(const std::string& path, const std::string& needle, int times) {
    // 500 tries with 20 ms between them make the 10 s; reading large files comes on top of that.
    for (int tries = 0; tries < 500; ++tries) {
      std::string text;
      std::error_code error;
      if (fs::is_directory(path, error)) {
        // The files are joined in whatever order the directory gives them, which does not matter
        // for counting. A path that does not exist yet reads as empty text and is simply tried
        // again.
        for (const auto& entry : fs::directory_iterator(path, error)) text += read_bytes(entry);
      } else {
        text = read_bytes(path);
      }
      int found = 0;
      for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++found;
      // The count covers everything written so far, not just what is new, so a caller waiting for
      // its eighth send asks for 8.
      if (found >= times) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // qov-pos send ... --log-dir logs with extra arguments, to address ("usb": over USB); its
  // exit status.
  int send(std::vector<std::string> extra, const std::string& address = "127.0.0.1") {
    // The time-out of 600 ms keeps the tests short; a test that must act during the wait starts
    // its own process with a longer one.
    std::vector<std::string> argv{QOV_POS,      "send",   "--timeout", "600",
                                  "--key-file", key_file, "--log-dir", logs};
    if (address == "usb") {
      argv.push_back("--usb");
    } else {
      argv.insert(argv.end(), {"--ip", address});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildProcess process(argv);
    // The output is drained before the wait for the exit, as a child blocked on a full pipe would
    // not come to its end.
    process.read_all(30s);
    return process.wait_exit(10s);
  }

  struct Run {
    int status;
    std::string output;
  };

  // qov-pos history with args; its standard output, and its standard error when with_errors.
  Run history(std::vector<std::string> args, bool with_errors = true) {
    std::vector<std::string> argv{QOV_POS, "history"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess process(argv, "", with_errors);
    // Read in a statement of its own: the braces below are evaluated from left to right, so a read
    // placed there would come after the wait for the exit.
    const std::string output = process.read_all(30s);
    return {process.wait_exit(10s), output};
  }

  // Every --json line of history over directory, parsed.
  std::vector<json> transactions(const std::string& directory,
                                 std::vector<std::string> extra = {}) {
    extra.push_back("--json");
    extra.push_back(directory);
    // Standard error is left out, because a note about a skipped file among the lines would not
    // parse as JSON.
    const Run run = history(extra, false);
    EXPECT_EQ(run.status, 0) << run.output;
    std::vector<json> parsed;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
      // The last argument turns exceptions off: a bad line becomes a discarded value, which is
      // reported below and still counted, and the lines after it are parsed as well.
      const json object = json::parse(line, nullptr, false);
      EXPECT_FALSE(object.is_discarded()) << "not JSON: " << line.substr(0, 200);
      parsed.push_back(object);
    }
    return parsed;
  }

  // Each log file's bytes and modification time.
  std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot() const {
    // Keyed by name, so two snapshots compare equal whatever order the directory lists its files
    // in. The time is kept beside the bytes to notice a file rewritten with the same content.
    std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
    for (const auto& entry : fs::directory_iterator(logs)) {
      files[entry.path().filename()] = {read_bytes(entry.path()), entry.last_write_time()};
    }
    return files;
  }

  std::string dir, logs, key_file;
  std::unique_ptr<ChildProcess> simulator;
};

// Thirteen sends go into one log, each ending differently or carrying awkward bytes, and history
// must tell them apart in order. The fifth and seventh carry the Latin-1 and the 16 MiB request
// instead of a sale number.
TEST_F(History, EveryOutcomeOfARealLog) {
  const std::string strange = "{\"caf\xe9\":1}";  // Latin-1, not UTF-8
  // Ten plan lines for the first ten sends. The last three sends need none, as they fail before a
  // request gets through.
  start_simulator({"approve", "bad-hash", "never", "plain hello", "ok", "approve " + strange,
                   "approve", "never", "never", "chunks=2 gap=2000 approve"});
  EXPECT_EQ(send({"{\"sale\":1}"}), 0);
  // The exit status is not the code in the log: this send exits with 9 while history shows code 8,
  // and the later failures pair 7 with 6, 6 with 4 and 8 with 7.
  EXPECT_EQ(send({"{\"sale\":2}"}), 9);
  EXPECT_EQ(send({"{\"sale\":3}"}), 3);  // time-out
  EXPECT_EQ(send({"{\"sale\":4}"}), 3);  // neither form
  const std::string latin = "{\"name\":\"Jos\xe9\"}";
  write_bytes(dir + "/latin", latin);
  EXPECT_EQ(send({"--request-file", dir + "/latin"}), 0);
  EXPECT_EQ(send({"{\"sale\":6}"}), 0);
  // 16 << 20 is 16,777,216 characters, so a single line of the log is longer than 16 MiB and
  // history must still read it whole.
  const std::string big = "{\"blob\":\"" + std::string(16 << 20, 'x') + "\"}";
  write_bytes(dir + "/big", big);
  EXPECT_EQ(send({"--request-file", dir + "/big"}), 0);
  {
    // Cancelled with Ctrl-C during the wait.
    ChildProcess sale({QOV_POS, "send", "--ip", "127.0.0.1", "--timeout", "60000", "--key-file",
                       key_file, "--log-dir", logs, "{\"sale\":8}"});
    // Seven finished sends have logged this line once each, so the eighth one is this process's
    // own. A signal sent sooner could arrive before the request is out and give another outcome.
    ASSERT_TRUE(wait_in_file(logs, "Waiting data from IP", 8));
    sale.signal(SIGINT);
    EXPECT_EQ(sale.wait_exit(10s), 4);
  }
  {
    // The host dies between the request and the reply.
    ChildProcess sale({QOV_POS, "send", "--ip", "127.0.0.1", "--timeout", "60000", "--key-file",
                       key_file, "--log-dir", logs, "{\"sale\":9}"});
    ASSERT_TRUE(wait_in_file(logs, "Waiting data from IP", 9));
    // SIGKILL cannot be caught, so the process has no chance to log an ending; that is what
    // history must report as outcome-unknown.
    sale.signal(SIGKILL);
    sale.wait_exit(10s);
  }
  // The plan's gap of 2000 is longer than the time-out of 600, so the second half does not come in
  // time.
  EXPECT_EQ(send({"{\"sale\":10}"}), 7);  // the reply stalls after its first half
  {
    // The port is held just for this block; the sends after it must fail for reasons of their own.
    const qov_test::FullListener holder(9005);  // another program has the replies' port
    ASSERT_TRUE(holder.ok());
    EXPECT_EQ(send({"{\"sale\":11}"}), 6);
  }
  simulator.reset();
  EXPECT_EQ(send({"{\"sale\":12}"}), 6);                // nothing listens any more
  EXPECT_EQ(send({"{\"sale\":13}"}, "10.0.0.256"), 8);  // no address
  // Taken after the last send and before the first run of history, so any difference at the end of
  // the test comes from history.
  const auto before = snapshot();

  // The key lets history check the replies' hashes and fill in "verified", which the checks below
  // rely on.
  const std::vector<json> seen = transactions(logs, {"--key-file", key_file});
  // One row per send, in log order. An empty reply means that the loop does not compare it; the
  // tenth row has one although half a reply was logged, which is checked separately below.
  struct Expected {
    std::string request;
    std::string outcome;
    std::string reply;
  } expected[] = {
      {"{\"sale\":1}", "reply-received", "{\"result\":\"APPROVED\",\"code\":\"00\"}"},
      {"{\"sale\":2}", "failure", "{\"result\":\"APPROVED\",\"code\":\"00\"}"},
      {"{\"sale\":3}", "timeout", ""},
      {"{\"sale\":4}", "neither-form", "hello"},
      {latin, "reply-received", "OK"},
      {"{\"sale\":6}", "reply-received", strange},
      {big, "reply-received", "{\"result\":\"APPROVED\",\"code\":\"00\"}"},
      {"{\"sale\":8}", "cancelled", ""},
      {"{\"sale\":9}", "outcome-unknown", ""},
      {"{\"sale\":10}", "failure", ""},
      {"", "failure", ""},
      {"", "failure", ""},
      {"", "failure", ""},
  };
  ASSERT_EQ(seen.size(), std::size(expected));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const json& t = seen[i];
    // The base64 field carries the exact bytes where the text is not valid UTF-8. It has to be
    // preferred, since the plain field then holds replacement characters.
    const std::string request = t.contains("request_base64") ? base64_decoded(t["request_base64"])
                                                             : t["request"].get<std::string>();
    EXPECT_EQ(request.size(), expected[i].request.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 16 MiB of text; the size check
    // before it gives the useful number.
    EXPECT_TRUE(request == expected[i].request);
    EXPECT_EQ(t["outcome"], expected[i].outcome);
    EXPECT_EQ(t["transport"], "ip");
    EXPECT_FALSE(t["cut"].get<bool>());
    if (!expected[i].reply.empty()) {
      const std::string reply = t.contains("reply_base64") ? base64_decoded(t["reply_base64"])
                                                           : t["reply"].get<std::string>();
      EXPECT_EQ(reply, expected[i].reply);
    }
  }
  EXPECT_EQ(seen[0]["verified"], true);
  EXPECT_EQ(seen[0]["address"], "127.0.0.1");
  EXPECT_EQ(seen[0]["timeout_ms"], 600);
  EXPECT_EQ(seen[1]["code"], 8);
  EXPECT_EQ(seen[1]["verified"], false);
  EXPECT_EQ(seen[4]["request"], "{\"name\":\"Jos\xef\xbf\xbd\"}") << "U+FFFD for the stray byte";
  EXPECT_EQ(seen[5]["verified"], true);
  EXPECT_EQ(seen[9]["code"], 6);
  EXPECT_EQ(seen[9]["message"], "Unable to read data.");
  EXPECT_NE(seen[9]["reply"], "") << "the half that came";
  EXPECT_EQ(seen[10]["code"], 4);
  // rfind with position 0 matches at the very start or not at all, so this tests for a prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(
      seen[10]["message"].get<std::string>().rfind("Connection error. The required host IP", 0),
      0u);
  EXPECT_EQ(seen[11]["code"], 4);
  EXPECT_EQ(seen[11]["cause"], "connect 127.0.0.1 port 9002: Connection refused");
  EXPECT_EQ(seen[12]["code"], 7);
  EXPECT_EQ(seen[12]["message"], "Invalid IP address: 10.0.0.256");
  // Stamps have whole seconds, so a wait of 600 ms may show as 0 or as 1 depending on when it
  // began.
  EXPECT_GE(seen[2]["duration_s"].get<int>(), 0);

  // The text form: one line each, the unknown one named so.
  const Run text = history({logs});
  EXPECT_EQ(text.status, 0);
  // Thirteen line feeds for thirteen transactions also show that nothing went to standard error.
  // On failure just the size is printed, not the text.
  EXPECT_EQ(std::count(text.output.begin(), text.output.end(), '\n'), 13) << text.output.size();
  EXPECT_NE(text.output.find("OUTCOME UNKNOWN  request: {\"sale\":9}\n"), std::string::npos);
  // The text form shows the stray byte as the four characters \xe9, where the JSON form puts
  // U+FFFD.
  EXPECT_NE(text.output.find("reply received: {\"caf\\xe9\":1}"), std::string::npos)
      << text.output.substr(0, 2000);
  EXPECT_NE(text.output.find("failure 8: Invalid hash."), std::string::npos);
  EXPECT_TRUE(snapshot() == before) << "history changed the logs";
}

TEST_F(History, AReplyInChunks) {
  // Each chunk is a line of its own; the reply is all of them.
  const std::string xml = "<?xml version=\"1.0\"?><status>OK</status>";
  start_simulator_with({"--reply", "xml", "--data", xml, "--chunks", "3", "--gap", "20"});
  EXPECT_EQ(send({"{\"sale\":1}"}), 0);
  // A second transaction shows that joining the chunks stops where the next one begins.
  EXPECT_EQ(send({"{\"sale\":2}"}), 0);
  const std::vector<json> seen = transactions(logs);
  ASSERT_EQ(seen.size(), 2u);
  for (const json& t : seen) {
    EXPECT_EQ(t["reply"], xml);
    EXPECT_EQ(t["form"], "plain");
  }
}

TEST_F(History, AFileCutByAPowerLossAndWrittenOn) {
  // Cut in a message, and in a stamp: the cut transaction says so, the next one, appended to the
  // cut line when the host came back within the hour, is read whole.
  struct Case {
    const char* name;
    // The first cut keeps the log up to "co" of the last "code", inside the reply. For the second,
    // a stamp with its colon and space is 21 characters long, so going back 12 from "Received
    // data" leaves the first 9 of them, such as "2027-01-0".
    std::string (*cut)(const std::string& log);
  } cases[] = {
      {"in the reply", [](const std::string& log) { return log.substr(0, log.rfind("code") + 2); }},
      {"in the stamp",
       [](const std::string& log) { return log.substr(0, log.rfind("Received data") - 12); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Each case starts without logs, so the single file found after the first send is the one to
    // cut.
    fs::remove_all(logs, ignored);
    start_simulator({"approve", "ok"});
    EXPECT_EQ(send({"{\"sale\":1}"}), 0);
    ASSERT_EQ(fs::directory_iterator(logs)->path().extension(), ".txt");
    const fs::path file = fs::directory_iterator(logs)->path();
    write_bytes(file, c.cut(read_bytes(file)));
    EXPECT_EQ(send({"{\"sale\":2}"}), 0);
    simulator.reset();
    // The file may have turned the hour: every file of the directory in name order.
    const std::vector<json> seen = transactions(logs, {"--key-file", key_file});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["request"], "{\"sale\":1}");
    EXPECT_TRUE(seen[0]["cut"].get<bool>());
    EXPECT_EQ(seen[1]["request"], "{\"sale\":2}");
    EXPECT_EQ(seen[1]["outcome"], "reply-received");
    EXPECT_EQ(seen[1]["reply"], "OK");
    EXPECT_FALSE(seen[1]["cut"].get<bool>());
  }
}

TEST_F(History, UsbTransactionsNameTheirPort) {
  if (!g_usb_problem.empty()) {
    // Where CI is set, a missing namespace counts as a failure, so that the test cannot drop out
    // there unnoticed; elsewhere it is skipped with the reason.
    if (std::getenv("CI") != nullptr) FAIL() << g_usb_problem;
    GTEST_SKIP() << g_usb_problem;
  }
  EXPECT_EQ(send({"{\"sale\":1}"}, "usb"), 6);  // nothing plugged in
  // The plan is written here because start_simulator runs the simulator in ip mode. The send above
  // reached no terminal, so these two lines serve the two sends that follow.
  write_bytes(dir + "/plan", "approve\nnever\n");
  start_simulator_with({"--script", dir + "/plan"}, "serial");
  const std::string said = read_bytes(dir + "/simulator.out");
  // "serial line: " is 13 characters long, so at is the start of the device's name, which runs to
  // the end of that line.
  const size_t at = said.find("serial line: ") + 13;
  ASSERT_EQ(qov_test::plug_usb_terminal(said.substr(at, said.find('\n', at) - at)), "");
  EXPECT_EQ(send({"{\"sale\":2}"}, "usb"), 0);
  EXPECT_EQ(send({"{\"sale\":3}"}, "usb"), 3);
  qov_test::unplug_usb_terminal();
  const std::vector<json> seen = transactions(logs, {"--key-file", key_file});
  ASSERT_EQ(seen.size(), 3u);
  const char* outcomes[] = {"failure", "reply-received", "timeout"};
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["transport"], "usb");
    EXPECT_EQ(seen[i]["outcome"], outcomes[i]);
  }
  EXPECT_EQ(seen[0]["code"], 9);
  EXPECT_EQ(seen[1]["address"], qov_test::USB_PORT);
  EXPECT_EQ(seen[1]["verified"], true);
  EXPECT_EQ(seen[2]["timeout_ms"], 600);
}

TEST_F(History, FilesInNameOrderLinesInFileOrder) {
  // Two days, an hour without a file, a local hour that came twice (the clock set back writes
  // its second pass into the same file), a file of another name, and --since/--until.
  fs::create_directories(logs);
  // Builds the log lines of one timed-out sale, with at as the stamp of all but the last. The @
  // and the 32 characters after it stand in front of the request, and history must return the
  // request without them.
  const auto sale = [](const std::string& at, const std::string& n, const std::string& end) {
    return at + ": ========================================\n" + at +
           ": Connecting to 127.0.0.1\n" + at + ": Write data: @" + std::string(32, 'A') +
           "{\"sale\":" + n + "}\n" + end + ": Operation timeout!\n";
  };
  // The last hour before a power loss, ending in the zeros of a block never written.
  write_bytes(logs + "/QOV-POS-LOG-2026-10-24-23H.txt",
              sale("2026-10-24 23:59:58", "1", "2026-10-25 00:00:01") + std::string(300, '\0'));
  // The second sale is stamped 02:00:05 although it follows one that ended at 02:59:53. Sorting by
  // stamp would swap them; the order in the file must win.
  write_bytes(logs + "/QOV-POS-LOG-2026-10-25-02H.txt",
              sale("2026-10-25 02:59:50", "2", "2026-10-25 02:59:53") +
                  sale("2026-10-25 02:00:05", "3", "2026-10-25 02:00:07"));
  // A reply with a line feed inside: logged on two lines, the second without a stamp.
  const std::string xml = "<?xml version=\"1.0\"?>\r\n<status>\xff</status>";
  // With an empty end the last line is ": Operation timeout!" without a stamp. It is cut off from
  // there, and a received reply takes its place.
  std::string nine = sale("2026-10-26 09:00:00", "4", "");
  nine.erase(nine.rfind(": Operation"));
  nine += "2026-10-26 09:00:01: Received data: " + xml + "\n";
  write_bytes(logs + "/QOV-POS-LOG-2026-10-26-09H.txt", nine);
  // A well-formed sale under a name that is no log file's: if history read this file, directly or
  // through the link below, a sale 0 would turn up among the results.
  write_bytes(logs + "/notes.txt", sale("2026-10-20 10:00:00", "0", "2026-10-20 10:00:00"));
  // Names of log files that are none: a FIFO, whose reading would wait for a writer, and a link.
  ASSERT_EQ(mkfifo((logs + "/QOV-POS-LOG-2026-10-25-00H.txt").c_str(), 0600), 0);
  fs::create_symlink(logs + "/notes.txt", logs + "/QOV-POS-LOG-2026-10-25-03H.txt");
  const Run text = history({logs});
  EXPECT_NE(text.output.find("skipped " + logs + "/QOV-POS-LOG-2026-10-25-00H.txt: not a regular"),
            std::string::npos)
      << text.output;
  EXPECT_NE(text.output.find("skipped " + logs + "/QOV-POS-LOG-2026-10-25-03H.txt: a symbolic"),
            std::string::npos)
      << text.output;
  const std::vector<json> all = transactions(logs);
  ASSERT_EQ(all.size(), 4u);
  const char* order[] = {"{\"sale\":1}", "{\"sale\":2}", "{\"sale\":3}", "{\"sale\":4}"};
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]["request"], order[i]);
  EXPECT_EQ(all[0]["duration_s"], 3) << "across midnight";
  EXPECT_EQ(all[1]["duration_s"], 3);
  EXPECT_EQ(all[3]["file"], "QOV-POS-LOG-2026-10-26-09H.txt");
  // The trailing zeros mark the transaction as cut, yet its ending was logged before them and
  // still gives the outcome.
  EXPECT_TRUE(all[0]["cut"].get<bool>());
  EXPECT_EQ(all[0]["outcome"], "timeout");
  EXPECT_EQ(all[3]["outcome"], "reply-received");
  EXPECT_EQ(all[3]["duration_s"], 1);
  // The whole reply must come back, with the carriage return and line feed between its two lines
  // and the byte that is not UTF-8.
  EXPECT_EQ(base64_decoded(all[3]["reply_base64"]), xml);
  // The limits apply to each transaction's start: sale 1 (the 24th, 23:59:58) and sale 3
  // (02:00:05) lie before 02:30. Sale 4 at 09:00 on the 26th stays, so an --until without a time
  // includes that whole day.
  const std::vector<json> some =
      transactions(logs, {"--since", "2026-10-25 02:30", "--until", "2026-10-26"});
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[0]["request"], "{\"sale\":2}");
  EXPECT_EQ(some[1]["request"], "{\"sale\":4}");
  // A date that cannot be understood is an error in the arguments and has a status of its own,
  // apart from the 7 for a directory that cannot be read.
  EXPECT_EQ(history({"--since", "yesterday", logs}).status, 64);
}

TEST_F(History, ASendRefusedDuringAnotherLeavesThatOneOpen) {
  // The connector refuses a send while the one before still reads; that one's reply comes after.
  fs::create_directories(logs);
  // Starts with the colon because it is put directly behind a stamp.
  const std::string separator = ": ========================================\n";
  write_bytes(logs + "/QOV-POS-LOG-2027-01-04-10H.txt",
              "2027-01-04 10:00:00" + separator +
                  "2027-01-04 10:00:00: Connecting to 127.0.0.1\n"
                  "2027-01-04 10:00:00: Write data: {\"sale\":1}\n"
                  "2027-01-04 10:00:01" +
                  separator +
                  "2027-01-04 10:00:01: Job is already running.\n"
                  "2027-01-04 10:00:03: Received data: OK\n"
                  "2027-01-04 10:00:04" +
                  separator +
                  "2027-01-04 10:00:04: Connecting to 127.0.0.1\n"
                  "2027-01-04 10:00:04: Write data: {\"sale\":3}\n");
  const std::vector<json> seen = transactions(logs);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["request"], "{\"sale\":1}");
  EXPECT_EQ(seen[0]["outcome"], "reply-received");
  // From 10:00:00 to the reply at 10:00:03: the reply belongs to the first send, although the
  // refused one at 10:00:01 stands between them.
  EXPECT_EQ(seen[0]["duration_s"], 3);
  EXPECT_EQ(seen[1]["outcome"], "not-sent");
  EXPECT_EQ(seen[1]["start"], "2027-01-04 10:00:01");
  // The log ends after the third request, with neither a reply nor an error to close it.
  EXPECT_EQ(seen[2]["outcome"], "outcome-unknown");
}

TEST_F(History, ADirectoryItMayNotReadIsAnInputOutputFailure) {
  fs::create_directories(logs);
  write_bytes(logs + "/QOV-POS-LOG-2027-01-04-10H.txt",
              "2027-01-04 10:00:00: Operation timeout!\n");
  Run missing = history({dir + "/none"});
  EXPECT_EQ(missing.status, 7);
  EXPECT_NE(missing.output.find("cannot read the log directory " + dir +
                                "/none: No such file or directory"),
            std::string::npos)
      << missing.output;
  // This directory holds the key file and the logs directory but no log file itself. Finding
  // nothing is not a failure: the status is 0, with a message naming the expected pattern.
  const Run empty = history({dir});  // the directory above the logs
  EXPECT_EQ(empty.status, 0);
  EXPECT_NE(
      empty.output.find("qov-pos: no log files (QOV-POS-LOG-YYYY-MM-DD-HHH.txt) in " + dir + "\n"),
      std::string::npos)
      << empty.output;
  // Permission bits do not stop root, so taking them away tests something only for an ordinary
  // user; as root the test goes on below with another user id.
  if (geteuid() != 0) {
    fs::permissions(logs, fs::perms::none);
    const Run refused = history({logs});
    // Given back at once, since TearDown could not empty a directory that its owner may not open.
    fs::permissions(logs, fs::perms::owner_all);
    EXPECT_EQ(refused.status, 7);
    EXPECT_NE(refused.output.find("Permission denied"), std::string::npos) << refused.output;
    return;
  }
  // As nobody: a directory only its owner may read, then a file only its owner may read.
  const qov_test::ReachableProgram program(QOV_POS, QOV_LIBRARY);
  ASSERT_FALSE(program.path.empty());
  // mkdtemp makes dir accessible to its owner alone. Execute permission for others lets the other
  // user pass through to logs without listing dir, so the refusal comes from logs or the file and
  // not from further up.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::others_exec);
  // Each case sets both permissions and names what the message must blame: first the directory is
  // closed, then the directory is open to others and just the file is closed.
  for (const auto& [dir_perms, file_perms, what] :
       {std::tuple{fs::perms::owner_all, fs::perms::owner_all, std::string("the log directory")},
        std::tuple{fs::perms::owner_all | fs::perms::others_all, fs::perms::owner_read,
                   std::string(logs + "/QOV-POS-LOG-2027-01-04-10H.txt")}}) {
    fs::permissions(logs, dir_perms);
    fs::permissions(logs + "/QOV-POS-LOG-2027-01-04-10H.txt", file_perms);
    // Dropping the user, the group and the supplementary groups leaves the permission bits for
    // others as the ones that decide.
    ChildProcess process({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          program.path, "history", logs},
                         "", true);
    const std::string output = process.read_all(10s);
    EXPECT_EQ(process.wait_exit(5s), 7) << output;
    EXPECT_NE(output.find("cannot read " + what), std::string::npos) << output;
    EXPECT_NE(output.find("Permission denied"), std::string::npos) << output;
  }
}

}  // namespace

// A main of its own is needed to enter the namespace ahead of the tests. A failure there is kept
// rather than ending the program, so the tests that do not use USB still run.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists: a process with threads cannot enter a mount namespace.
  g_usb_problem = qov_test::enter_usb_namespace();
  return RUN_ALL_TESTS();
}
