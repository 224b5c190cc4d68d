// The simulator's web console: a page on a local HTTP port where each request appears as it
// comes and the tester picks the terminal's answer, or leaves it to the automatic rule.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "script.h"
#include "scripted_peer.h"

struct MHD_Daemon;
struct MHD_Connection;
struct sockaddr_storage;

namespace qov_sim {

// Where the console listens, who may use it, and how it makes replies.
struct ConsoleOptions {
  std::string address = "127.0.0.1";  // an IPv4 or IPv6 address
  uint16_t port = 0;                  // 0: one the system picks
  std::string token;                  // every request must carry it
  // Parses a script line into a reply signed with the key; the key itself stays with it.
  std::function<std::optional<Reply>(const std::string& line, std::string& error)> parse;
  // The automatic rule's next reply (its description the script line).
  std::function<Reply()> automatic;
  std::chrono::milliseconds answer_within{10000};  // before the automatic rule answers
};

// Reads "[ADDRESS:]PORT" (an IPv6 ADDRESS in brackets) into options; false when it is no such
// text.
bool parse_console_address(const std::string& text, ConsoleOptions& options);

// A token of 32 hex digits from the system's random source; empty when there is none.
std::string random_token();

// Whether a and b are equal, in a time that depends on their lengths only.
bool same_secret(const std::string& a, const std::string& b);

class Console {
 public:
  // A stopped console.
  explicit Console(ConsoleOptions options);

  // Stops the console.
  ~Console();

  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Starts serving the page; what failed, empty on success.
  std::string start();

  // The page's address with the token, once started.
  std::string url() const;

  // For the terminal's serving thread: shows the request and waits for the tester's answer or
  // the automatic rule's; returns at once after close().
  Reply choose(const Exchange& exchange);

  // For the terminal's serving thread: the exchange is over.
  void completed(const Exchange& exchange);

  // Answers the waiting request with the automatic rule's reply, ends the live streams and stops
  // taking requests; harmless twice.
  void close();

  // What a request to the console gets: status, content type and body.
  struct Response {
    unsigned status;
    std::string type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

 private:
  struct Entry;
  struct Client;
  friend struct ConsoleHttp;

  // Answers one request to the console; false when it could not be answered at all.
  bool respond(MHD_Connection* connection, const std::string& method, const std::string& url,
               const std::string& body);
  // With the console listening on port: the Host headers that name it.
  void name_hosts(const sockaddr_storage& address, uint16_t port);
  // Whether host (a Host header) names this console.
  bool allowed_host(const std::string& host) const;
  // Whether the Host, Origin and token of the request let it in; why not, otherwise.
  std::optional<std::string> refusal(MHD_Connection* connection, bool needs_token) const;
  // The answer to a request that got in.
  Response route(const std::string& method, const std::string& url, const std::string& body);
  Response answer(const std::string& body);
  Response settings(const std::string& body);
  Response state() const;
  Response script() const;
  // Starts the live stream of events; false when it could not.
  bool send_stream(MHD_Connection* connection);
  // For a live stream: waits for events after those it has sent; false once the console closes.
  bool next_events(Client& client);

  // With mutex held: the entry's record as one line of JSON, queued for every live stream.
  void publish(const Entry& entry);
  void publish_settings();
  // With mutex held: the entry of id, or nullptr.
  Entry* find(uint64_t id);
  // With mutex held: the moment the waiting entry gets the automatic rule's answer.
  std::chrono::steady_clock::time_point automatic_at(const Entry& entry) const;
  // Decides the reply of the waiting entry; lock is held on return.
  Reply decide(std::unique_lock<std::mutex>& lock, Entry& entry);
  // Wraps reply so that its first and last bytes are timed on entry id.
  Reply timed(Reply reply, uint64_t id);

  const ConsoleOptions options;
  const std::chrono::steady_clock::time_point began;
  MHD_Daemon* daemon = nullptr;

  mutable std::mutex mutex;
  std::vector<std::string> allowed_hosts;  // the Host headers that name this console
  std::condition_variable changed;
  std::deque<Entry> entries;
  std::vector<std::string> events;  // every record published, in order; a stream replays them
  uint64_t next_id = 1;
  uint64_t waiting = 0;               // the entry waiting for an answer; 0: none
  uint64_t answering = 0;             // the entry being answered; 0: none
  std::optional<std::string> picked;  // the tester's answer for it
  bool automatic = false;             // answer every request by the automatic rule at once
  std::chrono::milliseconds answer_within;
  bool closing = false;
};

}  // namespace qov_sim
