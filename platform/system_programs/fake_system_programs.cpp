/*
 * Answers calls from a map keyed by program and exact argument list, and records each request in
 * order. One mutex guards both the map and the record.
 */
#include "platform/system_programs/fake_system_programs.hpp"

namespace virelant::platform::system_programs {

void FakeSystemPrograms::set(std::string program, std::vector<std::string> arguments,
                             std::optional<std::string> answer) {
  std::lock_guard lock(mutex_);
  // Scripting the same call again replaces its earlier answer.
  answers_[Call{std::move(program), std::move(arguments)}] = std::move(answer);
}

std::optional<std::string> FakeSystemPrograms::output(const std::string& program,
                                                      const std::vector<std::string>& arguments) const {
  std::lock_guard lock(mutex_);
  Call call{program, arguments};
  calls_.push_back(call);
  const auto it = answers_.find(call);
  // An unscripted call and one scripted as nullopt look the same to the caller.
  return it == answers_.end() ? std::nullopt : it->second;
}

std::vector<FakeSystemPrograms::Call> FakeSystemPrograms::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace virelant::platform::system_programs
