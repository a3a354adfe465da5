// virelant-background-broker: the login item of Background Startup. Prints
// nothing; exits 1 on a fatal code.
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "apps/background-broker/broker.hpp"

int main() {
  try {
    boost::asio::io_context runtime(1);
    const auto services = virelant::background_broker::Services::system();
    // run() comes back only with a fatal code.
    boost::asio::co_spawn(runtime, virelant::background_broker::run(services),
                          [](const std::exception_ptr&, const std::string&) {});
    runtime.run();
  } catch (...) {
  }
  return 1;
}
