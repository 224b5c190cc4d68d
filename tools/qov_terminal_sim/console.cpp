/*
 * Serves a web page on which a tester sees each request to the simulated terminal and picks its
 * reply, or lets a time limit hand it to the automatic rule. The terminal's thread calls choose()
 * and then completed() for an exchange, while HTTP connections run on threads of their own; one
 * mutex and one condition variable join the two sides. choose() publishes an entry and sleeps in
 * decide() until a posted answer, the deadline or close() ends the wait. Published records pile up
 * in events, which live streams replay from the start and then follow. HTTP requests pass from
 * dispatch() through respond() and refusal() to route() or the stream.
 */
#include "console.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include "console_page.h"

namespace qov_sim {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Json = nlohmann::json;

// Bounds a request's body, and is also the size at which next_events() stops adding records to one
// batch.
constexpr size_t BODY_LIMIT = 64 * 1024;
// Well under the 120-second connection timeout set in start(), so a stream with no events still
// sends something in time.
constexpr milliseconds KEEP_ALIVE{15000};

// What every answer carries: the page runs only its own script and is never framed or cached.
const std::vector<std::pair<std::string, std::string>> SAFETY_HEADERS = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
     "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"}};

// Seconds and fraction come from one reading of the clock, so they belong together. A count of
// 1700000000042 ms since the epoch leaves 42, written ".042".
std::string local_time_text() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  const auto ms = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(ms));
  return std::string(text) + fraction;
}

// null marks a step not reached yet, which 0 ms would not.
Json optional_ms(const std::optional<milliseconds>& value) {
  return value ? Json(value->count()) : Json(nullptr);
}

// Text as JSON, whatever bytes it holds: those that are not UTF-8 become U+FFFD.
std::string dump(const Json& value) {
  // The indent of -1 keeps the record on one line, and line breaks inside strings are escaped; the
  // "data: " framing in next_events() depends on that.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool loopback(const std::string& address) {
  in6_addr six{};
  in_addr four{};
  if (inet_pton(AF_INET, address.c_str(), &four) == 1) return (ntohl(four.s_addr) >> 24) == 127;
  return inet_pton(AF_INET6, address.c_str(), &six) == 1 && IN6_IS_ADDR_LOOPBACK(&six);
}

Console::Response plain(unsigned status, const std::string& text) {
  return {status, "text/plain; charset=utf-8", text + "\n", {}};
}

Console::Response json_response(const Json& value) {
  return {200, "application/json", dump(value), {}};
}

}  // namespace

struct Console::Entry {
  uint64_t id = 0;
  std::string arrived;  // local time
  // Steady clock, so the durations below stay right when the system's time is set; arrived is only
  // for display.
  Clock::time_point in;
  std::string sender, request, data, error;
  bool valid = false;
  std::string line;  // the answer, in the script's grammar
  std::string by;    // "tester" or "auto"
  std::optional<milliseconds> chosen, first_out, last_out, done;  // after the request came
  bool answered = false;
  bool waiting = false;
};

// One live stream: where it is in the record of events, and what it has yet to send.
struct Console::Client {
  Console* console;
  // Index into Console::events of the next record to send. It starts at 0, so a new stream first
  // gets the whole session.
  size_t next = 0;
  std::string pending;
};

// libmicrohttpd's callbacks, which reach the console's private parts.
struct ConsoleHttp {
  // libmicrohttpd calls this several times for one request: first with *state null, where the
  // body's buffer is made, then with each piece of the body, and at last with no upload, when the
  // request is answered.
  static MHD_Result dispatch(void* self, MHD_Connection* connection, const char* url,
                             const char* method, const char*, const char* upload,
                             size_t* upload_size, void** state) {
    auto& console = *static_cast<Console*>(self);
    if (*state == nullptr) {
      *state = new std::string;
      return MHD_YES;
    }
    auto& body = *static_cast<std::string*>(*state);
    if (*upload_size != 0) {
      // An oversized body is replaced by BODY_LIMIT + 1 spaces, so memory stays bounded and
      // respond() can still tell it was too large. With 60000 bytes held, 10000 more would make
      // 70000, over 65536; later pieces then fail the same test.
      if (body.size() + *upload_size <= BODY_LIMIT)
        body.append(upload, *upload_size);
      else
        body.assign(BODY_LIMIT + 1, ' ');
      *upload_size = 0;
      return MHD_YES;
    }
    return console.respond(connection, method, url, body) ? MHD_YES : MHD_NO;
  }

