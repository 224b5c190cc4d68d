#include "scripted_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qov_sim {

namespace {

constexpr size_t RECENT_REQUESTS = 16;  // enough for any test's tags; a soak stays flat

// Reads whatever the non-blocking fd holds.
void drain(int fd) {
  char bytes[64];
  // Ends when the empty pipe gives an error, which relies on the descriptor being non-blocking.
  while (::read(fd, bytes, sizeof bytes) > 0) {
  }
}

// A zero it_value would disarm the timer: a pause of nothing is the shortest one instead.
timespec to_timespec(std::chrono::nanoseconds length) {
  if (length.count() <= 0) length = std::chrono::nanoseconds(1);
  return timespec{static_cast<time_t>(length.count() / 1000000000),
                  static_cast<long>(length.count() % 1000000000)};
}

}  // namespace

// Until set_default_reply() is called, a request without a fitting queued reply gets no answer.
ScriptedPeer::ScriptedPeer(PeerOptions options)
    : peer_options(std::move(options)), default_reply(no_reply()) {}

void ScriptedPeer::queue_reply(Reply reply) {
  std::lock_guard<std::mutex> lock(mutex);
  queued.push_back(std::move(reply));
}

void ScriptedPeer::set_default_reply(Reply reply) {
  std::lock_guard<std::mutex> lock(mutex);
  default_reply = std::move(reply);
}

void ScriptedPeer::set_chooser(std::function<Reply(const Exchange&)> choose) {
  std::lock_guard<std::mutex> lock(mutex);
  chooser = std::move(choose);
}

void ScriptedPeer::set_observer(std::function<void(const Exchange&)> callback) {
  std::lock_guard<std::mutex> lock(mutex);
  observer = std::move(callback);
}

std::vector<Exchange> ScriptedPeer::exchanges() const {
  std::lock_guard<std::mutex> lock(mutex);
  return std::vector<Exchange>(completed.begin(), completed.end());
}

size_t ScriptedPeer::requests() const {
  std::lock_guard<std::mutex> lock(mutex);
  return requests_read;
}

bool ScriptedPeer::wait_for_requests(size_t count, std::chrono::milliseconds budget) const {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, budget, [&] { return requests_read >= count; });
}

bool ScriptedPeer::wait_for_request(const std::string& tag,
                                    std::chrono::milliseconds budget) const {
  // Searches only the latest requests, 16 at most. With inspect_requests off none are kept, so the
  // wait runs out its budget.
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, budget, [&] {
    for (const std::string& request : recent) {
      if (request.find(tag) != std::string::npos) return true;
    }
    return false;
  });
}

bool ScriptedPeer::wait_for_exchanges(size_t count, std::chrono::milliseconds budget) const {
  std::unique_lock<std::mutex> lock(mutex);
  // Counted as made, not as kept, so that a remembered window does not hide later ones.
  return changed.wait_for(lock, budget, [&] { return exchanges_made >= count; });
}

bool ScriptedPeer::end_round(std::chrono::milliseconds budget) {
  std::unique_lock<std::mutex> lock(mutex);
  // Set before the byte is written, so that the woken thread finds the reason in woken().
  round_over = true;
  queued.clear();
  const char byte = 1;
  if (wake_write) (void)!::write(wake_write.get(), &byte, 1);
  // Waiting releases the mutex, which the serving thread needs in woken() and answered() before
  // busy can become false. An idle peer passes at once.
  const bool idle = changed.wait_for(lock, budget, [this] { return !busy; });
  // After a halt the byte has to stay in the pipe, because halt() relies on it to end the
  // remaining waits.
  if (!halting && wake_read) drain(wake_read.get());
  round_over = false;
  // Releases a serving thread that was woken while idle and is held in woken() until the round is
  // over.
  changed.notify_all();
  return idle;
}

std::string ScriptedPeer::prepare() {
  int ends[2];
  // Non-blocking at both ends: drain() needs it for reading, and a write to a full pipe fails
  // instead of blocking.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return "pipe2: " + qov_sys::error_text(errno);
  wake_read.reset(ends[0]);
  wake_write.reset(ends[1]);
  std::lock_guard<std::mutex> lock(mutex);
  halting = false;
  return "";
}

// body has to return soon after a wait reports STOPPED, since halt() joins the thread without a
// time limit.
void ScriptedPeer::run(std::function<void()> body) {
  thread = std::thread([body = std::move(body)] {
    const qov_sys::fault::Unseen unseen;
    body();
  });
}

void ScriptedPeer::halt() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    halting = true;
  }
  changed.notify_all();
  const char byte = 1;
  // The pipe stays readable from now on, so every wait of the serving thread ends at once.
  if (wake_write)
    (void)!qov_sys::retry_eintr("write", [&] { return ::write(wake_write.get(), &byte, 1); });
  if (thread.joinable()) thread.join();
  wake_read.reset();
  wake_write.reset();
}

bool ScriptedPeer::stopping() const {
  std::lock_guard<std::mutex> lock(mutex);
  return halting;
}

