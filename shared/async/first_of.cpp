/*
 * Tells whether the calling thread runs inside the strand held by a type-erased executor.
 */
#include "shared/async/first_of.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace virelant::async {

namespace asio = boost::asio;

bool running_in_strand(const asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
    return strand->running_in_this_thread();
  // target() matches the exact stored type only, so this strand type needs its own test.
  if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>())
    return strand->running_in_this_thread();
  return false;
}

}  // namespace virelant::async
