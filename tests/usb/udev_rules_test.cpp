// The udev rules shipped for the USB terminals: well-formed, and naming exactly the devices the
// library looks for, each given to dialout with mode 0660 and hidden from modem managers.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "usb/supported_devices.h"

namespace {

// One key of a rule: KEY or KEY{ATTRIBUTE}, its operator and its value.
struct Term {
  std::string key;
  std::string op;
  std::string value;
};

// The keys these rules may use, and whether each matches (==, !=) or assigns (=).
const std::map<std::string, bool> KEYS_THAT_MATCH = {
    {"ACTION", true},
    {"SUBSYSTEM", true},
    {"ATTRS{idVendor}", true},
    {"ATTRS{idProduct}", true},
    {"GROUP", false},
    {"MODE", false},
    {"ENV{ID_MM_DEVICE_IGNORE}", false},
    {"GOTO", false},
    {"LABEL", false},
};

// The rules as lists of terms; fails the test on any line that is not a comment, blank or a
// rule of known keys and operators separated by ", ".
std::vector<std::vector<Term>> parse_rules(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  const std::regex term(R"(([A-Z_]+(\{[A-Za-z_]+\})?)(==|!=|=)\"([^\"]*)\")");
  std::vector<std::vector<Term>> rules;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<Term> rule;
    size_t at = 0;
    while (true) {
      std::smatch m;
      const std::string rest = line.substr(at);
      if (!std::regex_search(rest, m, term, std::regex_constants::match_continuous)) break;
      rule.push_back({m[1], m[3], m[4]});
      at += m.length(0);
      if (line.compare(at, 2, ", ") != 0) break;
      at += 2;
    }
    EXPECT_EQ(at, line.size()) << path << ":" << number << ": cannot parse from column " << at;
    for (const Term& t : rule) {
      const auto known = KEYS_THAT_MATCH.find(t.key);
      if (known == KEYS_THAT_MATCH.end()) {
        ADD_FAILURE() << path << ":" << number << ": unexpected key " << t.key;
        continue;
      }
      EXPECT_EQ(known->second, t.op == "==" || t.op == "!=")
          << path << ":" << number << ": " << t.key << t.op;
    }
    rules.push_back(rule);
  }
  return rules;
}

TEST(UdevRules, ParseAndNameExactlyTheSupportedDevices) {
  const auto rules = parse_rules(QOV_UDEV_RULES);
  std::set<std::string> gotos, labels, identities;
  for (const auto& rule : rules) {
    std::map<std::string, std::string> terms;
    for (const Term& t : rule) terms[t.key] = t.value;
    if (terms.count("GOTO")) gotos.insert(terms["GOTO"]);
    if (terms.count("LABEL")) labels.insert(terms["LABEL"]);
    if (!terms.count("ATTRS{idVendor}")) {
      EXPECT_FALSE(terms.count("GROUP") || terms.count("MODE")) << "a rule for every device";
      continue;
    }
    const std::string identity = terms["ATTRS{idVendor}"] + ":" + terms["ATTRS{idProduct}"];
    SCOPED_TRACE(identity);
    EXPECT_TRUE(identities.insert(identity).second) << "listed twice";
    EXPECT_EQ(terms["GROUP"], "dialout");
    EXPECT_EQ(terms["MODE"], "0660");
    EXPECT_EQ(terms["ENV{ID_MM_DEVICE_IGNORE}"], "1");
    // As discovery reports such a device.
    EXPECT_TRUE(qov_pos_usb::is_supported_device(
        {"/dev/ttyUSB0", "", "USB VID:PID=" + identity + " SNR=1"}));
  }
  EXPECT_EQ(gotos, labels) << "every GOTO has its LABEL";

  std::set<std::string> supported;
  for (const std::string* form :
       {&qov_pos_usb::USB_PL2303_HARDWARE_ID_UNIX, &qov_pos_usb::USB_PL23A3_HARDWARE_ID_UNIX,
        &qov_pos_usb::USB_05C6_9025_UNIX, &qov_pos_usb::USB_05C6_90DC_UNIX,
        &qov_pos_usb::USB_05C6_90DB_UNIX}) {
    supported.insert(form->substr(form->find('=') + 1));
  }
  EXPECT_EQ(identities, supported);
}

}  // namespace
