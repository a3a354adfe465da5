// virelant-background-broker: the login item of Background Startup. Prints
// nothing; exits 1 on a fatal code.
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "apps/background-broker/broker.hpp"

int main() {
  try {
    // Before the run time, so that it outlives every frame that refers to it.
    const auto services = virelant::background_broker::Services::system();
    boost::asio::io_context runtime(1);
    // run() comes back only with a fatal code, and the broker ends then:
    // the reader of an agent's output that has not ended yet goes with the
    // run time.
    boost::asio::co_spawn(runtime, virelant::background_broker::run(services),
                          [&runtime](const std::exception_ptr&, const std::string&) { runtime.stop(); });
    runtime.run();
  } catch (...) {
  }
  return 1;
}
