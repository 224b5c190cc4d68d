/*
 * Checks the utility functions against the running system: conversions between bytes and wide
 * characters, sleeping, time stamps, log files, wiping of secrets and directory listing. The log
 * file tests share a fixture that gives each a scratch directory and a known umask, then vary the
 * umask, the account or what already stands at the file's name. Several tests change state of the
 * whole process, such as the umask or an injected fault, and put it back so that later tests are
 * not affected.
 */
#include "util/util.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/posix.h"
#include "util/secret.h"

using namespace qov_pos_sdk_util;
using namespace std::string_literals;

namespace {

struct NarrowCase {
  std::wstring wide;
  std::string narrow;
};

TEST(WcharToString, KeepsLowEightBitsOfEveryCharacter) {
  // Only the low byte is kept: 0x20AC gives 0xAC, and 0x0141 gives 0x41, the letter A. The last
  // expected text is joined from two literals because "\x00b" would be read as the single escape
  // 0x0B.
  const NarrowCase cases[] = {
      {L"", ""},
      {L"OK", "OK"},
      {L"\u00E9", "\xE9"},
      {L"\u20AC", "\xAC"},
      {L"\u0141", "\x41"},
      {std::wstring(1, static_cast<wchar_t>(-23)), "\xE9"},  // a sign-extended byte
      {L"a\U0001F600b", "a\x00"s + "b"},                     // U+1F600 keeps 0x00
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wchar_to_string(c.wide.c_str()), c.narrow);
  }
}

TEST(WcharToString, RefusesNull) {
  EXPECT_THROW(wchar_to_string(nullptr), std::logic_error);
}

TEST(AllocMemoryWcharFromString, SignExtendsEveryByteAndTerminates) {
  // The s suffix keeps all six bytes; converted from a plain literal, the string would end at the
  // embedded zero after "A".
  const std::string narrow = "A\x00\xE9\x7F\x80\xFF"s;
  auto wide = alloc_memory_wchar_from_string(narrow);
  // wchar_t is unsigned on ARM: the same bits, read there as large positive values.
  const wchar_t expected[] = {L'A',
                              0,
                              static_cast<wchar_t>(-23),
                              0x7F,
                              static_cast<wchar_t>(-128),
                              static_cast<wchar_t>(-1),
                              0};
  // Goes by index over six characters and the terminator, since a comparison of wide strings would
  // stop at the embedded zero. Byte 0xE9 is 233, and 233 - 256 = -23.
  for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
    EXPECT_EQ(wide[i], expected[i]) << "at " << i;
  }
}

TEST(AllocMemoryWcharFromString, EmptyGivesTerminatorOnly) {
  EXPECT_EQ(alloc_memory_wchar_from_string("")[0], L'\0');
}

TEST(Conversions, EveryByteSurvivesNarrowWideNarrow) {
  std::string all;
  // Starts at 1 because wchar_to_string gets only a pointer and takes a zero as the end of the
  // text.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(wchar_to_string(alloc_memory_wchar_from_string(all).get()), all);
}

TEST(Platform, IsUnixNotWindows) {
  EXPECT_FALSE(is_windows());
  EXPECT_TRUE(is_unix());
  EXPECT_EQ(file_divider(), "/");
}

// An empty handler is needed: SIGUSR1 would end the process by default, and an ignored signal
// would not interrupt the sleep.
void ignore_signal(int) {}

TEST(Sleep, ZeroReturnsAtOnceAndSignalsDoNotShortenIt) {
  const auto start = std::chrono::steady_clock::now();
  // Qualified because <unistd.h> declares a sleep of its own, which counts in seconds.
  qov_pos_sdk_util::sleep(0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

  struct sigaction action {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: nanosleep returns EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
  const pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    // The signals come about 100 to 500 ms into a 1500 ms sleep, so a sleep that gave up on EINTR
    // would return after roughly 100 ms. The second look at done avoids signalling once the sleep
    // is over.
    for (int i = 0; i < 5 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!done) pthread_kill(sleeper, SIGUSR1);
    }
  });
  const auto begin = std::chrono::steady_clock::now();
  qov_pos_sdk_util::sleep(1500);
  // Taken before join(), so time spent waiting for the other thread does not count as sleep.
  const auto slept = std::chrono::steady_clock::now() - begin;
  done = true;
  interrupter.join();
  EXPECT_GE(slept, std::chrono::milliseconds(1500));
}

