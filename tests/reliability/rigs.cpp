#include "rigs.h"

#include <cstdlib>

#include "binding/host.h"
#include "soak_limits.h"
#include "support/usb_namespace.h"

namespace qov_soak {

namespace {

// A request, or a host that reads a flood slowly under a sanitizer, may take this long.
constexpr std::chrono::milliseconds READ_BUDGET{20000};
// Exchanges a terminal keeps: a long soak's heap stays flat.
constexpr size_t REMEMBERED = 16;
// The line falls quiet this long after the host's request, which it writes in one go.
constexpr std::chrono::milliseconds SERIAL_QUIET{20};

template <typename Options>
Options terminal_options() {
  Options options;
  options.key = KEY;
  options.read_budget = READ_BUDGET;
  options.remembered = REMEMBERED;
  return options;
}

qov_sim::SerialOptions serial_options() {
  qov_sim::SerialOptions options = terminal_options<qov_sim::SerialOptions>();
  options.quiet = SERIAL_QUIET;
  return options;
}

int init_ip(const wchar_t* key) {
  return QOV_InitIpConnection(L"127.0.0.1", key);
}

int init_usb(const wchar_t* key) {
  return QOV_InitUsbConnection(key);
}

}  // namespace

std::string UsbRig::problem = "the USB namespace has not been entered";

IpRig::IpRig() : terminal(terminal_options<qov_sim::Options>()) {
  way = {"ip", init_ip, QOV_ReleaseIpConnection, QOV_SendDataByIp, &terminal};
  cycles.cycles = IP_CYCLES;
  cycles.extra = [] { return QOV_UpdateIpAddress(L"127.0.0.1"); };
  host_thread_rounds = HOST_THREAD_ROUNDS_IP;
  send_act_within_us = 3000;
  wait_act_within_ms = 150;
  cancel_after_ms = 300;
  no_connector = "The PosIpConnector object is NULL";
}

std::string IpRig::ready() {
  if (started) return "";
  const std::string error = terminal.start();
  started = error.empty();
  return error;
}

UsbRig::UsbRig() : terminal(serial_options()) {
  way = {"usb", init_usb, QOV_ReleaseUsbConnection, QOV_SendDataByUsb, &terminal};
  cycles.cycles = USB_CYCLES;
  cycles.full_every = USB_FULL_EXCHANGE_EVERY;
  cycles.absent_code = 9;  // no USB device found
  host_thread_rounds = HOST_THREAD_ROUNDS_USB;
  send_act_within_us = 400000;
  wait_act_within_ms = 400;
  cancel_after_ms = 600;
  no_connector = "The PosUsbConnector object is NULL";
}

UsbRig::~UsbRig() {
  unplug();
}

std::string UsbRig::ready() {
  if (plugged && !terminal.hung_up()) return "";
  unplug();
  std::string error = terminal.open();
  if (error.empty()) error = qov_test::plug_usb_terminal(terminal.path());
  if (error.empty()) error = terminal.start();
  plugged = error.empty();
  return error;
}

void UsbRig::unplug() {
  terminal.stop();
  // Outside the namespace /dev/ttyUSB0 is the machine's own: left alone.
  if (problem.empty()) qov_test::unplug_usb_terminal();
  terminal.hang_up();  // closes the line
  plugged = false;
}

std::unique_ptr<Rig> make_ip_rig() {
  return std::make_unique<IpRig>();
}

std::unique_ptr<Rig> make_usb_rig() {
  return std::make_unique<UsbRig>();
}

void RigTest::SetUp() {
  rig = make_rig();
  const std::string problem = rig->unavailable();
  if (!problem.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << problem;
    GTEST_SKIP() << problem;
  }
  ASSERT_EQ(rig->ready(), "");
}

void RigTest::TearDown() {
  QOV_ReleaseIpConnection();
  QOV_ReleaseUsbConnection();
  rig.reset();
}

std::string transport_name(const ::testing::TestParamInfo<RigKind>& info) {
  return info.param.name;
}

}  // namespace qov_soak
