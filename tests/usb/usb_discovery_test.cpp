// Choosing the terminal's port among the system's ports, and opening and closing it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "serial/device_tree.h"
#include "serial/named_case.h"
#include "serial_terminal.h"
#include "usb/qov_pos_usb.h"

namespace {

using qov_test::FakeSystem;
using qov_test::UsbIdentity;

// Checks port discovery against a fake device tree, and opening and closing against a
// pseudo-terminal. The identities below are planted in a FakeSystem by the build step of a table
// case; get_serial_port_info() then picks a port, and the test compares the result with what
// serial::list_ports() reports for that same tree. The matching rule and the device strings it
// rests on are also tested directly, without a tree. The open and close tests share the global
// qov_pos_usb::g_serial_port, so they finish by closing it and checking that it is null, which
// gives the next test a clean start.
const UsbIdentity PL2303{"067b", "2303", "A1", "Prolific", "USB-Serial"};
const UsbIdentity PL23A3{"067b", "23a3", "B2", "Prolific", "USB-Serial"};
const UsbIdentity QC_9025{"05c6", "9025", "C3", "Maker", "Terminal"};
const UsbIdentity QC_90DB_WITHOUT_SERIAL{"05c6", "90db", "", "Maker", "Terminal"};
const UsbIdentity UNSUPPORTED{"1234", "5678", "D4", "Other", "Adapter"};
// The vendor has the same value as PL2303's but a capital B; matching compares bytes, so this
// device must not be found.
const UsbIdentity PL2303_UPPER_CASE{"067B", "2303", "E5", "Prolific", "USB-Serial"};

// An aggregate with a base: the inner braces of a case, as in {"qc_9025"}, fill NamedCase, and the
// values after them fill the members below in order. Reordering the members would shift the values
// in the table.
struct Supported : qov_test::NamedCase {
  std::string hardware_id;
  bool supported;
};

class UsbSupportedDevice : public ::testing::TestWithParam<Supported> {};

TEST_P(UsbSupportedDevice, MatchesTheLeadingBytesExactly) {
  // The path and the description play no part.
  const serial::PortInfo info{"/dev/ttyUSB0", "USB-Serial Controller", GetParam().hardware_id};
  // Whatever follows the product id is ignored: "SNR=A1", "SNR=X" and a bare trailing space are
  // all accepted after a known id.
  EXPECT_EQ(qov_pos_usb::is_supported_device(info), GetParam().supported);
}

// The two upper-case cases differ from an accepted id only in letter case (067B for 067b, 90DC for
// 90dc), so a comparison that ignored case would fail them. The empty id is shorter than any table
// entry and must simply not match.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbSupportedDevice,
    ::testing::Values(Supported{{"pl2303_with_serial"}, "USB VID:PID=067b:2303 SNR=A1", true},
                      Supported{{"pl23a3_with_serial"}, "USB VID:PID=067b:23a3 SNR=1", true},
                      Supported{{"qc_9025"}, "USB VID:PID=05c6:9025 SNR=X", true},
                      Supported{{"qc_90dc"}, "USB VID:PID=05c6:90dc SNR=X", true},
                      Supported{{"qc_90db_without_serial"}, "USB VID:PID=05c6:90db ", true},
                      Supported{{"upper_case_vendor"}, "USB VID:PID=067B:2303 SNR=A1", false},
                      Supported{{"upper_case_product"}, "USB VID:PID=05c6:90DC ", false},
                      Supported{{"other_device"}, "USB VID:PID=1234:5678 ", false},
                      Supported{{"not_usb"}, "n/a", false}, Supported{{"empty"}, "", false}),
    qov_test::CaseName());

TEST(UsbDeviceTable, HoldsBothFormsOfEveryDevice) {
  // The hex digits are lower case in this form. The udev rules test takes the part after '=' from
  // these five strings, here "067b:2303", and requires the shipped rules to name the same set, so
  // a device added to the table needs a rule too.
  EXPECT_EQ(qov_pos_usb::USB_PL2303_HARDWARE_ID_UNIX, "USB VID:PID=067b:2303");
  EXPECT_EQ(qov_pos_usb::USB_PL23A3_HARDWARE_ID_UNIX, "USB VID:PID=067b:23a3");
  EXPECT_EQ(qov_pos_usb::USB_05C6_9025_UNIX, "USB VID:PID=05c6:9025");
  EXPECT_EQ(qov_pos_usb::USB_05C6_90DC_UNIX, "USB VID:PID=05c6:90dc");
  EXPECT_EQ(qov_pos_usb::USB_05C6_90DB_UNIX, "USB VID:PID=05c6:90db");
  // This form uses upper-case hex digits and, once the escape is resolved, a single backslash
  // after USB.
  EXPECT_EQ(qov_pos_usb::USB_PL2303_HARDWARE_ID_WINDOWS, "USB\\VID_067B&PID_2303");
  EXPECT_EQ(qov_pos_usb::USB_PL23A3_HARDWARE_ID_WINDOWS, "USB\\VID_067B&PID_23A3");
  EXPECT_EQ(qov_pos_usb::USB_05C6_9025_WINDOWS, "USB\\VID_05C6&PID_9025");
  EXPECT_EQ(qov_pos_usb::USB_05C6_90DC_WINDOWS, "USB\\VID_05C6&PID_90DC");
  EXPECT_EQ(qov_pos_usb::USB_05C6_90DB_WINDOWS, "USB\\VID_05C6&PID_90DB");
}

