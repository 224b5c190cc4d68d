#include "usb/qov_pos_usb.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

#include "util/posix.h"

namespace qov_pos_usb {

std::unique_ptr<serial::Serial> g_serial_port;
std::unique_ptr<TimerTask> g_ptr_timer_task;
std::unique_ptr<std::thread> g_ptr_reading_thread;
std::atomic<bool> g_is_timeout{false};

namespace {

constexpr size_t READ_CHUNK = 3072;
constexpr uint32_t READ_WINDOW_MS = 300;
constexpr uint32_t WRITE_TIMEOUT_MS = 10000;
const std::string SEPARATOR(40, '=');

// The registration lock guards g_ptr_timer_task, g_ptr_reading_thread and g_timer_count, the
// number of the latest timer registration, by which a time-out tells its own timer from a
// later one. g_timer_released is notified whenever a timer leaves the registration.
std::mutex g_registration_mutex;
std::condition_variable g_timer_released;
uint64_t g_timer_count = 0;

// Held by whoever joins or destroys the registered reading thread, so that it is joined once
// and destroyed only after the join.
std::mutex g_join_mutex;

// Held for the whole of a send, so that a release on another thread waits for it instead of
// closing the port and clearing the callbacks under it.
std::mutex g_send_mutex;

}  // namespace

}  // namespace qov_pos_usb

namespace qov {

struct PosUsbConnector::TimeoutReport {
  explicit TimeoutReport(PosUsbConnector* connector) : connector(connector) {}

  // Reports the time-out on the connector, unless it has gone.
  void report_timeout() {
    std::lock_guard<std::mutex> lock(mutex);
    if (connector != nullptr) connector->on_operation_timeout();
  }

  // Waits for a report in progress; later ones find no connector.
  void detach() {
    std::lock_guard<std::mutex> lock(mutex);
    connector = nullptr;
  }

  // Held while a time-out is reported and while the connector's callbacks change.
  std::mutex mutex;
  PosUsbConnector* connector;
};

}  // namespace qov