  // Frees the buffer dispatch() made, however the request ended; deleting null does nothing if it
  // never got one.
  static void finished(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
    delete static_cast<std::string*>(*state);
    *state = nullptr;
  }

  // Hands over at most size bytes and keeps the rest for the next call: 5000 pending bytes with
  // room for 4096 go out as 4096 and then 904. New events are fetched only once pending is empty,
  // and that call may block.
  static ssize_t stream(void* client, uint64_t, char* buffer, size_t size) {
    auto& reader = *static_cast<Console::Client*>(client);
    if (reader.pending.empty() && !reader.console->next_events(reader)) {
      return MHD_CONTENT_READER_END_OF_STREAM;
    }
    const size_t count = std::min(size, reader.pending.size());
    std::memcpy(buffer, reader.pending.data(), count);
    reader.pending.erase(0, count);
    return static_cast<ssize_t>(count);
  }

  static void end_stream(void* client) { delete static_cast<Console::Client*>(client); }

  static void log(void* problem, const char* format, va_list arguments) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    *static_cast<std::string*>(problem) = text;
  }
};

// "8080" keeps the default address, and "[::1]:8080" gives ::1 without its brackets. "::1" alone
// fails, since what precedes its last colon still holds one. options is written only after both
// parts pass, so a failure leaves it as it was.
bool parse_console_address(const std::string& text, ConsoleOptions& options) {
  std::string address = "127.0.0.1";
  std::string port = text;
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
      address = address.substr(1, address.size() - 2);
    } else if (address.find(':') != std::string::npos) {
      return false;  // an IPv6 address needs its brackets
    }
  }
  unsigned char buffer[sizeof(in6_addr)];
  if (inet_pton(AF_INET, address.c_str(), buffer) != 1 &&
      inet_pton(AF_INET6, address.c_str(), buffer) != 1) {
    return false;
  }
  // The length and digit tests come before std::stoul, which would throw on other text; five
  // digits are at most 99999, left for the last test to bound. Port 0 passes and lets the system
  // pick.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    return false;
  }
  options.address = address;
  options.port = static_cast<uint16_t>(std::stoul(port));
  return true;
}

std::string random_token() {
  unsigned char bytes[16];
  ssize_t got;
  // A signal may interrupt the call, which is then repeated; any other failure or a short read
  // gives the empty string rather than a weaker token.
  do {
    got = getrandom(bytes, sizeof bytes, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof bytes)) return "";
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char byte : bytes) {
    // High half first: 0xA7 becomes "a7", so 16 bytes make 32 digits.
    token += HEX_DIGITS[byte >> 4];
    token += HEX_DIGITS[byte & 0x0F];
  }
  return token;
}

// Differences are gathered without leaving the loop early, so the time taken does not show where
// the first one is. The shorter text is padded with zeros, so unequal lengths must count from the
// start: "ab" and "ab" plus a zero byte would otherwise match.
bool same_secret(const std::string& a, const std::string& b) {
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  const size_t length = std::max(a.size(), b.size());
  for (size_t i = 0; i < length; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned char>(x ^ y);
  }
  return difference == 0;
}

// answer_within is copied from the member, as the parameter has been moved from by then. The copy
// can change through settings(), while options stays const and is read without the mutex.
Console::Console(ConsoleOptions console_options)
    : options(std::move(console_options)),
      began(Clock::now()),
      answer_within(options.answer_within) {}

// Connection threads use this object and must end before its members go. close() wakes a thread in
// choose() but does not wait for it, so the owner must see the terminal's thread out first.
Console::~Console() {
  close();
}