struct Choice : qov_test::NamedCase {
  std::function<void(FakeSystem&)> build;
  std::string port_name;  // a /dev name in the fake tree, or empty
  std::string chosen;     // the /dev name chosen, or empty for none
};

class UsbPortChoice : public ::testing::TestWithParam<Choice> {};

TEST_P(UsbPortChoice, ChoosesTheFirstMatchingPort) {
  FakeSystem system;
  GetParam().build(system);
  // An empty name has to stay empty, because it asks for a search by identity; passing it through
  // system.dev() would turn it into a named port.
  const std::string port_name =
      GetParam().port_name.empty() ? std::string() : system.dev(GetParam().port_name);
  // The marker texts reveal any write to the record when no port is chosen.
  serial::PortInfo info{"", "untouched", "untouched"};
  qov_pos_usb::get_serial_port_info(port_name, info);
  // No match is signalled only by the port staying empty: nothing is thrown, and the other two
  // fields keep what the caller put there.
  if (GetParam().chosen.empty()) {
    EXPECT_EQ(info.port, "");
    EXPECT_EQ(info.description, "untouched");
    EXPECT_EQ(info.hardware_id, "untouched");
    return;
  }
  // The whole record of the chosen port is copied.
  bool listed = false;
  for (const serial::PortInfo& port : serial::list_ports()) {
    if (port.port != system.dev(GetParam().chosen)) continue;
    listed = true;
    EXPECT_EQ(info.port, port.port);
    EXPECT_EQ(info.description, port.description);
    EXPECT_EQ(info.hardware_id, port.hardware_id);
  }
  // Without this check, a chosen name that is absent from the listing would skip every comparison
  // in the loop and the test would pass.
  EXPECT_TRUE(listed) << info.port;
}

// Adds both the tree entry and the /dev file, the two parts that make up a port in these cases.
void usb_serial(FakeSystem& s, const std::string& name, const std::string& usb,
                const UsbIdentity& id) {
  s.add_usb_serial(name, usb, id);
  s.add_device_file(name);
}

void cdc_acm(FakeSystem& s, const std::string& name, const std::string& usb,
             const UsbIdentity& id) {
  s.add_cdc_acm(name, usb, id);
  s.add_device_file(name);
}

