#pragma once
// Code signatures of the bundle's programs, Linux stand-in: a signed manifest.
//
// Each build folder makes one Ed25519 key pair (openssl, kept beside the
// bundle, never inside it nor in the repository). After every staged program
// is built, the build writes Virelant.app/Contents/_CodeSignature/manifest.json
// and signs its exact bytes into manifest.sig (64 raw bytes):
//
//   {"format":1,"team_id":"ABCDEFGHIJ","programs":[
//     {"path":"Contents/MacOS/virelant-server","identifier":"com.virelant.server",
//      "hardened":true,"sha256":"<64 lower-case hex>"}, ...]}
//
// The Team ID is the first 50 bits of SHA-256 of the public key in base32
// (10 characters from A-Z and 2-7). Paths are relative to the bundle and lie
// in its Contents folder, Contents/MacOS or elsewhere (an agent a package puts
// in Contents/Resources/bin), so a copy of the whole bundle (cp -a) still
// verifies. "hardened" says the ELF
// file is PIE, fully RELRO (bound now) and has no executable stack.
// The programs that check (desktop, broker) carry the public key.
//
// What this does not prove, compared with a real code signature:
// - who built it: there is no certificate chain and no anchor; the key is
//   trusted only because it was compiled into the checking program, and
//   anyone who can read the build folder can sign with it;
// - anything about libraries the program loads, its environment
//   (LD_PRELOAD) or code injected after exec (ptrace): a running process
//   passes when /proc/<pid>/exe is the very file whose bytes were checked
//   (same device and inode, not deleted), not page by page;
// - no revocation, no time stamp, no entitlements. A process of the same
//   user can defeat all of this; the check only stops running something
//   other than the bundle's own program by mistake or by a swapped file.
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "shared/base/unique_fd.hpp"

namespace virelant::platform::code_signature {

using PublicKey = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kManifestPath = "Contents/_CodeSignature/manifest.json";
inline constexpr std::string_view kSignaturePath = "Contents/_CodeSignature/manifest.sig";
inline constexpr std::string_view kProgramFolder = "Contents/MacOS";

// 10 characters from A-Z and 2-7.
std::string team_id(const PublicKey& key);
// Exactly 10 characters from A-Z and 0-9.
bool is_valid_team_id(std::string_view text);

struct ManifestProgram {
  std::string path;  // relative to the bundle folder
  std::string identifier;
  bool hardened = false;
  std::string sha256;  // lower-case hex
  bool operator==(const ManifestProgram&) const = default;
};

struct Manifest {
  std::string team_id;
  std::vector<ManifestProgram> programs;
  bool operator==(const Manifest&) const = default;
};

// A path the manifest may list: relative, in the Contents folder, without
// empty, "." or ".." components.
bool is_bundle_path(std::string_view path);

// The manifest's text: compact JSON, keys in the order shown above.
std::string manifest_text(const Manifest& manifest);
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

// A program file whose bytes the manifest vouches for.
struct SignedProgram {
  std::filesystem::path path;    // links resolved
  std::filesystem::path bundle;  // the ".app" folder
  std::string identifier;
  std::string team_id;
  bool hardened = false;
  dev_t device = 0;
  ino_t inode = 0;
};

// A program file opened once for reading (close-on-exec) and checked through
// that descriptor: a program started from `fd` is the file whose bytes were
// checked, whatever its name points to by then.
struct VerifiedFile {
  base::UniqueFd fd;
  SignedProgram program;
};

enum class RunningFailure {
  Unavailable,  // /proc/<pid>/exe cannot be opened
  Unverified,   // it is deleted or another file than the verified one
};

class CodeVerifier {
 public:
  explicit CodeVerifier(const PublicKey& trusted_key) : key_(trusted_key) {}
  CodeVerifier(const CodeVerifier&) = delete;
  CodeVerifier& operator=(const CodeVerifier&) = delete;

  // The file at `path` (links resolved) lies in the Contents folder of a
  // ".app" folder whose manifest is signed by the trusted key, is listed
  // there by its path relative to that folder (with `identifier` when given)
  // and hashes as listed. Errors are texts for logs.
  // Digests are cached by device, inode, size, modification and change time.
  std::expected<SignedProgram, std::string> verify_file(
      const std::filesystem::path& path, std::optional<std::string_view> identifier = std::nullopt);
  // The same check, keeping the descriptor whose bytes were hashed.
  std::expected<VerifiedFile, std::string> open_verified(
      const std::filesystem::path& path, std::optional<std::string_view> identifier = std::nullopt);

  // The running code of `pid` is `program`'s file.
  static std::expected<void, RunningFailure> verify_running(std::int64_t pid, const SignedProgram& program);

  // How many times a file was read and hashed (the cache missed).
  std::size_t files_hashed() const;

 private:
  using Stamp = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

  PublicKey key_;
  mutable std::mutex mutex_;
  std::map<Stamp, std::array<std::uint8_t, 32>> digests_;
  std::size_t files_hashed_ = 0;
};

}  // namespace virelant::platform::code_signature
