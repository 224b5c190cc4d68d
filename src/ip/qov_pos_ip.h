// The connector for a terminal on the network: the request goes out on a connection to the
// terminal's port 9002, the reply comes back on a connection the terminal opens to port 9005.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/exchange_lifecycle.h"
#include "core/qov_pos_base.h"
#include "ip/ip_address.h"
#include "util/timer_task.h"

namespace qov_pos_ip {

// The connection that carries the request to the terminal, or -1.
extern std::atomic<int> g_unix_client_socket;

// The socket listening for the terminal's reply connection, or -1.
extern std::atomic<int> g_unix_server_socket;

// The accepted reply connection, or -1.
extern std::atomic<int> g_unix_connect_socket;

// The lifecycle of this unit's exchanges; the three registrations below are views into it.
extern qov::ExchangeLifecycle g_exchange;

// The timer guarding the read in progress, or null.
extern const std::unique_ptr<TimerTask>& g_ptr_timer_task;

// The thread running the read in progress, or null.
extern const std::shared_ptr<std::thread>& g_ptr_reading_thread;

// Raised by the time-out and by cancel; lowered when a read starts.
extern const std::atomic<bool>& g_is_timeout;

struct StepFailure;
struct ReplyRead;
struct ReadContext;

// The IP unit's one teardown: closes the reply connection and the listening socket, and ends a
// request connection still open with a reset.
void close_socket();

// Releases the registered timer at once, if any; once released it never raises the flag.
void cancel_timer();

// Ends the registered read as a cancel does, joins its thread and clears the registration.
void cancel_reading_thread();

}  // namespace qov_pos_ip

namespace qov {

// The connector for a terminal reached over TCP/IP, one exchange at a time per process.
class PosIpAddressConnector : public BasePosConnector {
 public:
  // Keeps the address unchecked and signs with key; no callbacks, nothing opened, nothing logged.
  PosIpAddressConnector(std::string ip_address, std::string key);

  // Releases, then lets the members go.
  ~PosIpAddressConnector() override;

  // Installs each callback that is not empty; an empty one keeps the one held in its place.
  void init(const WaitingCallback& waiting, const ReceivedCallback& received,
            const TimeoutCallback& timeout, const ErrorCallback& error);

  // Replaces the address used from the next send on; no check, no log line.
  void update_ip_address(std::string ip_address);

  // Returns a copy of the address.
  std::string get_ip_address() const;

  // True while a timer guards a read or a reading thread is registered.
  bool is_job_still_running() const;

  // Signs and sends data to the terminal; timeout (ms) bounds the later wait for the reply.
  void send_transaction(std::string data, int timeout) override;

  // The same for a request narrowed and digested on its way in, signed in place.
  void send_request(NarrowRequest&& request, int timeout) override;

  // Raises the time-out flag and releases the timer; the read ends at its next look at the flag.
  void cancel_waiting_pos_terminal() override;

  // Ends any read, tears down timer, thread and sockets, clears the callbacks and the log
  // callback; joins the reading thread, so never to be called from a callback of this connector.
  void release() override;

  // Passes a verified reply on, or reports an empty one as an invalid hash.
  void handle_verified_response(const std::string& reply) override;

  // Passes a verified reply of its own on by moving it into the received callback.
  void hand_on_verified_response(std::string&& reply) override;

  // Chooses whether a successful send goes straight on to read the reply.
  void set_auto_read_response_after_sending(bool enabled) override;

  // Reads the reply on a thread of its own and returns once that thread has ended; a read still
  // running is ended and joined first.
  void read_response_with_thread() override;

 protected:
  // Logs and reports a failure with code and message.
  void on_operation_error(const int& code, const std::string& message);

  // Logs and reports a failure of a socket call with code 4.
  void on_connection_error(const std::string& message);

  // Logs and reports the address as invalid, with code 7.
  void on_invalid_ip_address();

  // Logs "Operation timeout!" and calls the time-out callback.
  void on_operation_timeout();

  // Delivers the request on a connection of its own to the terminal's port 9002; how it went.
  ExchangeLifecycle::Sent send_on_unix(NarrowRequest& request, const int& timeout);

  // The reading thread: listens on port 9005, accepts the terminal's connection, reads the
  // reply and reports it; any failure is reported, nothing escapes.
  void read_response_on_unix(const int& timeout, const int& address_family);

  // The steps of read_response_on_unix; a failure may escape them.
  void read_on_unix(const int& timeout, const int& address_family);

  // Reports the outcome of a read, once: the reply, the time-out or the failure with its cause;
  // nothing for a read called off.
  void report_read(ExchangeLifecycle::Outcome outcome, qov_pos_ip::ReplyRead& read,
                   const qov_pos_ip::StepFailure& failure, const qov_pos_ip::ReadContext& context);

  // The reports of report_read; a failure may escape before the host hears anything.
  void deliver_read(ExchangeLifecycle::Outcome outcome, qov_pos_ip::ReplyRead& read,
                    const qov_pos_ip::StepFailure& failure, const qov_pos_ip::ReadContext& context);

  // A failed step of the send: closes what it opened and reports the failure with its cause;
  // failed.
  ExchangeLifecycle::Sent give_up(const qov_pos_ip::StepFailure& failure);

  // The send itself, holding the unit's send claim, once its exchange is open; how it went.
  ExchangeLifecycle::Sent send_under_lock(NarrowRequest& request, int timeout);

  // The Windows sending half; does nothing here.
  void send_on_windows(const std::string& data, const int& timeout);

  // The Windows receiving half; does nothing here.
  void read_response_on_windows(const int& timeout, const std::string& address);

 private:
  // Guards ip_address, which a host thread may replace while a send or a read looks at it.
  mutable std::mutex address_mutex;
  std::string ip_address;
  int32_t address_family = 0;  // AF_UNSPEC until a send succeeds
  bool auto_read_response_after_sending = false;
  int32_t timeout = 0;
};

}  // namespace qov
