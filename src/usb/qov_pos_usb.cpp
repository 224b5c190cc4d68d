#include "usb/qov_pos_usb.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <string_view>
#include <utility>
#include <vector>

#include "core/exchange_transport.h"
#include "util/posix.h"

namespace qov_pos_usb {

std::unique_ptr<serial::Serial> g_serial_port;
// The reading thread decides every outcome (the shared reading loop); the timer only raises the
// flag.
qov::ExchangeLifecycle g_exchange;
const std::unique_ptr<TimerTask>& g_ptr_timer_task = g_exchange.timer_registration();
const std::shared_ptr<std::thread>& g_ptr_reading_thread = g_exchange.reader_registration();
const std::atomic<bool>& g_is_timeout = g_exchange.timeout_flag();

namespace {

constexpr size_t READ_CHUNK = 3072;
constexpr uint32_t READ_WINDOW_MS = 300;
constexpr uint32_t WRITE_TIMEOUT_MS = 10000;
const std::string SEPARATOR(40, '=');

using Outcome = qov::ExchangeLifecycle::Outcome;

using Progress = qov::ExchangeLifecycle::Progress;

// The system's account of failure, for its cause line; empty when it says nothing.
std::string cause_text(const std::exception_ptr& failure) noexcept {
  if (!failure) return std::string();
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    try {
      return e.what();
    } catch (...) {
    }
  } catch (...) {
  }
  return std::string();
}

// Logs the cause line of failure, the exception behind the failure just reported, when it says
// what the system said; nothing escapes, so the report stands whatever happens here.
void log_failure_cause(qov::BasePosConnector& connector,
                       const std::exception_ptr& failure) noexcept {
  try {
    const std::string cause = cause_text(failure);
    if (!cause.empty()) connector.log_cause(cause);
  } catch (...) {
  }
}

// Reads one window from the registered port into reply; true when it brought bytes, false
// when it brought none or no open port is registered (gone).
bool read_window(qov::BasePosConnector& connector, std::string& reply, Progress& progress) {
  progress.gone = !g_serial_port || !g_serial_port->isOpen();
  if (progress.gone) return false;
  std::vector<uint8_t> chunk;
  g_serial_port->read(chunk, READ_CHUNK);
  if (chunk.empty()) return false;
  if (!progress.bytes) cancel_timer();  // from here on the quiet window ends the reply
  const std::string_view bytes(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  reply.append(bytes);
  connector.on_logging("Received data: ", bytes);
  return true;
}

// The registered port as the reading loop sees it: each receive is one read window, which is
// its wait as well; a window that brings nothing after bytes is the quiet window that ends the
// reply.
class PortReader final : public qov::ExchangeTransport {
 public:
  PortReader(qov::BasePosConnector& connector, std::string& reply)
      : connector(connector), reply(reply) {}

  bool read_chunk(Progress& progress) override {
    const bool arrived = read_window(connector, reply, progress);
    progress.ended = progress.bytes && !arrived;
    progress.bytes = progress.bytes || arrived;
    return true;  // every window is decided on
  }

  bool wait_for_bytes(Progress&) override {
    return false;  // the read window has waited already
  }

 private:
  qov::BasePosConnector& connector;
  std::string& reply;
};

// Reads the reply from the registered port into reply until the reading loop ends it; a stop
// requested before the first window calls the read off at once. A failed read leaves its
// exception in failure.
Outcome read_from_port(qov::BasePosConnector& connector, std::string& reply,
                       std::exception_ptr& failure) {
  Progress progress;
  try {
    const Outcome before = g_exchange.decide(progress);
    if (before != Outcome::going_on) return before;
    PortReader port(connector, reply);
    return qov::read_reply(g_exchange, port, progress);
  } catch (...) {
    failure = std::current_exception();
    return Outcome::failure;
  }
}

// Writes the request's bytes up to its first NUL, from the request's own buffer unless a NUL
// cuts it; the failure, or null when bytes went out.
std::exception_ptr write_request(const std::string& request) {
  try {
    const size_t length = strnlen(request.c_str(), request.size());
    const std::string cut = length < request.size() ? request.substr(0, length) : std::string();
    const std::string& bytes = length < request.size() ? cut : request;
    const size_t written = g_serial_port ? g_serial_port->write(bytes) : 0;
    if (written > 0) return nullptr;
    const std::string port = g_serial_port ? g_serial_port->getPort() : std::string("(no port)");
    return std::make_exception_ptr(serial::IOException(
        "write " + port + ": 0 of " + std::to_string(bytes.size()) + " bytes written"));
  } catch (...) {
    return std::current_exception();
  }
}

// Reads and discards whatever the registered port holds, until a read window brings nothing;
// the failure that ended it early, or null.
std::exception_ptr drain_left_over_data() {
  std::vector<uint8_t> scratch;
  try {
    while (g_serial_port) {
      scratch.clear();
      if (g_serial_port->read(scratch, READ_CHUNK) == 0) return nullptr;
    }
  } catch (...) {
    return std::current_exception();  // not the exchange's failure: only its cause is logged
  }
  return nullptr;
}

// Flushes, closes, destroys and unregisters the registered port; the flush's or close's failure,
// written to standard output, or null.
std::exception_ptr close_registered_port() {
  // Unregistered first, so that the registration is clear whatever the close does.
  const std::unique_ptr<serial::Serial> port = std::move(g_serial_port);
  if (!port || !port->isOpen()) return nullptr;
  try {
    port->flush();
    port->close();
  } catch (const serial::IOException& e) {
    std::cout << "close_serial_port error: " << e.what() << std::endl;
    return std::current_exception();
  }
  return nullptr;
}

// A failed step of a send: the host's code (0: none) and message, and the exception behind it.
struct SendFailure {
  int code = 0;
  const char* message = "";
  std::exception_ptr cause;
};

}  // namespace

void get_serial_port_info(std::string port_name, serial::PortInfo& info) {
  for (const serial::PortInfo& port : serial::list_ports()) {
    const bool chosen = port_name.empty() ? is_supported_device(port) : port.port == port_name;
    if (!chosen) continue;
    info.port = port.port;
    info.description = port.description;
    info.hardware_id = port.hardware_id;
    return;
  }
}

void open_serial_port(const std::string& path) {
  close_serial_port();  // a port whose reply was never read
  auto port = std::make_unique<serial::Serial>(
      std::string(), 9600, serial::Timeout{0, 0, 0, 0, 0}, serial::bytesize_t::eight,
      serial::parity_t::none, serial::stopbits_t::one, serial::flowcontrol_t::none);
  g_serial_port = std::move(port);
  g_serial_port->setPort(path);
  configure_serial_port(g_serial_port.get());
  if (!g_serial_port->isOpen()) {
    g_serial_port->open();
    g_serial_port->setRTS(true);
  }
}

void configure_serial_port(serial::Serial* port) {
  const serial::Timeout timeout{serial::Timeout::MAX, READ_WINDOW_MS, 0, WRITE_TIMEOUT_MS, 0};
  port->setTimeout(timeout);
  port->setBaudrate(115200);
  port->setBytesize(serial::bytesize_t::eight);
  port->setParity(serial::parity_t::none);
  port->setStopbits(serial::stopbits_t::one);
  port->setFlowcontrol(serial::flowcontrol_t::none);
}

void close_serial_port() {
  close_registered_port();
}

void close_serial_port(qov::BasePosConnector& connector) {
  log_failure_cause(connector, close_registered_port());
}

void print_all_ports_info() {
  for (const serial::PortInfo& port : serial::list_ports()) {
    std::cout << port.port << ", " << port.hardware_id << ", " << port.description << "\n";
  }
  std::cout.flush();
}

void cancel_timer() {
  g_exchange.cancel_timer();
}

void cancel_reading_thread() {
  g_exchange.cancel_reading_thread();
}

}  // namespace qov_pos_usb

