// The single translation unit that compiles Asio and Beast for the project.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
