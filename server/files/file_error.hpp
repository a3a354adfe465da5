#pragma once
// The one error of the Files API. Its kind fixes the HTTP status, the
// upper-snake-case `code` and the `error` text of the answer; only an invalid
// path (its reason) and an I/O failure (the system error) carry data.
// Errors are values; nothing here logs.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "server/http/response.hpp"
#include "shared/log/coalesce.hpp"

namespace virelant::files {

// A failure of the descriptor-relative file layer: the system's errno, or a
// file-layer refusal of the invalid-input or invalid-data category with an
// optional fixed message.
struct FsError {
  enum class Category : std::uint8_t { Os, InvalidInput, InvalidData };
  Category category = Category::Os;
  int os_code = 0;      // errno, for Os
  std::string message;  // file-layer text; may be empty

  static FsError os(int code) { return {Category::Os, code, {}}; }
  static FsError invalid_input(std::string text = {}) { return {Category::InvalidInput, 0, std::move(text)}; }
  static FsError invalid_data(std::string text = {}) { return {Category::InvalidData, 0, std::move(text)}; }

  bool is_os(int code) const { return category == Category::Os && os_code == code; }
  // "No such file or directory (os error 2)", the file layer's message, or
  // the category's standard text.
  std::string describe() const;
};

enum class PathValidationError : std::uint8_t {
  EmptyComponent,
  AbsolutePath,
  DotComponent,
  SeparatorInComponent,
  UnsafeCharacter,
};

std::string_view message(PathValidationError error);

class FileDomainError {
 public:
  enum class Kind : std::uint8_t {
    UnknownRoot,
    InvalidPath,
    PathEscapesRoot,
    NotFound,
    PermissionDenied,
    SymlinkEscapes,
    NotVisible,
    NotADirectory,
    AlreadyExists,
    DirectoryNotEmpty,
    RootImmutable,
    IntoSelf,
    Io,
  };

  FileDomainError(Kind kind) : kind_(kind) {}  // NOLINT: kinds without data convert implicitly
  static FileDomainError invalid_path(std::string reason) {
    FileDomainError e(Kind::InvalidPath);
    e.reason_ = std::move(reason);
    return e;
  }
  static FileDomainError invalid_path(PathValidationError error) {
    return invalid_path(std::string(message(error)));
  }
  static FileDomainError io(FsError error) {
    FileDomainError e(Kind::Io);
    e.io_ = std::move(error);
    return e;
  }

  Kind kind() const { return kind_; }
  // The reason of InvalidPath; empty otherwise.
  const std::string& reason() const { return reason_; }
  const FsError& io_error() const { return io_; }

  std::string_view api_code() const;
  // The same as fixed words, for the key of a log line.
  logging::Words api_code_words() const;
  std::uint16_t status() const;
  // The `error` text of the answer.
  std::string display() const;

  friend bool operator==(const FileDomainError& a, const FileDomainError& b) {
    return a.kind_ == b.kind_ && a.display() == b.display();
  }

 private:
  Kind kind_;
  std::string reason_;
  FsError io_;
};

// Without descriptor context: ENOENT NotFound, EACCES/EPERM PermissionDenied,
// anything else Io.
FileDomainError from_fs_error(const FsError& error);
// Every error of a descriptor-relative operation: ELOOP SymlinkEscapes,
// EEXIST AlreadyExists, ENOTDIR NotADirectory, else as from_fs_error.
FileDomainError domain_io(const FsError& error);

// A JSON answer with `status`. Names from the disk or from a Viewer need not
// be UTF-8: bytes that are not are written as U+FFFD, so such a name never
// fails the answer.
http::Response json_response(std::uint16_t status, const nlohmann::ordered_json& body);
http::Response json_response(std::uint16_t status, const nlohmann::json& body);

// {"code":…,"error":…} with `status`.
http::Response file_error_response(std::uint16_t status, std::string_view code, std::string_view message);
http::Response file_domain_error_response(const FileDomainError& error);

}  // namespace virelant::files