bool ScriptedPeer::woken() {
  std::unique_lock<std::mutex> lock(mutex);
  // The work in hand is given up on a halt, or when the round ends while a request is being
  // answered.
  if (halting || (round_over && busy)) return true;
  if (round_over) {
    // Nothing to break off: wait until the round has been cleared away.
    changed.wait(lock, [this] { return !round_over || halting; });
    return halting;
  }
  drain(wake_read.get());  // a byte that outlived its round
  return false;
}

int ScriptedPeer::wait(int fd, short events, const qov_sys::Deadline& deadline) {
  for (;;) {
    pollfd entries[2] = {{fd, events, 0}, {wake_read.get(), POLLIN, 0}};
    const int ready = ::poll(entries, 2, deadline.remaining_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return FAILED;
    if (ready == 0) return TIMED_OUT;
    // The pipe is checked before fd, so a stop wins over data that is ready.
    if (entries[1].revents != 0) {
      if (woken()) return STOPPED;
      continue;
    }
    // These events can be POLLHUP or POLLERR without the requested one; the caller's next
    // operation on fd shows which.
    return entries[0].revents;
  }
}

bool ScriptedPeer::read_some(size_t total) {
  if (peer_options.on_request_read) peer_options.on_request_read(total);
  return peer_options.read_pause.count() == 0 || pause(peer_options.read_pause);
}

// A timer descriptor keeps the pause exact to the microsecond, as ppoll() would, while its
// calls bind the 64-bit time symbols on 32-bit targets: a fortified ppoll() of glibc 2.36 binds
// the 32-bit one there even when time_t is 64 bits wide, and every pause loses its seconds.
bool ScriptedPeer::pause(std::chrono::microseconds length) {
  const qov_sys::UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
  const itimerspec at{timespec{0, 0}, to_timespec(length)};
  if (!timer || ::timerfd_settime(timer.get(), 0, &at, nullptr) != 0) return true;
  return wait(timer.get(), POLLIN, qov_sys::Deadline::never()) != STOPPED;
}

bool ScriptedPeer::play_chunks(const Reply& reply,
                               const std::function<bool(const std::string&)>& write) {
  for (size_t i = 0; i < reply.chunks.size(); ++i) {
    // pauses rules the chunks it covers, and later ones fall back to gap, which is not applied
    // before the first chunk. With pauses of {5 ms}, a gap of 20 ms and three chunks, the waits
    // are 5, 20 and 20 ms.
    if (i < reply.pauses.size() ? !pause(reply.pauses[i]) : i > 0 && !pause(reply.gap)) {
      return false;
    }
    if (reply.before_chunk) reply.before_chunk(i);
    if (!write(reply.chunks[i])) return false;
  }
  if (reply.before_chunk) reply.before_chunk(reply.chunks.size());
  return true;
}

bool ScriptedPeer::write_all(int fd, const std::string& bytes, Transfer transfer, const char* call,
                             Exchange& exchange) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = transfer(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      exchange.error = std::string(call) + ": " + qov_sys::error_text(errno);  // the host is gone
      return false;
    }
    // The host reads slowly, or not at all: wait for room unless stopped or the round ends.
    const int ready = wait(fd, POLLOUT, qov_sys::Deadline::after(peer_options.read_budget));
    if (ready == STOPPED || ready == FAILED) return false;
    if (ready == TIMED_OUT) {
      exchange.error = std::string(call) + ": the host took nothing for the read budget";
      return false;
    }
  }
  return true;
}

Reply ScriptedPeer::reply_for(Exchange& exchange) {
  if (peer_options.inspect_requests) {
    exchange.signature_valid = check_signature(exchange.request, peer_options.key, exchange.data);
  } else {
    std::string().swap(exchange.request);
  }
  std::function<Reply(const Exchange&)> choose;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++requests_read;
    if (peer_options.inspect_requests) {
      if (recent.size() == RECENT_REQUESTS) recent.pop_front();
      recent.push_back(exchange.request);
    }
    busy = true;
    changed.notify_all();
    if (!queued.empty() && exchange.request.find(queued.front().tag) != std::string::npos) {
      Reply reply = std::move(queued.front());
      queued.pop_front();
      return reply;
    }
    if (!chooser) return default_reply;
    choose = chooser;
  }
  return choose(exchange);
}

void ScriptedPeer::answered(const Exchange& exchange) {
  std::function<void(const Exchange&)> report;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A limit of 0 keeps all exchanges; otherwise the oldest makes room, while exchanges_made goes
    // on counting.
    if (peer_options.remembered != 0 && completed.size() == peer_options.remembered) {
      completed.pop_front();
    }
    completed.push_back(exchange);
    ++exchanges_made;
    busy = false;
    report = observer;
  }
  changed.notify_all();
  // Called on a copy and without the lock, so the observer may itself use methods that take the
  // mutex, such as queue_reply().
  if (report) report(exchange);
}

}  // namespace qov_sim
