// An environment variable set (or removed) for one test, restored after it.
#pragma once

#include <optional>
#include <string>

namespace virelant::testkit {

class ScopedEnv {
 public:
  // `value` none: the variable is removed.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace virelant::testkit