std::string Console::start() {
  sockaddr_storage storage{};
  auto& four = reinterpret_cast<sockaddr_in&>(storage);
  auto& six = reinterpret_cast<sockaddr_in6&>(storage);
  // Each connection needs its own thread because a live stream blocks in next_events() for up to
  // KEEP_ALIVE.
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD;
  if (inet_pton(AF_INET, options.address.c_str(), &four.sin_addr) == 1) {
    four.sin_family = AF_INET;
    four.sin_port = htons(options.port);
  } else if (inet_pton(AF_INET6, options.address.c_str(), &six.sin6_addr) == 1) {
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(options.port);
    flags |= MHD_USE_IPv6;
  } else {
    return "not an IP address: " + options.address;
  }
  std::string problem;
  errno = 0;
  daemon = MHD_start_daemon(
      flags | MHD_USE_ERROR_LOG, options.port, nullptr, nullptr, &ConsoleHttp::dispatch, this,
      MHD_OPTION_SOCK_ADDR, &storage, MHD_OPTION_NOTIFY_COMPLETED, &ConsoleHttp::finished, nullptr,
      MHD_OPTION_EXTERNAL_LOGGER, &ConsoleHttp::log, &problem, MHD_OPTION_CONNECTION_LIMIT, 64u,
      MHD_OPTION_CONNECTION_TIMEOUT, 120u, MHD_OPTION_END);
  if (daemon == nullptr) {
    const std::string cause = !problem.empty() ? problem : std::strerror(errno);
    return "cannot serve the console on " + options.address + " port " +
           std::to_string(options.port) + ": " + cause;
  }
  // The port is asked of the daemon, since with options.port 0 only it knows which one the system
  // picked.
  name_hosts(storage, MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT)->port);
  return "";
}

void Console::name_hosts(const sockaddr_storage& storage, uint16_t port_number) {
  // Requests may come already; until the names are known, none gets in.
  std::lock_guard<std::mutex> lock(mutex);
  const std::string port = ":" + std::to_string(port_number);
  if (storage.ss_family == AF_INET6) {
    // Browsers write an IPv6 address in its shortest form, whatever the address bar was given.
    char shortest[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr, shortest,
              sizeof shortest);
    // The address as given goes first because url() uses the front entry. Given 0:0:0:0:0:0:0:1
    // and port 8080, the list gets "[0:0:0:0:0:0:0:1]:8080", then "[::1]:8080", then
    // "localhost:8080".
    allowed_hosts.push_back("[" + options.address + "]" + port);
    allowed_hosts.push_back("[" + std::string(shortest) + "]" + port);
  } else {
    allowed_hosts.push_back(options.address + port);
  }
  if (loopback(options.address)) allowed_hosts.push_back("localhost" + port);
}

// Call only after start() has succeeded: before that allowed_hosts is empty and front() is
// undefined.
std::string Console::url() const {
  std::lock_guard<std::mutex> lock(mutex);
  return "http://" + allowed_hosts.front() + "/?token=" + options.token;
}

void Console::close() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (closing && daemon == nullptr) return;
    closing = true;
  }
  // Wakes decide() and the streams, which see closing and finish. The mutex is already released
  // here, because MHD_stop_daemon waits for connection threads that may need it to end.
  changed.notify_all();
  if (daemon != nullptr) MHD_stop_daemon(daemon);
  daemon = nullptr;
}

// --- the terminal's side ---------------------------------------------------------------------

Reply Console::choose(const Exchange& exchange) {
  // One exchange at a time: waiting, picked and answering each have room for a single request, so
  // completed() must follow before the next call.
  std::unique_lock<std::mutex> lock(mutex);
  entries.emplace_back();
  Entry& entry = entries.back();  // a deque's elements stay where they are as it grows
  entry.id = next_id++;
  entry.arrived = local_time_text();
  entry.in = Clock::now();
  entry.sender = exchange.sender;
  entry.request = exchange.request;
  entry.valid = exchange.signature_valid;
  entry.data = exchange.data;
  entry.waiting = true;
  waiting = entry.id;
  // An answer left from an earlier request must not be taken for this one.
  picked.reset();
  publish(entry);
  Reply reply = decide(lock, entry);
  // Stays set until completed(), which finds the entry to finish by it.
  answering = entry.id;
  return timed(std::move(reply), entry.id);
}

// With automatic on, the deadline is the arrival itself, already past, so decide() does not wait.
Clock::time_point Console::automatic_at(const Entry& entry) const {
  return automatic ? entry.in : entry.in + answer_within;
}

