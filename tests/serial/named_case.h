// Rows of test tables that name their own cases.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace qov_test {

// A row of a test table; its name names the test case and shows in failure messages.
struct NamedCase {
  const char* name;
};

inline std::ostream& operator<<(std::ostream& out, const NamedCase& row) {
  return out << row.name;
}

// Names each instance of a parameterised test after its row.
struct CaseName {
  template <typename Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    return info.param.name;
  }
};

}  // namespace qov_test
