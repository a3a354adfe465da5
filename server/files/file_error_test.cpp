/*
 * Pins down what clients see of each file error: status, code, text and the exact JSON body. The
 * first test runs a table with a row for every kind and compares the error's own methods as well
 * as the response built from them. The second test feeds errno values into both mapping functions
 * and shows where their results part.
 */
#include "server/files/file_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace virelant::files {
namespace {

using Kind = FileDomainError::Kind;

TEST(FileDomainError, EveryKindHasItsStatusCodeAndText) {
  struct Case {
    FileDomainError error;
    std::uint16_t status;
    std::string_view code;
    std::string_view text;
  };
  // Kinds without data convert implicitly, while InvalidPath and Io go through their factories to
  // carry a reason or a system error. The four Io rows cover an errno, a message of the file
  // layer, and the standard texts used when that message is empty.
  const Case cases[] = {
      {Kind::UnknownRoot, 403, "FORBIDDEN", "unknown or unavailable root"},
      {FileDomainError::invalid_path(PathValidationError::EmptyComponent), 400, "INVALID_FILENAME",
       "invalid path: empty path component"},
      {Kind::PathEscapesRoot, 403, "FORBIDDEN", "path escapes the allowed root"},
      {Kind::NotFound, 404, "NOT_FOUND", "path not found"},
      {Kind::PermissionDenied, 403, "FORBIDDEN", "permission denied"},
      {Kind::SymlinkEscapes, 403, "FORBIDDEN", "symlink escapes the allowed root"},
      {Kind::NotVisible, 403, "FORBIDDEN", "not accessible under the current visibility policy"},
      {Kind::NotADirectory, 404, "NOT_FOUND", "not a directory"},
      {Kind::AlreadyExists, 409, "ALREADY_EXISTS", "destination already exists"},
      {Kind::DirectoryNotEmpty, 409, "DIRECTORY_NOT_EMPTY", "directory is not empty"},
      {Kind::RootImmutable, 403, "FORBIDDEN", "the top-level root cannot be renamed or deleted"},
      {Kind::IntoSelf, 400, "CANNOT_MOVE_INTO_SELF", "a folder cannot be placed inside itself"},
      {FileDomainError::io(FsError::os(ENOSPC)), 500, "IO_ERROR",
       "filesystem error: No space left on device (os error 28)"},
      {FileDomainError::io(FsError::invalid_input("directory ancestry too deep")), 500, "IO_ERROR",
       "filesystem error: directory ancestry too deep"},
      {FileDomainError::io(FsError::invalid_input()), 500, "IO_ERROR",
       "filesystem error: invalid input parameter"},
      {FileDomainError::io(FsError::invalid_data()), 500, "IO_ERROR", "filesystem error: invalid data"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the same expectations.
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(c.error.status(), c.status);
    EXPECT_EQ(c.error.api_code(), c.code);
    EXPECT_EQ(c.error.display(), c.text);
    const auto response = file_domain_error_response(c.error);
    EXPECT_EQ(response.status, c.status);
    // Compares bytes, so the member order and the compact form count too. Plain concatenation
    // works because none of the texts holds a character that JSON must escape.
    EXPECT_EQ(response.body_text(),
              "{\"code\":\"" + std::string(c.code) + "\",\"error\":\"" + std::string(c.text) + "\"}");
  }
}

TEST(FileDomainError, SystemErrorsMapWithAndWithoutDescriptorContext) {
  // These three errno values mean the same with or without descriptor context, so domain_io can
  // leave them to from_fs_error.
  EXPECT_EQ(from_fs_error(FsError::os(ENOENT)).kind(), Kind::NotFound);
  EXPECT_EQ(from_fs_error(FsError::os(EACCES)).kind(), Kind::PermissionDenied);
  EXPECT_EQ(from_fs_error(FsError::os(EPERM)).kind(), Kind::PermissionDenied);
  // Without descriptor context a link loop is only an I/O error.
  EXPECT_EQ(from_fs_error(FsError::os(ELOOP)).kind(), Kind::Io);
  EXPECT_EQ(domain_io(FsError::os(ELOOP)).kind(), Kind::SymlinkEscapes);
  EXPECT_EQ(domain_io(FsError::os(EEXIST)).kind(), Kind::AlreadyExists);
  EXPECT_EQ(domain_io(FsError::os(ENOTDIR)).kind(), Kind::NotADirectory);
  // domain_io has no case of its own for ENOENT; this covers its fall through to from_fs_error.
  EXPECT_EQ(domain_io(FsError::os(ENOENT)).kind(), Kind::NotFound);
  // EXDEV is in neither mapping, so it stays an I/O error and the system's text and number reach
  // the answer.
  EXPECT_EQ(domain_io(FsError::os(EXDEV)).display(),
            "filesystem error: Invalid cross-device link (os error 18)");
}

}  // namespace
}  // namespace virelant::files