Reply Console::decide(std::unique_lock<std::mutex>& lock, Entry& entry) {
  // The deadline is worked out anew after each wake, because settings() may have moved it: raised
  // from 10000 to 30000 ms four seconds in, the wait runs on to 30 seconds after arrival. Wakes
  // for other reasons just go round again.
  while (!closing && !picked && Clock::now() < automatic_at(entry)) {
    changed.wait_until(lock, automatic_at(entry));
  }
  std::optional<Reply> reply;
  std::string error;
  // Closing outranks a picked answer and gives no_reply() without asking the automatic rule; by
  // then stays empty.
  if (closing) {
    reply = no_reply();
  } else if (picked) {
    reply = options.parse(*picked, error);
    entry.by = "tester";
  }
  if (!reply) {
    // The mutex is released while the rule makes its reply, so the page is not held up. entry
    // stays valid, as entries only grows at its end.
    lock.unlock();
    reply = options.automatic();
    lock.lock();
    entry.by = "auto";
  }
  waiting = 0;
  picked.reset();
  entry.waiting = false;
  // line must not stay empty once a reply is chosen, as script() leaves out entries without one.
  entry.line = reply->description.empty() ? "never" : reply->description;
  entry.chosen = std::chrono::duration_cast<milliseconds>(Clock::now() - entry.in);
  publish(entry);
  return std::move(*reply);
}

// The earlier before_chunk is copied out first and still runs, ahead of the lock, so any time it
// takes counts in the timing without blocking the page. With two chunks, index 0 sets first_out, 1
// only republishes, and 2 sets last_out. The callback holds the id and looks the entry up each
// time.
Reply Console::timed(Reply reply, uint64_t id) {
  const auto inner = reply.before_chunk;
  const size_t count = reply.chunks.size();
  reply.before_chunk = [this, id, inner, count](size_t i) {
    if (inner) inner(i);
    std::lock_guard<std::mutex> lock(mutex);
    Entry* entry = find(id);
    if (entry == nullptr) return;
    const auto at = std::chrono::duration_cast<milliseconds>(Clock::now() - entry->in);
    if (i == 0) entry->first_out = at;
    if (i == count) entry->last_out = at;
    publish(*entry);
  };
  return reply;
}

void Console::completed(const Exchange& exchange) {
  std::lock_guard<std::mutex> lock(mutex);
  Entry* entry = answering != 0 ? find(answering) : nullptr;
  answering = 0;
  // Such an entry is dated now, not when the request began, so done comes out near 0. Its line
  // stays empty, which keeps it out of script().
  if (entry == nullptr) {
    // A request that ended before it could be answered (the sender never closed it, say).
    entries.emplace_back();
    entry = &entries.back();
    entry->id = next_id++;
    entry->arrived = local_time_text();
    entry->in = Clock::now();
    entry->sender = exchange.sender;
    entry->request = exchange.request;
  }
  entry->answered = exchange.answered;
  entry->error = exchange.error;
  entry->done = std::chrono::duration_cast<milliseconds>(Clock::now() - entry->in);
  publish(*entry);
}

// Ids run without gaps because each new entry takes next_id++ under the mutex and none is removed,
// so the distance from the front id is the index: with front 1, id 3 is at 2.
Console::Entry* Console::find(uint64_t id) {
  if (entries.empty() || id < entries.front().id) return nullptr;
  const size_t at = static_cast<size_t>(id - entries.front().id);
  return at < entries.size() ? &entries[at] : nullptr;
}

// Each record holds the complete entry, so a later one with the same id replaces the earlier.
// answer_within is null unless a deadline is running.
void Console::publish(const Entry& entry) {
  const Json record = {
      {"type", "exchange"},
      {"id", entry.id},
      {"arrived", entry.arrived},
      {"sender", entry.sender},
      {"request", entry.request},
      {"valid", entry.valid},
      {"data", entry.data},
      {"waiting", entry.waiting},
      {"answer_within", entry.waiting && !automatic ? Json(answer_within.count()) : Json(nullptr)},
      {"line", entry.line},
      {"by", entry.by},
      {"answered", entry.answered},
      {"error", entry.error},
      {"timeline",
       {{"chosen", optional_ms(entry.chosen)},
        {"first_byte", optional_ms(entry.first_out)},
        {"last_byte", optional_ms(entry.last_out)},
        {"done", optional_ms(entry.done)}}}};
  // events only grows, which keeps every stream's next index valid.
  events.push_back(dump(record));
  changed.notify_all();
}

void Console::publish_settings() {
  const Json record = {
      {"type", "settings"}, {"automatic", automatic}, {"answer_within", answer_within.count()}};
  // The notify after this also wakes decide(), so a changed deadline takes effect on the request
  // already waiting.
  events.push_back(dump(record));
  changed.notify_all();
}

// --- the page's side -------------------------------------------------------------------------

