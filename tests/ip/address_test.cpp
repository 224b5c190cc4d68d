/*
 * Pins the text of the two address patterns and the answers of the three address predicates. Each
 * table row pairs a text with the answers expected for IPv4 and IPv6, and one parameterised test
 * puts the row through all three predicates, deriving the combined answer from the other two. A
 * new form to accept or refuse needs only a new row.
 */
#include <gtest/gtest.h>

#include <string>

#include "ip/qov_pos_ip.h"

namespace {

using qov_pos_ip::is_ip_v4;
using qov_pos_ip::is_ip_v6;
using qov_pos_ip::is_ip_valid;

TEST(IpAddressPatterns, AreStoredExactly) {
  EXPECT_EQ(qov_pos_ip::IP_V4_PATTERN,
            "^(([01]?\\d\\d?|2[0-4]\\d|25[0-5])\\.){3}([01]?\\d\\d?|2[0-4]\\d|25[0-5])$");
  EXPECT_EQ(qov_pos_ip::IP_V4_PATTERN.size(), 67u);
  // Unlike the IPv4 pattern, this one has no ^ or $, so a plain search would find eight groups
  // inside 1:2:3:4:5:6:7:8:9; the table below expects that text to be refused.
  EXPECT_EQ(qov_pos_ip::IP_V6_PATTERN, "([0-9a-f]{1,4}:){7}([0-9a-f]){1,4}");
  EXPECT_EQ(qov_pos_ip::IP_V6_PATTERN.size(), 34u);
}

struct AddressCase {
  const char* text;
  bool v4;
  bool v6;
};

class IpAddressValidation : public ::testing::TestWithParam<AddressCase> {};

TEST_P(IpAddressValidation, ClassifiesTheWholeText) {
  const AddressCase& c = GetParam();
  EXPECT_EQ(is_ip_v4(c.text), c.v4);
  EXPECT_EQ(is_ip_v6(c.text), c.v6);
  EXPECT_EQ(is_ip_valid(c.text), c.v4 || c.v6);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IpAddressValidation,
    ::testing::Values(
        AddressCase{"192.168.1.10", true, false}, AddressCase{"0.0.0.0", true, false},
        AddressCase{"255.255.255.255", true, false},
        AddressCase{"010.001.02.3", true, false},  // leading zeros pass
        AddressCase{"7.07.007.199", true, false}, AddressCase{"249.250.255.200", true, false},
        AddressCase{"256.1.1.1", false, false}, AddressCase{"1.2.3", false, false},
        AddressCase{"1.2.3.4.5", false, false}, AddressCase{"0001.1.1.1", false, false},
        AddressCase{" 192.168.1.10", false, false}, AddressCase{"192.168.1.10 ", false, false},
        AddressCase{"192.168.1.10\n", false, false}, AddressCase{"", false, false},
        AddressCase{"localhost", false, false}, AddressCase{"fe80:0:0:0:0:0:0:1", false, true},
        AddressCase{"2001:db8:0:0:0:0:2:1", false, true},
        AddressCase{"1:2:3:4:5:6:7:8", false, true}, AddressCase{"0:0:0:0:0:0:0:1", false, true},
        AddressCase{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false, true},
        AddressCase{"FE80:0:0:0:0:0:0:1", false, false}, AddressCase{"fe80::1", false, false},
        AddressCase{"::1", false, false}, AddressCase{"1:2:3:4:5:6:7:8:9", false, false},
        AddressCase{"abcde:0:0:0:0:0:0:1", false, false},
        AddressCase{"0:0:0:0:0:ffff:1.2.3.4", false, false},
        AddressCase{"fe80:0:0:0:0:0:0:1%lo", false, false},
        AddressCase{"[0:0:0:0:0:0:0:1]", false, false}));

}  // namespace
