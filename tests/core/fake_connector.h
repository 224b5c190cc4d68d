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
  void handle_verified_response(const std::string& reply) override {
    verified.push_back(reply);
    verified_at.push_back(&reply);
    verified_bytes_at.push_back(reply.data());
  }
  void set_auto_read_response_after_sending(bool) override {}
  void read_response_with_thread() override {}
  bool checksum_on() const { return is_checksum_enabled(); }

  std::vector<std::string> verified;
  std::vector<const std::string*> verified_at;  // the text handed on, while it was
  std::vector<const char*> verified_bytes_at;   // and its bytes
};

}  // namespace qov_test