void read_left_over_data_to_clear_buffer() {
  qov_pos_usb::drain_left_over_data();  // a failing drain is not the exchange's failure
}

namespace qov_pos_usb {
namespace {

// Finds the port (port_name, or the first supported device when empty), fills info and opens
// it; the failure, or one of code 0.
SendFailure find_and_open(const std::string& port_name, serial::PortInfo& info) {
  try {
    get_serial_port_info(port_name, info);
  } catch (const serial::IOException&) {
    // The ports could not be listed: whether a terminal is there is unknown, not "none".
    return {qov::err::OPEN_SERIAL_PORT_ERROR, "Unable to open USB serial port.",
            std::current_exception()};
  }
  if (info.port.empty()) return {qov::err::NO_DEVICE_FOUND, "No USB device found.", nullptr};
  try {
    open_serial_port(info.port);
  } catch (...) {
    return {qov::err::OPEN_SERIAL_PORT_ERROR, "Unable to open USB serial port.",
            std::current_exception()};
  }
  return SendFailure{};
}

}  // namespace
}  // namespace qov_pos_usb

namespace qov {

using namespace qov_pos_usb;

PosUsbConnector::PosUsbConnector(std::string key)
    : BasePosConnector(std::move(key)), auto_read_response_after_sending(true), timeout(0) {
  qov_pos_sdk_util::secure_wipe(key);  // a short key was copied out of it, not moved
}

PosUsbConnector::~PosUsbConnector() {
  PosUsbConnector::release();
}

void PosUsbConnector::init(const WaitingCallback& waiting, const ReceivedCallback& received,
                           const TimeoutCallback& timeout_callback, const ErrorCallback& error,
                           std::string port_name) {
  this->port_name = std::move(port_name);
  install_callbacks(waiting, received, timeout_callback, error);
}

bool PosUsbConnector::is_job_still_running() {
  return g_exchange.is_job_still_running();
}

void PosUsbConnector::on_operation_error(const int& code, const std::string& message) {
  report_failure(PosConnectorException(code, message));
}

void PosUsbConnector::on_operation_timeout() {
  deliver_timeout();  // on the reading thread, which reports every outcome: nothing may escape
}

void PosUsbConnector::send_transaction(std::string data, int timeout) {
  send_request(NarrowRequest::from_narrow(data), timeout);
}

void PosUsbConnector::send_request(NarrowRequest&& request, int timeout) {
  on_logging(SEPARATOR);
  if (request.data().empty()) {
    on_operation_error(err::WRITE_SERIAL_PORT_ERROR, "Unable to write data.");
    return;
  }
  const bool delivered = g_exchange.run_send(
      [&] { return send_under_lock(request, timeout); },
      [this] { on_logging("Job is already running."); }, [this] { close_serial_port(*this); },
      [this](PosConnectorException failure) { report_failure(std::move(failure)); });
  // Outside the send claim: a release must be able to end this read, and a second send to find
  // the job running.
  if (delivered && auto_read_response_after_sending) read_response_with_thread();
}

ExchangeLifecycle::Sent PosUsbConnector::send_under_lock(NarrowRequest& request, int timeout) {
  serial::PortInfo info;
  SendFailure failure = find_and_open(port_name, info);
  if (failure.code == 0) {
    log_failure_cause(*this, drain_left_over_data());
    this->timeout = timeout;
    const std::string& wire = wire_message(request);
    on_logging("Write data: ", wire);
    if (std::exception_ptr unwritten = write_request(wire)) {
      failure = {err::WRITE_SERIAL_PORT_ERROR, "Unable to write data.", unwritten};
    }
  }
  if (failure.code != 0) {
    // Closed first, its cause line before the report; no read follows.
    close_serial_port(*this);
    report_failure(PosConnectorException(failure.code, failure.message), cause_text(failure.cause));
    return ExchangeLifecycle::Sent::failed;
  }
  if (waiting_callback) waiting_callback();
  if (is_logging()) {
    on_logging("Waiting data from USB: " + info.port + " (timeout: " + std::to_string(timeout) +
               " ms).");
  }
  return ExchangeLifecycle::Sent::delivered;
}

// The flag was lowered when this read was registered (read_response_with_thread), not here:
// a cancel that comes after the wait has begun but before this thread runs must still count.
void PosUsbConnector::read_response(const int& timeout) {
  g_exchange.run_read(
      [&] { read_and_report(timeout); }, [this] { close_serial_port(*this); },
      [this](PosConnectorException failure) { report_failure(std::move(failure)); });
}

void PosUsbConnector::read_and_report(int timeout) {
  g_exchange.start_timer(timeout);
  std::string reply;
  std::exception_ptr failure;
  const Outcome outcome = read_from_port(*this, reply, failure);
  // Closed first: the close's cause line must come before the report reaches the host.
  close_serial_port(*this);
  if (outcome == Outcome::going_on || outcome == Outcome::called_off) return;  // nobody reports
  g_exchange.finish(outcome);
  try {
    if (outcome == Outcome::failure) {
      report_failure(PosConnectorException(err::READ_SERIAL_PORT_ERROR, "Unable to read data."),
                     cause_text(failure));
    } else if (outcome == Outcome::timeout) {
      on_operation_timeout();
    } else {
      verify_response(reply);
    }
  } catch (...) {
    report_failure(current_internal_error());  // the host heard nothing before it failed
  }
}

void PosUsbConnector::cancel_waiting_pos_terminal() {
  on_logging(SEPARATOR);
  g_exchange.cancel();
  on_logging("Cancel waiting POS terminal...");
}

void PosUsbConnector::release() {
  g_exchange.release([this] {
    close_serial_port();
    clear_callbacks();
  });
}

void PosUsbConnector::handle_verified_response(const std::string& reply) {
  if (reply.empty()) {
    on_operation_error(err::INVALID_HASH, "Invalid hash.");
    return;
  }
  if (!received_callback) return;
  std::string handed(reply);  // copied before the call: a failed copy is no report yet
  // What the callback throws is its own: the reply was this exchange's one report.
  try {
    received_callback(std::move(handed));
  } catch (...) {
  }
}

void PosUsbConnector::set_auto_read_response_after_sending(bool enabled) {
  auto_read_response_after_sending = enabled;
}

void PosUsbConnector::read_response_with_thread() {
  // Read once a send on another thread has ended. A read called off by a cancel or release
  // during the send still closes the port it would have closed; a reader that cannot start
  // ends the wait with the cause.
  int read_timeout = 0;
  g_exchange.read_on_thread(
      [&] {
        read_timeout = timeout;
        return read_timeout != 0;
      },
      [&] { read_response(read_timeout); }, [this] { close_serial_port(*this); },
      [this](PosConnectorException failure) { report_failure(std::move(failure)); });
}

}  // namespace qov
