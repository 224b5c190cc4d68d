// A concrete connector that only records what verification hands it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/qov_pos_base.h"

namespace qov_test {

class FakeConnector : public qov::BasePosConnector {
 public:
  explicit FakeConnector(std::string key) : BasePosConnector(std::move(key)) {}
  void send_transaction(std::string, int) override {}
  void cancel_waiting_pos_terminal() override {}
  void release() override {}
  void handle_verified_response(const std::string& reply) override { verified.push_back(reply); }
  void set_auto_read_response_after_sending(bool) override {}
  void read_response_with_thread() override {}
  bool checksum_on() const { return is_checksum_enabled(); }

  std::vector<std::string> verified;
};

}  // namespace qov_test
