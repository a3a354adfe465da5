#include "apps/desktop/shell/command_dispatcher.hpp"

#include <limits>

#include <boost/asio/co_spawn.hpp>

#include "shared/async/blocking_pool.hpp"

namespace virelant::desktop_shell {
namespace {

bool fits(const nlohmann::json& v, ArgType type) {
  switch (type) {
    case ArgType::Boolean:
      return v.is_boolean();
    case ArgType::Text:
      return v.is_string();
    case ArgType::TextOrNull:
      return v.is_string() || v.is_null();
    case ArgType::Integer:
      return v.is_number_integer() &&
             (!v.is_number_unsigned() || v.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max());
    case ArgType::UnsignedInt32:
      if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
      return v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
             v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
    case ArgType::Object:
      return v.is_object();
  }
  return false;
}

std::string_view type_words(ArgType type) {
  switch (type) {
    case ArgType::Boolean:
      return "a boolean";
    case ArgType::Text:
      return "a string";
    case ArgType::TextOrNull:
      return "a string or null";
    case ArgType::Integer:
      return "an integer";
    case ArgType::UnsignedInt32:
      return "an integer from 0 to 4294967295";
    case ArgType::Object:
      return "an object";
  }
  return "a value";
}

}  // namespace

std::optional<std::string> check_arguments(const Command& command, const nlohmann::json& args) {
  if (!args.is_object()) return "Invalid arguments for command `" + command.name + "`: expected an object.";
  for (const Param& p : command.params) {
    const auto it = args.find(p.name);
    if (it == args.end()) {
      if (!p.required) continue;
      return "Missing argument `" + p.name + "` for command `" + command.name + "`.";
    }
    if (!fits(*it, p.type)) {
      return "Invalid argument `" + p.name + "` for command `" + command.name + "`: expected " +
             std::string(type_words(p.type)) + ".";
    }
  }
  return std::nullopt;
}

void CommandDispatcher::add(Command command) {
  const std::string name = command.name;
  commands_.insert_or_assign(name, std::move(command));
}

const Command* CommandDispatcher::find(std::string_view name) const {
  const auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandDispatcher::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

bool CommandDispatcher::dispatch(std::string_view name, const nlohmann::json& args, Resolver resolve) {
  const auto it = commands_.find(name);
  if (it == commands_.end()) return false;
  const Command& command = it->second;
  if (auto refused = check_arguments(command, args)) {
    resolve(std::unexpected(Value(*refused)));
    return true;
  }
  if (command.thread == Thread::Main) {
    resolve(command.main_body(args));
    return true;
  }
  auto body = command.task_body;
  auto done = [resolve](std::exception_ptr failure, CommandResult result) {
    if (failure) {
      resolve(std::unexpected(Value("Command failed: " + async::describe_exception(failure))));
      return;
    }
    resolve(std::move(result));
  };
  auto run = [body = std::move(body), args]() -> boost::asio::awaitable<CommandResult> {
    co_return co_await body(args);
  };
  boost::asio::co_spawn(runtime_, std::move(run), std::move(done));
  return true;
}

std::string unknown_command_error(std::string_view name) {
  return "Unknown command `" + std::string(name) + "`.";
}

}  // namespace virelant::desktop_shell