void plain_serial(FakeSystem& s, const std::string& name) {
  // Such a port is listed with hardware id "PNP0501" and description "n/a", so it can be chosen by
  // name but never by identity.
  s.add_plain_serial(name, "00:04", "PNP0501");
  s.add_device_file(name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbPortChoice,
    ::testing::Values(Choice{{"acm_before_usb"},
                             [](FakeSystem& s) {
                               // The USB serial port is added first and still loses to the ACM
                               // port, so the order of creation does not decide.
                               usb_serial(s, "ttyUSB0", "1-1", PL2303);
                               cdc_acm(s, "ttyACM0", "1-2", QC_9025);
                             },
                             "",
                             "ttyACM0"},
                      Choice{{"usb0_before_usb1"},
                             [](FakeSystem& s) {
                               // Added in reverse, so that ttyUSB0 can win only through the order
                               // of the names.
                               usb_serial(s, "ttyUSB1", "1-1", PL2303);
                               usb_serial(s, "ttyUSB0", "1-2", PL23A3);
                             },
                             "",
                             "ttyUSB0"},
                      Choice{{"unsupported_id_passed_over"},
                             [](FakeSystem& s) {
                               usb_serial(s, "ttyUSB0", "1-1", UNSUPPORTED);
                               usb_serial(s, "ttyUSB1", "1-2", PL2303);
                             },
                             "",
                             "ttyUSB1"},
                      Choice{{"upper_case_vendor_passed_over"},
                             [](FakeSystem& s) {
                               usb_serial(s, "ttyUSB0", "1-1", PL2303_UPPER_CASE);
                               plain_serial(s, "ttyS0");
                             },
                             "",
                             ""},
                      Choice{{"device_without_serial_number"},
                             [](FakeSystem& s) {
                               cdc_acm(s, "ttyACM0", "1-2", QC_90DB_WITHOUT_SERIAL);
                             },
                             "",
                             "ttyACM0"},
                      Choice{{"named_port_outside_the_table"},
                             [](FakeSystem& s) {
                               // A name bypasses the device table: ttyS0 is taken although a
                               // supported device is present. In the next case a name that does
                               // not exist yields nothing, with no fallback to the supported
                               // ttyUSB0.
                               usb_serial(s, "ttyUSB0", "1-1", PL2303);
                               plain_serial(s, "ttyS0");
                             },
                             "ttyS0",
                             "ttyS0"},
                      Choice{{"named_port_that_does_not_exist"},
                             [](FakeSystem& s) { usb_serial(s, "ttyUSB0", "1-1", PL2303); },
                             "ttyUSB9",
                             ""},
                      Choice{{"only_ports_without_usb_identity"},
                             [](FakeSystem& s) {
                               plain_serial(s, "ttyS0");
                               // This port has a /dev file but no tree entry, and is passed over
                               // as well.
                               s.add_device_file("ttyS1");
                             },
                             "",
                             ""},
                      Choice{{"no_port_at_all"}, [](FakeSystem&) {}, "", ""}),
    qov_test::CaseName());

TEST(UsbPortListing, PrintsPortHardwareIdAndDescriptionPerLine) {
  FakeSystem system;
  usb_serial(system, "ttyUSB0", "1-1", PL2303);
  plain_serial(system, "ttyS0");
  testing::internal::CaptureStdout();
  qov_pos_usb::print_all_ports_info();
  // ttyS0 comes first although it was added last. The USB description joins maker, product and
  // serial number: "Prolific", "USB-Serial" and "A1".
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            system.dev("ttyS0") + ", PNP0501, n/a\n" + system.dev("ttyUSB0") +
                ", USB VID:PID=067b:2303 SNR=A1, Prolific USB-Serial A1\n");
}

TEST(UsbPort, OpeningAgainClosesThePortStillRegistered) {
  qov_sim::SerialTerminal pty;
  ASSERT_EQ(pty.open(), "");
  qov_pos_usb::open_serial_port(pty.path());
  ASSERT_TRUE(qov_pos_usb::g_serial_port && qov_pos_usb::g_serial_port->isOpen());
  // The earlier port still held its lock; had it stayed open, this open would fail.
  EXPECT_NO_THROW(qov_pos_usb::open_serial_port(pty.path()));
  ASSERT_TRUE(qov_pos_usb::g_serial_port && qov_pos_usb::g_serial_port->isOpen());
  qov_pos_usb::close_serial_port();
  EXPECT_EQ(qov_pos_usb::g_serial_port, nullptr);
}

TEST(UsbPort, FailedOpenLeavesTheNewObjectRegistered) {
  // The object is registered even though opening throws, so a non-null g_serial_port does not mean
  // an open port; callers have to ask isOpen() too.
  EXPECT_THROW(qov_pos_usb::open_serial_port("/nonexistent/ttyUSB0"), serial::IOException);
  ASSERT_NE(qov_pos_usb::g_serial_port, nullptr);
  EXPECT_FALSE(qov_pos_usb::g_serial_port->isOpen());
  qov_pos_usb::close_serial_port();
  EXPECT_EQ(qov_pos_usb::g_serial_port, nullptr);
}

TEST(UsbPort, CloseWithNothingRegisteredPrintsNothing) {
  testing::internal::CaptureStdout();
  qov_pos_usb::close_serial_port();
  // The second call shows that closing can be repeated without output or error.
  qov_pos_usb::close_serial_port();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(qov_pos_usb::g_serial_port, nullptr);
}

TEST(UsbPort, FailedCloseIsPrintedAndStillUnregisters) {
  qov_sim::SerialTerminal pty;
  ASSERT_EQ(pty.open(), "");
  // The port must be opened before the hang-up, since it is the close of an open port that is
  // meant to fail here.
  qov_pos_usb::open_serial_port(pty.path());
  pty.hang_up();  // the flush of a hung-up line fails
  testing::internal::CaptureStdout();
  qov_pos_usb::close_serial_port();
  const std::string printed = testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix; the exact cause after it is left open.
  EXPECT_EQ(printed.rfind("close_serial_port error: ", 0), 0u) << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  // The failure is printed rather than thrown, and the global is cleared regardless, so a later
  // open does not meet the dead port.
  EXPECT_EQ(qov_pos_usb::g_serial_port, nullptr);
}

}  // namespace
