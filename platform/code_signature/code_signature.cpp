/*
 * Decides whether a file is a program that a signed application bundle vouches for, and whether a
 * process runs that very file. open_verified carries the work: it resolves links, finds the bundle
 * around the file, checks the signature over the manifest's raw bytes before parsing them, finds
 * the entry by path and compares the digest; verify_file is the same without the descriptor. The
 * device and inode recorded there are what verify_running compares later. A digest cache and its
 * counter, guarded by one mutex, are the state that calls share.
 */
#include "platform/code_signature/code_signature.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "shared/base/secret.hpp"
#include "shared/base/sha256.hpp"
#include "shared/base/strict_json.hpp"
#include "shared/base/unique_fd.hpp"

namespace virelant::platform::code_signature {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
constexpr std::size_t kMaxCachedDigests = 64;

std::string errno_text(int error) { return std::strerror(error); }

// Lower case matters: the result is compared as text with the manifest's sha256.
std::string hex(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::expected<std::string, std::string> read_small_file(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the last component is a link, and O_NONBLOCK keeps a FIFO
  // from blocking it, so that the file type check below is reached.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(path.string() + ": " + errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(path.string() + ": " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(path.string() + ": not a regular file");
  std::string bytes;
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(path.string() + ": " + errno_text(errno));
    }
    if (got == 0) break;
    // Counts the bytes read, not the size from fstat, so a file that grows meanwhile is bounded
    // too.
    if (bytes.size() + static_cast<std::size_t>(got) > kMaxManifestBytes)
      return std::unexpected(path.string() + ": too large");
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// The fraction below one second alone; Stamp holds the seconds in a separate element.
std::int64_t stamp_ns(const timespec& t) { return static_cast<std::int64_t>(t.tv_nsec); }

// The nearest ".app" folder whose Contents folder holds `file` (an absolute
// path, links resolved).
std::optional<fs::path> bundle_of(const fs::path& file) {
  // Climbs from the parent folder towards the root, so with nested bundles the inner one wins.
  // /a/X.app/Contents/MacOS/p gives /a/X.app, while /a/X.app/p gives nothing.
  for (fs::path dir = file.parent_path(); dir.has_relative_path(); dir = dir.parent_path()) {
    if (dir.filename() == "Contents" && dir.parent_path().extension() == ".app") return dir.parent_path();
  }
  return std::nullopt;
}

}  // namespace

std::string team_id(const PublicKey& key) {
  const auto digest = base::sha256(std::span<const std::uint8_t>(key.data(), key.size()));
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::uint64_t bits = 0;
  // Seven bytes make 56 bits; dropping six leaves 50, which is ten groups of five. The loop below
  // fills from the last character, so the first one holds the highest bits: a digest starting with
  // 0x08 starts the id with 'B'.
  for (int i = 0; i < 7; ++i) bits = (bits << 8) | digest[static_cast<std::size_t>(i)];
  bits >>= 6;  // the first 50 of 56 bits
  std::string out(10, 'A');
  for (int i = 9; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kAlphabet[bits & 31];
    bits >>= 5;
  }
  return out;
}

// A check of shape alone: 0, 1, 8 and 9 pass although team_id does not produce them.
bool is_valid_team_id(std::string_view text) {
  if (text.size() != 10) return false;
  for (char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool is_bundle_path(std::string_view path) {
  // Doubled slashes are looked for in the raw text, because iterating over an fs::path hides them.
  if (!path.starts_with("Contents/") || path.ends_with('/') || path.find("//") != std::string_view::npos)
    return false;
  for (const auto& part : fs::path(path)) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

std::string manifest_text(const Manifest& manifest) {
  // ordered_json keeps the order of insertion, where the plain type sorts its keys. Nothing is
  // validated here, so a manifest can be written that parse_manifest refuses.
  nlohmann::ordered_json programs = nlohmann::ordered_json::array();
  for (const auto& p : manifest.programs) {
    nlohmann::ordered_json entry;
    entry["path"] = p.path;
    entry["identifier"] = p.identifier;
    entry["hardened"] = p.hardened;
    entry["sha256"] = p.sha256;
    programs.push_back(std::move(entry));
  }
  nlohmann::ordered_json doc;
  doc["format"] = 1;
  doc["team_id"] = manifest.team_id;
  doc["programs"] = std::move(programs);
  return doc.dump();
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto doc = base::parse_json_object_strict(text);
  if (!doc) return std::unexpected("manifest is not valid JSON: " + doc.error().message);
  const auto& j = *doc;
  // contains has to come first: operator[] on a const object is undefined for a missing key.
  if (!j.contains("format") || j["format"] != 1) return std::unexpected("manifest format is not 1");
  if (!j.contains("team_id") || !j["team_id"].is_string() || !j.contains("programs") ||
      !j["programs"].is_array())
    return std::unexpected("manifest lacks team_id or programs");
  Manifest manifest;
  manifest.team_id = j["team_id"].get<std::string>();
  for (const auto& entry : j["programs"]) {
    if (!entry.is_object()) return std::unexpected("manifest program is not an object");
    const auto text_of = [&](const char* key) -> std::optional<std::string> {
      if (!entry.contains(key) || !entry[key].is_string()) return std::nullopt;
      return entry[key].get<std::string>();
    };
    auto path = text_of("path");
    auto identifier = text_of("identifier");
    auto digest = text_of("sha256");
    // The digest's form is not checked; one written with upper-case letters parses but cannot
    // match the output of hex.
    if (!path || !identifier || !digest || !entry.contains("hardened") || !entry["hardened"].is_boolean())
      return std::unexpected("manifest program lacks path, identifier, hardened or sha256");
    if (!is_bundle_path(*path))
      return std::unexpected("manifest program path is not inside the bundle: " + *path);
    manifest.programs.push_back(
        {std::move(*path), std::move(*identifier), entry["hardened"].get<bool>(), std::move(*digest)});
  }
  return manifest;
}

std::expected<SignedProgram, std::string> CodeVerifier::verify_file(
    const fs::path& path, std::optional<std::string_view> identifier) {
  auto opened = open_verified(path, identifier);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::move(opened->program);
}

std::expected<VerifiedFile, std::string> CodeVerifier::open_verified(
    const fs::path& path, std::optional<std::string_view> identifier) {
  std::error_code ec;
  // Links are resolved before the bundle is looked for, so a link is judged by where it leads.
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::unexpected(path.string() + ": " + ec.message());
  const auto found = bundle_of(resolved);
  if (!found) return std::unexpected(resolved.string() + " is not inside an application bundle");
  const fs::path& bundle = *found;

  auto manifest_bytes = read_small_file(bundle / kManifestPath);
  if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
  auto signature = read_small_file(bundle / kSignaturePath);
  if (!signature) return std::unexpected(signature.error());
  base::ensure_sodium();
  // The length comes first because the verification reads crypto_sign_BYTES bytes from the
  // pointer, however short the string is. The bytes verified are the ones in memory that are
  // parsed next, so a later change to the file has no effect.
  if (signature->size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(manifest_bytes->data()),
                                  manifest_bytes->size(), key_.data()) != 0) {
    return std::unexpected("the bundle manifest's signature does not verify");
  }
  auto manifest = parse_manifest(*manifest_bytes);
  if (!manifest) return std::unexpected(manifest.error());
  if (manifest->team_id != team_id(key_)) return std::unexpected("the bundle manifest names another team");

  // Looked up by where it lies, not by its name: a copy of a listed program
  // elsewhere in the bundle is not listed.
  const std::string relative = resolved.lexically_relative(bundle).generic_string();
  const ManifestProgram* listed = nullptr;
  for (const auto& p : manifest->programs) {
    // When a path is listed twice, the later entry counts. The pointer stays good because programs
    // is not changed afterwards.
    if (p.path == relative) listed = &p;
  }
  if (listed == nullptr) return std::unexpected(relative + " is not in the bundle manifest");
  if (identifier && listed->identifier != *identifier)
    return std::unexpected(relative + " is signed as " + listed->identifier);

  base::UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(resolved.string() + ": " + errno_text(errno));
  // Taken before reading: it gives the cache key, the state to compare with after hashing, and the
  // device and inode returned.
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return std::unexpected(resolved.string() + ": " + errno_text(errno));
  if (!S_ISREG(before.st_mode)) return std::unexpected(resolved.string() + " is not a regular file");
  // Change time is part of the key because utime can put the modification time back but not this
  // one.
  const Stamp stamp{before.st_dev,
                    before.st_ino,
                    before.st_size,
                    before.st_mtim.tv_sec,
                    stamp_ns(before.st_mtim),
                    before.st_ctim.tv_sec,
                    stamp_ns(before.st_ctim)};

  std::optional<std::array<std::uint8_t, 32>> digest;
  {
    std::lock_guard lock(mutex_);
    if (auto it = digests_.find(stamp); it != digests_.end()) digest = it->second;
  }
  // Hashing runs without the lock, so other threads are not held up. Two threads may hash the same
  // file at once; both are counted, and the second emplace leaves the entry as it is.
  if (!digest) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<unsigned char> buffer(1 << 16);
    while (true) {
      const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(resolved.string() + ": " + errno_text(errno));
      }
      if (got == 0) break;
      crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(got));
    }
    std::array<std::uint8_t, 32> computed{};
    crypto_hash_sha256_final(&state, computed.data());
    struct stat after {};
    // A file written while it was read has no digest worth keeping.
    if (::fstat(fd.get(), &after) != 0 || after.st_size != before.st_size ||
        after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
        after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
      return std::unexpected(resolved.string() + " changed while it was checked");
    }
    digest = computed;
    std::lock_guard lock(mutex_);
    ++files_hashed_;
    // Emptied as a whole at 64 entries, so the insertion that follows leaves one. digest is a copy
    // and does not depend on the map.
    if (digests_.size() >= kMaxCachedDigests) digests_.clear();
    digests_.emplace(stamp, computed);
  }
  // Done for cached digests too, since the manifest is read anew on each call.
  if (hex(*digest) != listed->sha256)
    return std::unexpected(relative + " does not match the bundle manifest");