namespace qov_pos_usb {

namespace {

using Report = qov::PosUsbConnector::TimeoutReport;
using qov::ReadOutcome;

// Runs on the timer's thread when the first byte did not come in time.
void on_first_byte_timeout(ReadOutcome& race, uint64_t timer_number, Report& report) {
  if (!race.time_out_elapsed()) return;  // the first byte came first, or the read has ended
  {
    // The reader sees the time-out at the end of its read window and releases this timer.
    std::unique_lock<std::mutex> lock(g_registration_mutex);
    g_timer_released.wait(lock, [&] { return !g_ptr_timer_task || g_timer_count != timer_number; });
  }
  // A byte or a failure within that window takes the outcome instead. The flag goes up only
  // now: raised while a reply might still win, it would cut that reply short.
  if (race.time_out_reports()) {
    g_is_timeout.store(true);
    report.report_timeout();
  }
  race.timeout_done();
}

// Creates and registers the timer that guards the wait for the first byte; it cannot report
// before it is registered.
std::shared_ptr<ReadOutcome> start_first_byte_timer(int timeout,
                                                    const std::shared_ptr<Report>& report) {
  cancel_timer();  // never overwrite a live registration
  auto race = std::make_shared<ReadOutcome>();
  std::lock_guard<std::mutex> lock(g_registration_mutex);
  const uint64_t number = ++g_timer_count;
  g_ptr_timer_task = std::make_unique<TimerTask>(
      static_cast<unsigned long>(timeout), false,
      [race, number, report] { on_first_byte_timeout(*race, number, *report); });
  return race;
}

// Makes a read in progress end at the end of its current read window, as a cancel does.
void end_read_in_progress() {
  g_is_timeout.store(true);
  cancel_timer();
}

// Takes the join lock; when a caller is joined to a running read, ends that read first.
std::unique_lock<std::mutex> lock_joining() {
  std::unique_lock<std::mutex> lock(g_join_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    end_read_in_progress();
    lock.lock();
  }
  return lock;
}

// Destroys the registered reading thread, joining it first if nobody has; needs the join lock.
void destroy_reading_thread() {
  std::unique_ptr<std::thread> thread;
  {
    std::lock_guard<std::mutex> lock(g_registration_mutex);
    thread.swap(g_ptr_reading_thread);
  }
  if (thread && thread->joinable()) {
    end_read_in_progress();
    thread->join();
  }
}

// Why a read of the reply ended.
enum class ReadEnd {
  collected,  // the reply ended (a quiet window, the port gone, or a cancel once bytes came)
  quiet,      // ended without a word: cancelled or timed out before the first byte
  failed,     // reading failed
};

// Logs the cause line of failure, the exception behind the failure just reported, when it says
// what the system said; nothing escapes, so the report stands whatever happens here.
void log_failure_cause(qov::BasePosConnector& connector,
                       const std::exception_ptr& failure) noexcept {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    try {
      connector.log_cause(e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

// Collects the reply from the registered port into reply, read window by read window; a failed
// read leaves its exception in failure.
ReadEnd collect_reply(qov::BasePosConnector& connector, ReadOutcome& race, std::string& reply,
                      std::exception_ptr& failure) {
  // While nothing has come, a cancel or the time-out ends the wait.
  const auto given_up = [&race] { return g_is_timeout.load() || race.elapsed(); };
  if (g_is_timeout.load()) return ReadEnd::quiet;
  bool received = false;
  try {
    for (;;) {
      if (!g_serial_port) return ReadEnd::collected;
      if (!g_serial_port->isOpen()) {
        return !received && given_up() ? ReadEnd::quiet : ReadEnd::collected;
      }
      std::vector<uint8_t> chunk;
      g_serial_port->read(chunk, READ_CHUNK);
      if (!chunk.empty()) {
        // A time-out that is already reporting keeps the outcome; otherwise from here on no
        // time-out applies.
        if (!received && !race.take_for_reader()) return ReadEnd::quiet;
        if (!received) cancel_timer();
        const std::string bytes(chunk.begin(), chunk.end());
        reply += bytes;
        connector.on_logging("Received data: " + bytes);
        received = true;
      } else if (received) {
        return ReadEnd::collected;  // a quiet read window ends the reply
      }
      if (received && g_is_timeout.load()) return ReadEnd::collected;
      if (!received && given_up()) return ReadEnd::quiet;
    }
  } catch (...) {
    failure = std::current_exception();
    return ReadEnd::failed;
  }
}

// Writes the request's bytes up to its first NUL; the failure, or null when bytes went out.
std::exception_ptr write_request(const std::string& request) {
  try {
    const std::string bytes(request.c_str());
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
  std::unique_ptr<TimerTask> timer;
  {
    std::lock_guard<std::mutex> lock(g_registration_mutex);
    timer.swap(g_ptr_timer_task);
  }
  g_timer_released.notify_all();
  timer.reset();  // returns once the timer's thread has let go of the task
}

void cancel_reading_thread() {
  const std::unique_lock<std::mutex> joining = lock_joining();
  destroy_reading_thread();
}

}  // namespace qov_pos_usb

void read_left_over_data_to_clear_buffer() {
  qov_pos_usb::drain_left_over_data();  // a failing drain is not the exchange's failure
}

namespace qov {

using namespace qov_pos_usb;

PosUsbConnector::PosUsbConnector(std::string key)
    : BasePosConnector(std::move(key)),
      auto_read_response_after_sending(true),
      timeout(0),
      timeout_report(std::make_shared<TimeoutReport>(this)) {
  qov_pos_sdk_util::secure_wipe(key);  // a short key was copied out of it, not moved
}

PosUsbConnector::~PosUsbConnector() {
  PosUsbConnector::release();
  timeout_report->detach();
}

void PosUsbConnector::init(const WaitingCallback& waiting, const ReceivedCallback& received,
                           const TimeoutCallback& timeout_callback, const ErrorCallback& error,
                           std::string port_name) {
  this->port_name = std::move(port_name);
  std::lock_guard<std::mutex> lock(timeout_report->mutex);
  if (waiting) waiting_callback = waiting;
  if (received) received_callback = received;
  if (timeout_callback) this->timeout_callback = timeout_callback;
  if (error) error_callback = error;
}

bool PosUsbConnector::is_job_still_running() {
  std::lock_guard<std::mutex> lock(g_registration_mutex);
  return (g_ptr_timer_task && !g_ptr_timer_task->is_finished()) || g_ptr_reading_thread;
}

void PosUsbConnector::on_operation_error(const int& code, const std::string& message) {
  report_failure(PosConnectorException(code, message));
}

void PosUsbConnector::report_failure(PosConnectorException failure) noexcept {
  deliver_failure(error_callback, std::move(failure));
}

void PosUsbConnector::on_operation_timeout() {
  deliver_timeout(timeout_callback);  // on the timer's thread: nothing may escape
}

void PosUsbConnector::send_transaction(std::string data, int timeout) {
  // Whatever fails, the port is not left open and the host hears why.
  const bool read_now = run_guarded(
      g_send_mutex, [&] { return send_under_lock(std::move(data), timeout); },
      [this](PosConnectorException failure) {
        close_serial_port(*this);
        report_failure(std::move(failure));
      });
  // Outside the send lock: a release must be able to end this read, and a second send to find
  // the job running.
  if (read_now) read_response_with_thread();
}

bool PosUsbConnector::send_under_lock(std::string data, int timeout) {
  {
    std::lock_guard<std::mutex> lock(g_registration_mutex);
    read_called_off = false;  // a new transaction
  }
  on_logging(SEPARATOR);
  if (data.empty()) {
    on_operation_error(err::WRITE_SERIAL_PORT_ERROR, "Unable to write data.");
    return false;
  }
  if (is_job_still_running()) {
    on_logging("Job is already running.");
    return false;
  }
  serial::PortInfo info;
  get_serial_port_info(port_name, info);
  if (info.port.empty()) {
    on_operation_error(err::NO_DEVICE_FOUND, "No USB device found.");
    return false;
  }
  try {
    open_serial_port(info.port);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    on_operation_error(err::OPEN_SERIAL_PORT_ERROR, "Unable to open USB serial port.");
    log_failure_cause(*this, failure);
    close_serial_port(*this);
    return false;
  }
  log_failure_cause(*this, drain_left_over_data());
  this->timeout = timeout;
  const std::string request = is_checksum_enabled() ? create_sign_message(data) : data;
  on_logging("Write data: " + request);
  if (const std::exception_ptr failure = write_request(request)) {
    on_operation_error(err::WRITE_SERIAL_PORT_ERROR, "Unable to write data.");
    log_failure_cause(*this, failure);
    close_serial_port(*this);
    return false;
  }
  if (waiting_callback) waiting_callback();
  on_logging("Waiting data from USB: " + info.port + " (timeout: " + std::to_string(timeout) +
             " ms).");
  return auto_read_response_after_sending;
}

// The flag was lowered when this read was registered (read_response_with_thread), not here:
// a cancel that comes after the wait has begun but before this thread runs must still count.
void PosUsbConnector::read_response(const int& timeout) {
  const std::shared_ptr<ReadOutcome> race = start_first_byte_timer(timeout, timeout_report);
  std::string reply;
  std::exception_ptr failure;
  const ReadEnd end = collect_reply(*this, *race, reply, failure);
  // Settled before the timer is let go: the reader reports what came, or its failure, unless the
  // time-out is already reporting; a quiet read reports nothing, and no later time-out does.
  const bool reporting = end != ReadEnd::quiet && race->take_for_reader();
  if (end == ReadEnd::quiet) race->close();
  cancel_timer();  // still registered only when nothing came
  race->wait_for_timeout_report();
  if (reporting) {
    if (end == ReadEnd::failed || reply.empty()) {
      on_operation_error(err::READ_SERIAL_PORT_ERROR, "Unable to read data.");
      log_failure_cause(*this, failure);
    } else {
      verify_response(reply);
    }
  }
  close_serial_port(*this);
}

void PosUsbConnector::cancel_waiting_pos_terminal() {
  on_logging(SEPARATOR);
  call_off_read();
  g_is_timeout.store(true);
  cancel_timer();
  {
    std::unique_lock<std::mutex> lock(g_registration_mutex);
    g_timer_released.wait(lock,
                          [] { return !g_ptr_timer_task || g_ptr_timer_task->is_finished(); });
  }
  on_logging("Cancel waiting POS terminal...");
}

void PosUsbConnector::release() {
  call_off_read();
  cancel_timer();
  cancel_reading_thread();
  const std::lock_guard<std::mutex> sending(g_send_mutex);
  close_serial_port();
  std::lock_guard<std::mutex> lock(timeout_report->mutex);
  waiting_callback = nullptr;
  received_callback = nullptr;
  timeout_callback = nullptr;
  error_callback = nullptr;
  remove_log_callback();
}

void PosUsbConnector::call_off_read() {
  std::lock_guard<std::mutex> lock(g_registration_mutex);
  read_called_off = true;
}

void PosUsbConnector::handle_verified_response(const std::string& reply) {
  if (reply.empty()) {
    on_operation_error(err::INVALID_HASH, "Invalid hash.");
    return;
  }
  if (received_callback) received_callback(reply);
}

void PosUsbConnector::set_auto_read_response_after_sending(bool enabled) {
  auto_read_response_after_sending = enabled;
}

void PosUsbConnector::read_response_with_thread() {
  if (timeout == 0) return;
  const std::unique_lock<std::mutex> joining = lock_joining();
  destroy_reading_thread();  // the object of an earlier, finished read
  std::thread* reader = nullptr;
  std::unique_ptr<PosConnectorException> failure;
  {
    // A cancel or release that came after the send, before this point, keeps the read from
    // starting; one that comes later sees the registration and ends the read.
    std::lock_guard<std::mutex> lock(g_registration_mutex);
    if (read_called_off) return;
    g_is_timeout.store(false);
    try {
      qov_sys::fault::thread_start();
      g_ptr_reading_thread = std::make_unique<std::thread>([this] { read_on_thread(); });
      reader = g_ptr_reading_thread.get();
    } catch (...) {
      failure = std::make_unique<PosConnectorException>(current_internal_error());
    }
  }
  if (!reader) {
    // No reader (a host at its thread limit, or no memory): the wait ends with the cause.
    close_serial_port();
    if (failure) report_failure(std::move(*failure));
    return;
  }
  reader->join();
  destroy_reading_thread();
}

void PosUsbConnector::read_on_thread() noexcept {
  try {
    read_response(timeout);
  } catch (...) {
    // Only before the timer is registered or once the outcome is the reader's: nobody else
    // reports this read.
    const PosConnectorException failure = current_internal_error();
    close_serial_port();
    report_failure(failure);
  }
}

}  // namespace qov
