// An application bundle signed with a key of the test's own, laid out as the
// build lays out Virelant.app, for tests of the manifest checks.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/code_signature/code_signature.hpp"

namespace virelant::testkit {

class SignedBundle {
 public:
  // `parent`/Test.app with a fresh key; nothing staged or signed yet.
  explicit SignedBundle(const std::filesystem::path& parent, const std::string& name = "Test.app");

  const std::filesystem::path& path() const { return app_; }
  const platform::code_signature::PublicKey& public_key() const { return public_key_; }
  std::filesystem::path program(const std::string& name) const;

  // Copies `source` to Contents/MacOS/`name` (mode 0755) and lists it with
  // `identifier` at the next sign().
  void stage(const std::filesystem::path& source, const std::string& name, const std::string& identifier);
  // The same at `relative`, a path relative to the bundle folder.
  void stage_at(const std::filesystem::path& source, const std::string& relative,
                const std::string& identifier);
  // Writes the manifest of every staged program as it is now, and signs it.
  void sign() const;

 private:
  std::filesystem::path app_;
  platform::code_signature::PublicKey public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
  std::vector<std::pair<std::string, std::string>> staged_;  // relative path, identifier
};

}  // namespace virelant::testkit
