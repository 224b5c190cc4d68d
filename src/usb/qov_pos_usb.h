// The USB transport: the supported devices, port discovery and set-up, and the connector that
// runs one exchange over the serial port.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/exchange_lifecycle.h"
#include "core/qov_pos_base.h"
#include "serial/serial.h"
#include "usb/supported_devices.h"
#include "util/timer_task.h"

namespace qov_pos_usb {

// The one open port of the process, or null; set by open_serial_port, cleared by
// close_serial_port.
extern std::unique_ptr<serial::Serial> g_serial_port;

// The lifecycle of this unit's exchanges; the three registrations below are views into it.
extern qov::ExchangeLifecycle g_exchange;

// The timer guarding the wait for the first byte of a reply, or null.
extern const std::unique_ptr<TimerTask>& g_ptr_timer_task;

// The thread running the current read, or null.
extern const std::shared_ptr<std::thread>& g_ptr_reading_thread;

// Raised by the time-out and by cancel, lowered when a read is registered.
extern const std::atomic<bool>& g_is_timeout;

// Fills info with the port named port_name, or with the first supported port when port_name is
// empty; leaves info untouched when no port is chosen, and throws the serial::IOException of a
// /dev that cannot be read.
void get_serial_port_info(std::string port_name, serial::PortInfo& info);

// Closes a port still registered, then registers, configures and opens a port on path with
// RTS asserted; throws when any step fails.
void open_serial_port(const std::string& path);

// Records the fixed line settings and time-outs on port, without opening it.
void configure_serial_port(serial::Serial* port);

// Flushes, closes, destroys and unregisters the registered port, if any; a failed close is
// written to standard output.
void close_serial_port();

// The same, with a failed flush or close also logged as a cause line on connector.
void close_serial_port(qov::BasePosConnector& connector);

// Writes "port, hardware id, description" for every port to standard output; throws the
// serial::IOException of a /dev that cannot be read.
void print_all_ports_info();

// Releases the registered timer at once, if any; once released it never raises the flag.
void cancel_timer();

// Destroys the registered reading thread, if any, after ending its read and joining it when it
// is still running.
void cancel_reading_thread();

}  // namespace qov_pos_usb

// Reads and discards whatever the registered port holds, until a read window brings nothing.
void read_left_over_data_to_clear_buffer();

namespace qov {

// The connector for a terminal on a USB serial port.
class PosUsbConnector : public BasePosConnector {
 public:
  // Holds key; no port name, reads after sending, no callbacks.
  explicit PosUsbConnector(std::string key);

  // Releases, then lets the members go.
  ~PosUsbConnector() override;

  // Sets the port name (empty: the first supported device) and every callback given.
  void init(const WaitingCallback& waiting, const ReceivedCallback& received,
            const TimeoutCallback& timeout_callback, const ErrorCallback& error,
            std::string port_name);

  // True while a timer guards a wait or a reading thread is registered.
  bool is_job_still_running();

  // Logs the failure and hands it to the error callback.
  virtual void on_operation_error(const int& code, const std::string& message);

  // Logs the time-out and calls the time-out callback.
  virtual void on_operation_timeout();

  // Reads the reply of the last send on the calling thread, under the time-out (ms) for its
  // first byte, and reports it; nothing escapes.
  virtual void read_response(const int& timeout);

  // Finds, opens and configures the port, drains it and writes the (signed) request.
  void send_transaction(std::string data, int timeout) override;

  // The same for a request narrowed and digested on its way in, signed in place.
  void send_request(NarrowRequest&& request, int timeout) override;

  // Ends a wait in progress within one read window, without a report.
  void cancel_waiting_pos_terminal() override;

  // Ends any read, closes the port and clears the callbacks and the log callback.
  void release() override;

  // Hands a verified reply to the received callback; an empty one is reported as code 8.
  void handle_verified_response(const std::string& reply) override;

  // Chooses whether a successful send goes straight on to read the reply.
  void set_auto_read_response_after_sending(bool enabled) override;

  // Runs read_response on a thread of its own and returns once it has ended.
  void read_response_with_thread() override;

 private:
  // The send itself, holding the unit's send claim, once its exchange is open; how it went.
  ExchangeLifecycle::Sent send_under_lock(NarrowRequest& request, int timeout);

  // The steps of read_response; a failure may escape them.
  void read_and_report(int timeout);

  std::string port_name;
  bool auto_read_response_after_sending;
  int32_t timeout;
};

}  // namespace qov
