/*
 * Replaces real program runs behind the SystemPrograms interface: a test scripts answers first,
 * the code under test asks for output, and the test then inspects a copy of the recorded calls.
 */
#pragma once
// Scripted answers for tests: a program line without an answer fails.
#include <map>
#include <mutex>
#include <utility>

#include "platform/system_programs/system_programs.hpp"

namespace virelant::platform::system_programs {

class FakeSystemPrograms final : public SystemPrograms {
 public:
  using Call = std::pair<std::string, std::vector<std::string>>;

  void set(std::string program, std::vector<std::string> arguments, std::optional<std::string> answer);
  std::optional<std::string> output(const std::string& program,
                                    const std::vector<std::string>& arguments) const override;
  std::vector<Call> calls() const;

 private:
  // Mutable because output is const yet must lock.
  mutable std::mutex mutex_;
  std::map<Call, std::optional<std::string>> answers_;
  // Grows on each output call, answered or not.
  mutable std::vector<Call> calls_;
};

}  // namespace virelant::platform::system_programs
