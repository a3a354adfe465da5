/*
 * Turns low-level file errors into domain errors and those into JSON answers. A system errno
 * enters through from_fs_error or domain_io and becomes a kind; the kind then fixes the code, the
 * status and the text. file_domain_error_response puts the three together, and both json_response
 * overloads end in one serializer that tolerates names that are not UTF-8.
 */
#include "server/files/file_error.hpp"

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace virelant::files {

std::string FsError::describe() const {
  switch (category) {
    case Category::Os: {
      char buffer[256];
      // GNU strerror_r: the text may or may not be in the buffer.
      const char* text = strerror_r(os_code, buffer, sizeof buffer);
      return std::string(text) + " (os error " + std::to_string(os_code) + ")";
    }
    case Category::InvalidInput:
      return message.empty() ? "invalid input parameter" : message;
    case Category::InvalidData:
      return message.empty() ? "invalid data" : message;
  }
  // Reached only if category holds a value outside its enumeration.
  return message;
}

std::string_view message(PathValidationError error) {
  switch (error) {
    case PathValidationError::EmptyComponent:
      return "empty path component";
    case PathValidationError::AbsolutePath:
      return "absolute path not allowed";
    case PathValidationError::DotComponent:
      return "`.` and `..` components are not allowed";
    case PathValidationError::SeparatorInComponent:
      return "path separators are not allowed inside components";
    case PathValidationError::UnsafeCharacter:
      return "unsafe character in path component";
  }
  return "invalid path";
}

// Goes through api_code_words so that the code in an answer and the one in a log key cannot drift
// apart.
std::string_view FileDomainError::api_code() const { return api_code_words().view(); }

// NotADirectory shares NOT_FOUND with a missing path, and six different refusals share FORBIDDEN,
// so a client can tell these apart only by the error text.
logging::Words FileDomainError::api_code_words() const {
  switch (kind_) {
    case Kind::InvalidPath:
      return "INVALID_FILENAME";
    case Kind::NotFound:
    case Kind::NotADirectory:
      return "NOT_FOUND";
    case Kind::AlreadyExists:
      return "ALREADY_EXISTS";
    case Kind::DirectoryNotEmpty:
      return "DIRECTORY_NOT_EMPTY";
    case Kind::IntoSelf:
      return "CANNOT_MOVE_INTO_SELF";
    case Kind::Io:
      return "IO_ERROR";
    case Kind::UnknownRoot:
    case Kind::PathEscapesRoot:
    case Kind::PermissionDenied:
    case Kind::SymlinkEscapes:
    case Kind::NotVisible:
    case Kind::RootImmutable:
      return "FORBIDDEN";
  }
  return "IO_ERROR";
}

std::uint16_t FileDomainError::status() const {
  switch (kind_) {
    case Kind::InvalidPath:
    case Kind::IntoSelf:
      return 400;
    case Kind::AlreadyExists:
    case Kind::DirectoryNotEmpty:
      return 409;
    case Kind::Io:
      return 500;
    default:
      // Follows the code instead of listing kinds again: NotFound and NotADirectory give 404, the
      // other remaining kinds 403. A new kind without its own case ends up here too.
      return api_code() == "NOT_FOUND" ? 404 : 403;
  }
}

// operator== compares this text along with the kind, so two Io errors with equal descriptions are
// equal errors.
std::string FileDomainError::display() const {
  switch (kind_) {
    case Kind::UnknownRoot:
      return "unknown or unavailable root";
    case Kind::InvalidPath:
      return "invalid path: " + reason_;
    case Kind::PathEscapesRoot:
      return "path escapes the allowed root";
    case Kind::NotFound:
      return "path not found";
    case Kind::PermissionDenied:
      return "permission denied";
    case Kind::SymlinkEscapes:
      return "symlink escapes the allowed root";
    case Kind::NotVisible:
      return "not accessible under the current visibility policy";
    case Kind::NotADirectory:
      return "not a directory";
    case Kind::AlreadyExists:
      return "destination already exists";
    case Kind::DirectoryNotEmpty:
      return "directory is not empty";
    case Kind::RootImmutable:
      return "the top-level root cannot be renamed or deleted";
    case Kind::IntoSelf:
      return "a folder cannot be placed inside itself";
    case Kind::Io:
      return "filesystem error: " + io_.describe();
  }
  return {};
}

// Only three errno values are recognised; ELOOP, EEXIST and ENOTDIR stay Io here and become a 500.
FileDomainError from_fs_error(const FsError& error) {
  if (error.category == FsError::Category::Os) {
    if (error.os_code == ENOENT) return FileDomainError::Kind::NotFound;
    if (error.os_code == EACCES || error.os_code == EPERM) return FileDomainError::Kind::PermissionDenied;
  }
  return FileDomainError::io(error);
}

FileDomainError domain_io(const FsError& error) {
  if (error.category == FsError::Category::Os) {
    if (error.os_code == ELOOP) return FileDomainError::Kind::SymlinkEscapes;
    if (error.os_code == EEXIST) return FileDomainError::Kind::AlreadyExists;
    if (error.os_code == ENOTDIR) return FileDomainError::Kind::NotADirectory;
  }
  // ENOENT, EACCES and EPERM get their kinds from this call, and refusals that are not from the
  // system become Io.
  return from_fs_error(error);
}

namespace {

// A template because json and ordered_json are different types with separate error_handler_t
// enumerations. An indent of -1 writes one compact line, and `replace` matters because the default
// handler throws on invalid UTF-8: a lone byte 0xFF is written as U+FFFD instead.
template <class Json>
http::Response lossy_json(std::uint16_t status, const Json& body) {
  return http::Response::json_text(status, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

http::Response json_response(std::uint16_t status, const nlohmann::ordered_json& body) {
  return lossy_json(status, body);
}

http::Response json_response(std::uint16_t status, const nlohmann::json& body) {
  return lossy_json(status, body);
}

http::Response file_error_response(std::uint16_t status, std::string_view code, std::string_view message) {
  // Each inner pair starts with a string, so the library builds an object from the list and not an
  // array; ordered_json keeps code before error.
  return json_response(status, nlohmann::ordered_json{{"code", code}, {"error", message}});
}

http::Response file_domain_error_response(const FileDomainError& error) {
  // display() returns a temporary string, which lives until this call has returned, so passing it
  // on as a view is valid.
  return file_error_response(error.status(), error.api_code(), error.display());
}

}  // namespace virelant::files
