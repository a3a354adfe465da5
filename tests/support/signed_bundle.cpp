/*
 * Builds an application bundle on disk and signs its manifest with a key pair made in the
 * constructor. stage() and stage_at() copy programs in and remember them; sign() then hashes the
 * copies and writes the manifest and its signature. Programs staged after sign() are missing from
 * the manifest until it is called again.
 */
#include "tests/support/signed_bundle.hpp"

#include <sodium.h>

#include <stdexcept>

#include "shared/base/sha256.hpp"
#include "tests/support/files.hpp"

namespace virelant::testkit {

namespace fs = std::filesystem;
namespace cs = platform::code_signature;

SignedBundle::SignedBundle(const fs::path& parent, const std::string& name) : app_(parent / name) {
  // sodium_init() returns 1 when the library is already initialised, so only a negative result is
  // a failure and several bundles can be made in one process.
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
  fs::create_directories(app_ / cs::kProgramFolder);
  fs::create_directories((app_ / cs::kManifestPath).parent_path());
}

fs::path SignedBundle::program(const std::string& name) const { return app_ / cs::kProgramFolder / name; }

void SignedBundle::stage(const fs::path& source, const std::string& name, const std::string& identifier) {
  stage_at(source, std::string(cs::kProgramFolder) + "/" + name, identifier);
}

void SignedBundle::stage_at(const fs::path& source, const std::string& relative,
                            const std::string& identifier) {
  const fs::path target = app_ / relative;
  fs::create_directories(target.parent_path());
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms(0755));
  staged_.emplace_back(relative, identifier);
}

void SignedBundle::sign() const {
  cs::Manifest manifest{cs::team_id(public_key_), {}};
  for (const auto& [relative, identifier] : staged_) {
    // Read from the bundle at signing time, not from the source at staging: a copy edited before
    // sign() is listed with its new hash, one edited afterwards no longer matches.
    const auto bytes = read_file(app_ / relative);
    if (!bytes) throw std::runtime_error(bytes.error());
    manifest.programs.push_back({relative, identifier, true, base::sha256_hex(*bytes)});
  }
  // The same string is signed and written to disk, because the signature covers these exact bytes.
  const std::string text = cs::manifest_text(manifest);
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), secret_key_.data());
  if (!write_file(app_ / cs::kManifestPath, text) ||
      !write_file(app_ / cs::kSignaturePath,
                  std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()))) {
    throw std::runtime_error("cannot write the test bundle's manifest");
  }
}

}  // namespace virelant::testkit