  // After hashing, the descriptor's offset is at the end of the file; after a cache hit it is at
  // the start. A caller that reads from it has to seek first.
  return VerifiedFile{std::move(fd), SignedProgram{resolved, bundle, listed->identifier, manifest->team_id,
                                                   listed->hardened, before.st_dev, before.st_ino}};
}

std::expected<void, RunningFailure> CodeVerifier::verify_running(std::int64_t pid,
                                                                 const SignedProgram& program) {
  if (pid <= 0) return std::unexpected(RunningFailure::Unavailable);
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // Opening this link reaches the file being executed, even when another file has taken its name
  // since.
  base::UniqueFd fd(::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(RunningFailure::Unavailable);
  char target[4096];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  if (length < 0) return std::unexpected(RunningFailure::Unavailable);
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel adds this suffix once the executable's name is gone. It catches a replaced program
  // whose device and inode still equal the recorded ones.
  if (std::string_view(target, static_cast<std::size_t>(length)).ends_with(kDeleted))
    return std::unexpected(RunningFailure::Unverified);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(RunningFailure::Unavailable);
  if (st.st_dev != program.device || st.st_ino != program.inode)
    return std::unexpected(RunningFailure::Unverified);
  return {};
}

std::size_t CodeVerifier::files_hashed() const {
  std::lock_guard lock(mutex_);
  return files_hashed_;
}

}  // namespace virelant::platform::code_signature