TEST(Timestamps, HaveTheirFixedShapes) {
  EXPECT_EQ(get_file_name_timestamp().size(), 14u);
  EXPECT_EQ(get_file_name_timestamp().back(), 'H');
  EXPECT_EQ(log_timestamp().size(), 19u);
  const std::string name = log_file_name();
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(name.rfind("QOV-POS-LOG-", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 4), ".txt");
  EXPECT_EQ(name.size(), 12u + 14u + 4u);
}

// A scratch directory, removed with what it holds, and the usual umask while a test runs.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array.
    char pattern[] = "/tmp/qov-log-file-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    // umask() returns the previous mask, which TearDown() restores because the mask belongs to the
    // whole process.
    saved_umask = umask(022);
  }
  void TearDown() override {
    umask(saved_umask);
    std::filesystem::remove_all(dir);
  }

  // lstat reports on a link itself rather than its target. The mask 07777 drops the file type and
  // keeps the permission, setuid, setgid and sticky bits.
  static mode_t mode_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
  }

  static std::string contents(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string dir;
  mode_t saved_umask = 0;
};

// The group's bits come from the host's umask, the others' never: 0660 narrowed by the umask.
TEST_F(LogFile, NewFileIsNeverForOthersAndAnExistingFileKeepsItsMode) {
  const struct {
    // Each mode is 0660 without the umask's bits: 0660 & ~022 = 0640, and 0660 & ~077 = 0600.
    mode_t umask;
    mode_t mode;
  } cases[] = {{022, 0640}, {002, 0660}, {0, 0660}, {077, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    umask(c.umask);
    // A separate name per case makes log_file create the file anew under that umask; to_string
    // writes it in decimal, so 022 gives "fresh-18.txt".
    const std::string fresh = dir + "/fresh-" + std::to_string(c.umask) + ".txt";
    log_file(fresh, "first");
    log_file(fresh, "second");
    EXPECT_EQ(mode_of(fresh), c.mode);
    // Each line is its own stamp and message; the two writes may fall in different seconds.
    const std::string text = contents(fresh);
    // A stamp takes 19 characters and ": first\n" 8, so the second line starts at 27 and the whole
    // text is 27 + 19 + 9 = 55 long.
    const size_t second_line = text.find('\n') + 1;
    EXPECT_EQ(text.substr(19, second_line - 19), ": first\n");
    EXPECT_EQ(text.substr(second_line + 19), ": second\n");
    EXPECT_EQ(text.size(), second_line + 19 + std::string(": second\n").size());
  }
  umask(022);

  const std::string existing = dir + "/existing.txt";
  qov_sys::UniqueFd made(open(existing.c_str(), O_WRONLY | O_CREAT, 0604));
  ASSERT_TRUE(made);
  // Sets the mode outright, whatever the umask left of it. The others' read bit, which a new log
  // file would not have, must survive the append.
  ASSERT_EQ(fchmod(made.get(), 0604), 0);
  log_file(existing, "appended");
  EXPECT_EQ(mode_of(existing), 0604u);
  EXPECT_EQ(contents(existing).substr(19), ": appended\n");
}

// Two accounts of one group log to the same directory: under umask 002 the second appends to the
// hour's file the first created; under 022 its line is dropped. Only root can become another
// account.
TEST_F(LogFile, ASecondAccountOfTheGroupAppendsUnderUmask002) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a second account";
  const uid_t second_account = 4322;  // accounts and a group nobody has: only root can use them
  const gid_t staff = 4321;
  // mkdtemp makes the directory 0700; the second account needs search permission here to reach the
  // shared directory inside.
  ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
  const std::string shared = dir + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chown(shared.c_str(), static_cast<uid_t>(-1), staff), 0);
  // chmod is not narrowed by the umask. The leading 2 is the setgid bit, which gives new files the
  // directory's group, and 0770 lets that group write there.
  ASSERT_EQ(chmod(shared.c_str(), 02770), 0);

  const struct {
    mode_t umask;
    bool appended;
  } cases[] = {{002, true}, {022, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    umask(c.umask);
    const std::string hour = shared + "/" + std::to_string(c.umask) + "-" + log_file_name();
    log_file(hour, "first account");
    struct stat status {};
    ASSERT_EQ(lstat(hour.c_str(), &status), 0);
    EXPECT_EQ(status.st_gid, staff) << "the setgid directory's group";

    // Giving up root cannot be undone within the process, so the second account lives in a child
    // and the test itself stays root.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      // The user id goes last, because setgroups and setgid need the root rights that setuid gives
      // away.
      const bool dropped = setgroups(1, &staff) == 0 && setgid(staff) == 0 &&
                           setuid(second_account) == 0 && getuid() == second_account;
      if (dropped) log_file(hour, "second account");
      // The status tells only whether the account change worked; whether the line was written is
      // judged from the file. _exit skips the exit handlers copied from the test process.
      _exit(dropped ? 0 : 1);
    }
    int exit_status = 0;
    ASSERT_EQ(waitpid(child, &exit_status, 0), child);
    ASSERT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << "no second account";
    const std::string text = contents(hour);
    // Umask 002 leaves the file 0660, which the group may write; 022 leaves 0640, so the second
    // account can only read it.
    EXPECT_EQ(text.find(": second account\n") != std::string::npos, c.appended) << text;
    EXPECT_EQ(text.substr(19, 16), ": first account\n");
  }
}