bool Console::next_events(Client& client) {
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait_for(lock, KEEP_ALIVE, [&] { return closing || events.size() > client.next; });
  if (closing) return false;
  if (events.size() == client.next) {
    client.pending = ": still here\n\n";  // keeps idle proxies and time-outs away
    return true;
  }
  // Sends the backlog in batches: the size is tested before each record, so the last one may carry
  // pending past the limit.
  while (client.next < events.size() && client.pending.size() < BODY_LIMIT) {
    client.pending += "data: " + events[client.next++] + "\n\n";
  }
  return true;
}

bool Console::allowed_host(const std::string& host) const {
  std::lock_guard<std::mutex> lock(mutex);
  return std::find(allowed_hosts.begin(), allowed_hosts.end(), host) != allowed_hosts.end();
}

std::optional<std::string> Console::refusal(MHD_Connection* connection, bool needs_token) const {
  const auto header = [&](const char* name) {
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  };
  // A page elsewhere reaches loopback too, under a name of its own (DNS rebinding) or from its
  // own origin (a cross-site request): only this console's own address and origin get in.
  const char* host = header(MHD_HTTP_HEADER_HOST);
  // allowed_host() takes the mutex itself, so refusal() must be called without it.
  if (host == nullptr || !allowed_host(host)) return std::string("the Host is not this console's");
  const char* origin = header(MHD_HTTP_HEADER_ORIGIN);
  // A missing Origin passes, as many plain GETs carry none. A present one is compared with the
  // Host, which has just been checked.
  if (origin != nullptr && std::string(origin) != "http://" + std::string(host)) {
    return std::string("the Origin is not this console's");
  }
  const char* site = header("Sec-Fetch-Site");
  if (site != nullptr && std::string(site) == "cross-site") {
    return std::string("a request from another site");
  }
  if (!needs_token) return std::nullopt;
  // The query comes first because a browser's EventSource cannot set headers; the header is read
  // only when the query has no token.
  const char* token = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "token");
  if (token == nullptr) token = header("X-Console-Token");
  if (token == nullptr || !same_secret(token, options.token)) {
    return std::string("the console's token is missing or wrong: use the address it printed");
  }
  return std::nullopt;
}

bool Console::respond(MHD_Connection* connection, const std::string& method, const std::string& url,
                      const std::string& body) {
  // The script and style are constant text and go out without a token; the Host, Origin and site
  // checks still apply to them.
  const bool page_part = method == "GET" && (url == "/app.js" || url == "/style.css");
  Response response;
  if (const auto why = refusal(connection, !page_part)) {
    response = plain(403, *why);
  } else if (method == "GET" && url == "/events") {
    return send_stream(connection);
  } else if (body.size() > BODY_LIMIT) {
    response = plain(413, "the request is too large");
  } else {
    response = route(method, url, body);
  }
  // The body is copied because response is gone before the library has finished sending.
  MHD_Response* reply = MHD_create_response_from_buffer(
      response.body.size(), const_cast<char*>(response.body.data()), MHD_RESPMEM_MUST_COPY);
  if (reply == nullptr) return false;
  MHD_add_response_header(reply, MHD_HTTP_HEADER_CONTENT_TYPE, response.type.c_str());
  for (const auto& [name, value] : SAFETY_HEADERS) {
    MHD_add_response_header(reply, name.c_str(), value.c_str());
  }
  for (const auto& [name, value] : response.headers) {
    MHD_add_response_header(reply, name.c_str(), value.c_str());
  }
  const MHD_Result queued = MHD_queue_response(connection, response.status, reply);
  // Drops only this function's reference; a queued response keeps its own until it is sent.
  MHD_destroy_response(reply);
  return queued == MHD_YES;
}

