// The abstract connector both transports derive from: key, signing switch, log callback, the
// host's callbacks, request signing and reply verification.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/md5.h"
#include "core/qov_pos_exception.h"
#include "util/secret.h"

namespace qov {

// A request narrowed once into the buffer that goes on the wire: room for "@" and the checksum
// in front, then the data, with the data's part of the checksum digested on the way.
class NarrowRequest {
 public:
  // Bytes of "@" and the 32 hex digits in front of the data.
  static constexpr size_t SIGNATURE_ROOM = 33;

  // The wide text narrowed (the low 8 bits of each character), in one pass that also digests
  // it; text must not be null.
  static NarrowRequest from_wide(const wchar_t* text);

  // A copy of the narrow data, digested likewise.
  static NarrowRequest from_narrow(std::string_view data);

  // The data, without what is in front of it.
  std::string_view data() const;

 private:
  friend class BasePosConnector;
  NarrowRequest();

  std::string wire;  // the room in front (until the wire message is made), then the data
  size_t front = SIGNATURE_ROOM;  // bytes in front of the data
  Md5State digest;                // MD5 of the data so far, the key still to come
};

// Receives one log line.
using LogCallback = std::function<void(std::string)>;
// Fired once the request has been sent and the reply is awaited.
using WaitingCallback = std::function<void()>;
// Fired with a reply that passed verification.
using ReceivedCallback = std::function<void(std::string)>;
// Fired when no reply came in time.
using TimeoutCallback = std::function<void()>;
// Fired with every failure.
using ErrorCallback = std::function<void(PosConnectorException)>;

class BasePosConnector {
 public:
  // Holds key, signs requests, has no log callback yet.
  explicit BasePosConnector(std::string key);

  // Removes the log callback without calling it.
  virtual ~BasePosConnector() = 0;

  BasePosConnector(const BasePosConnector&) = delete;
  BasePosConnector& operator=(const BasePosConnector&) = delete;

  // Signs and delivers data; timeout (ms) bounds the wait for the reply.
  virtual void send_transaction(std::string data, int timeout) = 0;

  // The same for a request narrowed and digested on its way in, which is signed in place.
  virtual void send_request(NarrowRequest&& request, int timeout);

  // Ends a wait in progress without a report.
  virtual void cancel_waiting_pos_terminal() = 0;

  // Tears down timer, reading thread and port or sockets; clears the callbacks.
  virtual void release() = 0;

  // Receives the outcome of verify_response: a reply, or empty for a failed signature.
  virtual void handle_verified_response(const std::string& reply) = 0;

  // The same for a reply of the caller's own, which a connector may move on instead of copying.
  virtual void hand_on_verified_response(std::string&& reply);

  // Chooses whether a successful send goes straight on to read the reply.
  virtual void set_auto_read_response_after_sending(bool enabled) = 0;

  // Reads the reply on a thread of its own and returns once that thread has ended.
  virtual void read_response_with_thread() = 0;

  // Switches the signing of requests on or off.
  void set_checksum_enabled(bool enabled);

  // Replaces the key used for the next signature or verification.
  void update_key(std::string key);

  // Returns a copy of the key, which the caller is to wipe.
  std::string get_key() const;

  // Installs callback as the log callback; an empty callable changes nothing.
  void set_log_callback(LogCallback callback);

  // Drops the log callback, if any.
  void remove_log_callback();

  // True while a log callback is held, so that a caller can skip building a line nobody reads.
  bool is_logging() const;

  // Hands a copy of line to the log callback on this thread; does nothing without one.
  void on_logging(const std::string& line);

  // Logs head followed by tail, building the line only when a log callback is held.
  void on_logging(std::string_view head, std::string_view tail);

  // Logs "Cause: " and cause, the system's account of the failure logged just before, e.g.
  // "open /dev/ttyUSB0: Permission denied"; the host's code and message stay as they are.
  void log_cause(std::string_view cause);

  // Logs "Cause: call object: " and the text of error_number, e.g.
  // "Cause: connect 192.0.2.7 port 9002: Connection refused".
  void log_cause(std::string_view call, std::string_view object, int error_number);

  // Returns the 32 upper-case hex digits of MD5(data + key).
  std::string create_checksum(const std::string& data) const;

  // Returns "@" + create_checksum(data) + data.
  std::string create_sign_message(const std::string& data) const;

  // The bytes of request that go on the wire, made in place once per request: "@", the
  // checksum and the data when the checksum is on, otherwise the data alone.
  const std::string& wire_message(NarrowRequest& request) const;

  // True when signature is the checksum of a non-empty message; compares in constant time.
  bool is_valid_signature(const std::string& signature, const std::string& message) const;

  // True when response is known whole: one of the exact plain replies other than an "<?xml"
  // text, which carries no checksum, or a signed reply whose checksum holds.
  bool is_whole_reply(std::string_view response) const;

  // Recognises a plain or signed reply and hands the outcome to handle_verified_response.
  void verify_response(const std::string& response);

  // The same, handing on the part of response that passes, cut out in place, not a copy.
  void verify_response(std::string&& response);

 protected:
  // Installs each callback that is not empty; an empty one keeps the one held in its place.
  void install_callbacks(const WaitingCallback& waiting, const ReceivedCallback& received,
                         const TimeoutCallback& timeout, const ErrorCallback& error);

  // Empties the four callbacks and the log callback, as the last step of a release.
  void clear_callbacks();

  // Logs failure, then cause as a cause line when there is one, then hands failure to the error
  // callback, so that what the log's own checks store never overwrites the failure's code; no
  // step can stop the next, nothing escapes. The callback is called in place: copying it could
  // fail for want of memory.
  void report_failure(PosConnectorException failure, std::string_view cause = {}) noexcept;

  // "call object: " and the text of error_number, the words of a cause line; empty while
  // nothing logs.
  std::string cause_of(std::string_view call, std::string_view object, int error_number) const;

  // Logs "Operation timeout!", then calls the time-out callback in place; nothing escapes.
  void deliver_timeout() noexcept;

  // Whether requests are to be signed.
  bool is_checksum_enabled() const { return checksum_enabled.load(); }

  // The host's callbacks, fired by the concrete connector; set by install_callbacks, emptied by
  // clear_callbacks.
  WaitingCallback waiting_callback;
  ReceivedCallback received_callback;
  TimeoutCallback timeout_callback;
  ErrorCallback error_callback;

 private:
  // The part of response to hand on: the trimmed plain reply, the data part of a signed reply
  // whose signature holds, an empty text when it does not, nothing for a text of neither form.
  std::optional<std::string_view> verified_part(std::string_view response) const;

  // The 32 upper-case hex digits of MD5(data + key), the key read in place under the lock.
  std::string checksum_of(std::string_view data) const;

  // Digests the key after what state holds and writes the 32 hex digits to hex.
  void finish_checksum(Md5State& state, char* hex) const;

  // A copy of the log callback, taken under the lock.
  LogCallback current_log_callback() const;

  // Guards key and log_callback; the callback itself runs on a copy, outside the lock, so
  // several threads may log at once and a callback may log or change the slot.
  mutable std::mutex slots_mutex;
  qov_pos_sdk_util::SecretString key;
  LogCallback log_callback;
  std::atomic<bool> checksum_enabled;
};

}  // namespace qov
