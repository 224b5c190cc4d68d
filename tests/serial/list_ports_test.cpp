// Port discovery over a fake /dev and sysfs tree laid out as the kernel lays out real ones.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "serial/device_tree.h"
#include "serial/named_case.h"
#include "serial/serial.h"
#include "util/posix.h"

namespace {

using qov_test::FakeSystem;
using qov_test::UsbIdentity;

// In order: vendor id, product id, serial number, manufacturer and product, as the expected texts
// of the usb_serial row show.
const UsbIdentity PL2303{"067b", "2303", "ABC123", "Prolific Technology Inc.",
                         "USB-Serial Controller"};

std::vector<std::string> paths(const std::vector<serial::PortInfo>& ports) {
  std::vector<std::string> result;
  for (const auto& port : ports) result.push_back(port.port);
  return result;
}

// The expected list groups the names by kind (ttyACM, ttyS, ttyUSB, tty., cu., rfcomm) and sorts
// as text within a kind, so ttyS10 comes before ttyS2. The files console, ttyX0 and null fit no
// kind and must stay out.
TEST(ListPorts, PatternsInOrderEachSortedByPath) {
  FakeSystem system;
  for (const char* name : {"rfcomm0", "cu.usbserial", "tty.usbserial", "ttyUSB1", "ttyUSB0",
                           "ttyS2", "ttyS10", "ttyACM0", "console", "ttyX0", "null"}) {
    system.add_device_file(name);
  }
  EXPECT_EQ(paths(serial::list_ports()),
            (std::vector<std::string>{system.dev("ttyACM0"), system.dev("ttyS10"),
                                      system.dev("ttyS2"), system.dev("ttyUSB0"),
                                      system.dev("ttyUSB1"), system.dev("tty.usbserial"),
                                      system.dev("cu.usbserial"), system.dev("rfcomm0")}));
}

TEST(ListPorts, NoDeviceDirectoryMeansNoPorts) {
  serial::detail::set_system_root("/nonexistent-root");
  EXPECT_TRUE(serial::list_ports().empty());
  // The root outlives the test, and no FakeSystem is here to reset it when the test ends, so it is
  // put back by hand for the tests that follow.
  serial::detail::set_system_root(std::string());
}

TEST(ListPorts, AFailingReadOfTheDeviceDirectoryIsAFailureNotAnEmptyList) {
  FakeSystem system;
  system.add_device_file("ttyUSB0");
  // The path of an empty name ends in a separator, which the directory in the expected message
  // does not have.
  std::string dev = system.dev("");
  dev.pop_back();
  qov_sys::fault::arm({1, false, EOVERFLOW, false, "readdir"});  // the listing of /dev
  try {
    serial::list_ports();
    // A non-fatal failure, so the test goes on to disarm the fault; FAIL() would return here and
    // leave it armed for later tests.
    ADD_FAILURE() << "listed ports from a directory it could not read";
  } catch (const serial::IOException& e) {
    EXPECT_EQ(e.error_number(), EOVERFLOW);
    EXPECT_EQ(std::string(e.what()),
              "reading the directory " + dev + ": Value too large for defined data type");
  }
  qov_sys::fault::disarm();
  // The same tree lists its one port once the fault is gone, so the failed listing left nothing
  // behind that spoils the next.
  EXPECT_EQ(serial::list_ports().size(), 1u);
}

// One row: build lays out the sysfs side, device names the file put in /dev, and the two texts are
// what discovery must give. The inner braces that open each row fill the NamedCase base.
struct Identity : qov_test::NamedCase {
  std::string device;
  std::function<void(FakeSystem&)> build;
  std::string hardware_id;
  std::string description;
};

class ListPortsIdentity : public ::testing::TestWithParam<Identity> {};

TEST_P(ListPortsIdentity, TextsFromSysfs) {
  FakeSystem system;
  GetParam().build(system);
  system.add_device_file(GetParam().device);
  const auto ports = serial::list_ports();
  // Fatal, because the lines below index ports[0], which an empty list does not have.
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].port, system.dev(GetParam().device));
  EXPECT_EQ(ports[0].hardware_id, GetParam().hardware_id);
  EXPECT_EQ(ports[0].description, GetParam().description);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListPortsIdentity,
    ::testing::Values(
        Identity{{"usb_serial"},
                 "ttyUSB0",
                 [](FakeSystem& s) { s.add_usb_serial("ttyUSB0", "1-1", PL2303); },
                 "USB VID:PID=067b:2303 SNR=ABC123",
                 "Prolific Technology Inc. USB-Serial Controller ABC123"},
        Identity{{"usb_serial_without_serial_number"},
                 "ttyUSB0",
                 [](FakeSystem& s) {
                   // Without a serial number the SNR part goes, but the space after the product id
                   // stays in the hardware id; the description gets no trailing space.
                   s.add_usb_serial("ttyUSB0", "1-1",
                                    {"067b", "23a3", "", "Prolific", "USB-Serial Controller"});
                 },
                 "USB VID:PID=067b:23a3 ",
                 "Prolific USB-Serial Controller"},
        Identity{{"cdc_acm"},
                 "ttyACM0",
                 [](FakeSystem& s) {
                   s.add_cdc_acm("ttyACM0", "1-2", {"05c6", "9025", "XYZ", "Maker", "Terminal"});
                 },
                 "USB VID:PID=05c6:9025 SNR=XYZ",
                 "Maker Terminal XYZ"},
        Identity{{"cdc_acm_without_names"},
                 "ttyACM1",
                 [](FakeSystem& s) {
                   // With no manufacturer, product or serial number to join, the description falls
                   // back to the device's name, ttyACM1.
                   s.add_cdc_acm("ttyACM1", "3-4", {"05c6", "90db", "", "", ""});
                 },
                 "USB VID:PID=05c6:90db ",
                 "ttyACM1"},
        Identity{{"vendor_as_the_kernel_gives_it"},
                 "ttyUSB0",
                 [](FakeSystem& s) {
                   // The capital B must come through unchanged: the ids are reported as sysfs
                   // spells them, not folded to lower case.
                   s.add_usb_serial("ttyUSB0", "1-1", {"067B", "2303", "", "", ""});
                 },
                 "USB VID:PID=067B:2303 ",
                 "ttyUSB0"},
        Identity{{"serial_with_pnp_id"},
                 "ttyS0",
                 [](FakeSystem& s) { s.add_plain_serial("ttyS0", "00:04", "PNP0501"); },
                 "PNP0501",
                 "n/a"},
        Identity{{"serial_without_id"},
                 "ttyS1",
                 [](FakeSystem& s) { s.add_plain_serial("ttyS1", "serial8250", ""); },
                 "n/a",
                 "n/a"},
        Identity{{"usb_name_without_sysfs_entry"}, "ttyUSB3", [](FakeSystem&) {}, "n/a", "n/a"}),
    qov_test::CaseName());

}  // namespace