bool Console::send_stream(MHD_Connection* connection) {
  // Owned here only until the response exists. From then on end_stream() frees it when the
  // response is destroyed, even if queueing fails, so it must not be deleted again below.
  auto* client = new Client{this, 0, ""};
  MHD_Response* response = MHD_create_response_from_callback(
      MHD_SIZE_UNKNOWN, 4096, &ConsoleHttp::stream, client, &ConsoleHttp::end_stream);
  if (response == nullptr) {
    delete client;
    return false;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
  for (const auto& [name, value] : SAFETY_HEADERS) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return queued == MHD_YES;
}

Console::Response Console::route(const std::string& method, const std::string& url,
                                 const std::string& body) {
  if (method == "GET") {
    if (url == "/") return {200, "text/html; charset=utf-8", CONSOLE_PAGE_HTML, {}};
    if (url == "/app.js") return {200, "text/javascript; charset=utf-8", CONSOLE_PAGE_JS, {}};
    if (url == "/style.css") return {200, "text/css; charset=utf-8", CONSOLE_PAGE_CSS, {}};
    if (url == "/state") return state();
    if (url == "/script") return script();
  } else if (method == "POST") {
    if (url == "/answer") return answer(body);
    if (url == "/settings") return settings(body);
  } else {
    return plain(405, "only GET and POST");
  }
  // Tells a wrong method from a wrong address: GET /answer or POST /state gives 405, POST /nothing
  // gives 404.
  const bool known =
      url == "/" || url == "/state" || url == "/script" || url == "/answer" || url == "/settings";
  // Nothing changes on a GET: answers and settings are POSTs, and pages are GETs only.
  return known ? plain(405, "not with " + method) : plain(404, "no such page");
}

Console::Response Console::answer(const std::string& body) {
  // Parsing without exceptions turns malformed text into a discarded value, which is no object and
  // so gets the 400. An id of -1 or 1.5 is not unsigned and fails too.
  const Json request = Json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("id") || !request["id"].is_number_unsigned() ||
      !request.contains("line") || !request["line"].is_string()) {
    return plain(400, "expected {\"id\":N,\"line\":\"MODE ...\"}");
  }
  const std::string line = request["line"];
  // A line break would split the answer into several lines in the file script() writes.
  if (line.find_first_of("\r\n") != std::string::npos) {
    return plain(400, "an answer is one script line");
  }
  std::string error;
  // Only checks the line, so the tester hears of a mistake at once; decide() parses it again for
  // the reply. This call runs without the mutex, so parse may be running on the terminal's thread
  // as well.
  if (!options.parse(line, error)) return plain(400, error);
  std::lock_guard<std::mutex> lock(mutex);
  // An answer to an earlier request, or a second one to the same request, gets 409 instead of
  // falling on whichever request waits now.
  if (waiting == 0 || request["id"].get<uint64_t>() != waiting || picked) {
    return plain(409, "that request is not waiting for an answer");
  }
  picked = line;
  changed.notify_all();
  return json_response({{"id", waiting}, {"line", line}});
}

Console::Response Console::settings(const std::string& body) {
  const Json request = Json::parse(body, nullptr, false);
  if (!request.is_object()) return plain(400, "expected {\"automatic\":B,\"answer_within\":MS}");
  std::lock_guard<std::mutex> lock(mutex);
  // Each field is optional, and one of the wrong type is ignored; the answer reports the settings
  // then in force.
  if (request.contains("automatic") && request["automatic"].is_boolean()) {
    automatic = request["automatic"];
  }
  if (request.contains("answer_within") && request["answer_within"].is_number_unsigned()) {
    const uint64_t ms = request["answer_within"];
    // Capped at an hour, so 5000000 becomes 3600000; taking the minimum before the conversion also
    // keeps huge values out of the signed count.
    answer_within = milliseconds(std::min<uint64_t>(ms, 3600000));
  }
  publish_settings();
  return json_response({{"automatic", automatic}, {"answer_within", answer_within.count()}});
}

Console::Response Console::state() const {
  std::lock_guard<std::mutex> lock(mutex);
  Json records = Json::array();
  // Every event was written by dump(), so parsing it back does not fail.
  for (const std::string& event : events) records.push_back(Json::parse(event));
  return json_response(
      {{"automatic", automatic}, {"answer_within", answer_within.count()}, {"events", records}});
}

Console::Response Console::script() const {
  std::lock_guard<std::mutex> lock(mutex);
  std::string text =
      "# qov-terminal-sim: the answers of a console session, one line per request, in order;\n"
      "# replay them with qov-terminal-sim --script FILE\n";
  for (const Entry& entry : entries) {
    // Skips entries still waiting and those that ended before a reply was chosen; their ids are
    // simply missing from the file.
    if (entry.line.empty()) continue;
    text += "# " + std::to_string(entry.id) + ": " + entry.arrived + ", signature " +
            (entry.valid ? "valid" : "INVALID") + ", answered by " +
            (entry.by == "tester" ? "the tester" : "the automatic rule") + "\n" + entry.line + "\n";
  }
  return {200,
          "text/plain; charset=utf-8",
          text,
          {{"Content-Disposition", "attachment; filename=\"console-session.script\""}}};
}

}  // namespace qov_sim
