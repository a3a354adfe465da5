/*
 * Reduces a program run to one optional string. A failed start, a timeout, a bad status, invalid
 * UTF-8 and blank output all become nullopt, so the caller cannot tell them apart.
 */
#include "platform/system_programs/system_programs.hpp"

#include "platform/system_programs/program_runner.hpp"
#include "shared/base/env.hpp"

namespace virelant::platform::system_programs {

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  // For "  14.5\n\n" first is 2 and last is 5, giving a length of 4.
  return text.substr(first, last - first + 1);
}

std::optional<std::string> HostSystemPrograms::output(const std::string& program,
                                                      const std::vector<std::string>& arguments) const {
  const auto result = run_program(program, arguments, {.time_limit = time_limit_});
  if (!result || !result->exited_ok()) return std::nullopt;
  if (!base::is_valid_utf8(result->stdout_bytes)) return std::nullopt;
  const std::string_view trimmed = trim_ascii_space(result->stdout_bytes);
  if (trimmed.empty()) return std::nullopt;
  // Copied because the view points into result, which ends here.
  return std::string(trimmed);
}

}  // namespace virelant::platform::system_programs
