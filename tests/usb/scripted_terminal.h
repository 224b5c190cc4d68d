// A terminal that follows a script on a thread of its own.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "serial/pseudo_terminal.h"

namespace qov_test {

// Bytes the terminal sends after a pause.
struct Chunk {
  int pause_ms;
  std::string bytes;
};

// Takes the host's request, then answers chunk by chunk and, if asked, hangs up.
class ScriptedTerminal {
 public:
  ScriptedTerminal(PseudoTerminal& pty, std::vector<Chunk> answer, bool hang_up = false)
      : thread_([this, &pty, answer = std::move(answer), hang_up] {
          request_ = pty.receive_until_quiet(50, 5000);
          for (const Chunk& chunk : answer) {
            std::this_thread::sleep_for(std::chrono::milliseconds(chunk.pause_ms));
            pty.send(chunk.bytes);
          }
          if (hang_up) pty.hang_up();
        }) {}
  ~ScriptedTerminal() { finish(); }
  ScriptedTerminal(const ScriptedTerminal&) = delete;
  ScriptedTerminal& operator=(const ScriptedTerminal&) = delete;

  // Waits until the script has run; returns the request as the terminal received it.
  std::string request() {
    finish();
    return request_;
  }

 private:
  void finish() {
    if (thread_.joinable()) thread_.join();
  }

  std::string request_;
  std::thread thread_;
};

}  // namespace qov_test