// What another account may plant at the name of the coming hour's file in a shared directory.
TEST_F(LogFile, NothingPlantedAtTheNameIsWrittenThrough) {
  const std::string target = dir + "/target";
  std::ofstream(target) << "untouched";
  const std::string dangling = dir + "/would-be-created";
  const struct {
    const char* what;
    std::function<int(const std::string&)> plant;
  } cases[] = {
      {"link to a file",
       [&](const std::string& at) { return symlink(target.c_str(), at.c_str()); }},
      {"dangling link",
       [&](const std::string& at) { return symlink(dangling.c_str(), at.c_str()); }},
      {"FIFO without a reader", [](const std::string& at) { return mkfifo(at.c_str(), 0666); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string at = dir + "/planted-" + std::to_string(n++);
    ASSERT_EQ(c.plant(at), 0);
    // Runs on another thread because opening a FIFO for writing can block until a reader comes,
    // and the test must be able to notice that.
    auto written = std::async(std::launch::async, [&] { log_file(at, "Write data: secret"); });
    if (written.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      qov_sys::UniqueFd reader(open(at.c_str(), O_RDONLY | O_NONBLOCK));  // lets the writer go
      ADD_FAILURE() << "log_file blocked on what was planted";
    }
    written.wait();
  }
  EXPECT_EQ(contents(target), "untouched");
  // Opening the dangling link with creation allowed would have made this file, so its absence
  // shows the link was not followed.
  EXPECT_FALSE(std::filesystem::exists(dangling));
}

// Wipes text and checks that every byte of the storage it had is zero and still its own.
void expect_wiped(std::string& text) {
  const char* storage = text.data();
  const size_t capacity = text.capacity();
  secure_wipe(text);
  EXPECT_TRUE(text.empty());
  // ASSERT rather than EXPECT: the last check reads through the old pointer, which is valid only
  // while the string still owns the same storage.
  ASSERT_EQ(text.data(), storage);
  ASSERT_EQ(text.capacity(), capacity);
  EXPECT_EQ(std::string(storage, capacity), std::string(capacity, '\0'));
}

TEST(SecureWipe, ZerosTheWholeStorageOfATextAndKeepsItAllocated) {
  char buffer[] = "a key in a buffer";
  qov_sys::secure_wipe(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '\0'));

  std::string inside = "short key";  // held inside the string object
  expect_wiped(inside);
  std::string on_heap(40, 'k');
  expect_wiped(on_heap);
  std::string shrunk(40, 'k');
  // Writes a terminator at index 3 but leaves the k bytes from index 4 on, so a wipe of only
  // size() bytes would miss them.
  shrunk.resize(3);  // the bytes past the end still hold the longer key
  expect_wiped(shrunk);
}

TEST(DirectoryNames, TellsTheEndOfADirectoryFromAFailureToReadIt) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qov-names-" + std::to_string(::getpid()));
  std::filesystem::create_directory(dir);
  std::ofstream(dir / "ttyUSB0").put('x');
  // The old entry shows that the result replaces what the vector held instead of being added to
  // it.
  std::vector<std::string> names{"stale"};
  EXPECT_EQ(qov_sys::directory_names(dir.string(), names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"ttyUSB0"});

  // Cleared so that ENOENT below can only come from this call.
  errno = 0;
  EXPECT_EQ(qov_sys::directory_names((dir / "missing").string(), names), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(names.empty());

  // As readdir fails with a 32-bit off_t on a large directory offset.
  qov_sys::fault::arm({1, false, EOVERFLOW, false, "readdir"});
  // readdir returns null both at the end and on an error, and only errno tells them apart. Without
  // that check this would look like a complete listing and return 0.
  EXPECT_EQ(qov_sys::directory_names(dir.string(), names), -1);
  EXPECT_EQ(errno, EOVERFLOW);
  qov_sys::fault::disarm();
  std::filesystem::remove_all(dir);
}

}  // namespace
