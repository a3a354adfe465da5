// virelant-bundle-manifest: the build step that writes the bundle's manifest
// (signed afterwards with the build folder's private key, which this program
// never sees).
//
//   virelant-bundle-manifest --bundle DIR --public-key public.der --out FILE
//                            NAME=IDENTIFIER...
//
// NAME is a program in DIR/Contents/MacOS, or, with a "/", the path of a
// program relative to DIR (Contents/Resources/bin/virelant-server).
#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/code_signature/code_signature.hpp"
#include "shared/base/sha256.hpp"
#include "shared/store/atomic_write.hpp"

namespace fs = std::filesystem;
namespace cs = virelant::platform::code_signature;

namespace {

// A sanitized debug program is hundreds of megabytes; the store's reader
// takes it in large reads where a stream iterator took a call per byte.
std::optional<std::string> read_file(const fs::path& path) {
  auto bytes = virelant::store::read_file(path, std::size_t{1} << 30);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

template <class T>
std::optional<T> read_at(std::string_view bytes, std::uint64_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Position independent, fully RELRO (read-only after relocation, bound now)
// and without an executable stack.
bool elf_hardened(std::string_view bytes) {
  const auto header = read_at<Elf64_Ehdr>(bytes, 0);
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != ELFCLASS64)
    return false;
  if (header->e_type != ET_DYN || header->e_phentsize != sizeof(Elf64_Phdr)) return false;
  bool relro = false;
  bool stack_ok = false;
  bool bind_now = false;
  for (std::uint64_t i = 0; i < header->e_phnum; ++i) {
    const auto ph = read_at<Elf64_Phdr>(bytes, header->e_phoff + i * sizeof(Elf64_Phdr));
    if (!ph) return false;
    if (ph->p_type == PT_GNU_RELRO) relro = true;
    if (ph->p_type == PT_GNU_STACK) stack_ok = (ph->p_flags & PF_X) == 0;
    if (ph->p_type != PT_DYNAMIC) continue;
    for (std::uint64_t off = ph->p_offset; off + sizeof(Elf64_Dyn) <= ph->p_offset + ph->p_filesz;
         off += sizeof(Elf64_Dyn)) {
      const auto dyn = read_at<Elf64_Dyn>(bytes, off);
      if (!dyn || dyn->d_tag == DT_NULL) break;
      if (dyn->d_tag == DT_BIND_NOW || (dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_BIND_NOW) != 0) ||
          (dyn->d_tag == DT_FLAGS_1 && (dyn->d_un.d_val & DF_1_NOW) != 0)) {
        bind_now = true;
      }
    }
  }
  return relro && stack_ok && bind_now;
}

int fail(const std::string& message) {
  std::cerr << "virelant-bundle-manifest: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path bundle;
  fs::path public_key_file;
  fs::path out;
  std::vector<std::string> programs;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (arg == "--bundle") {
      bundle = value();
    } else if (arg == "--public-key") {
      public_key_file = value();
    } else if (arg == "--out") {
      out = value();
    } else {
      programs.emplace_back(arg);
    }
  }
  if (bundle.empty() || public_key_file.empty() || out.empty())
    return fail("--bundle, --public-key and --out are needed");

  // An Ed25519 SubjectPublicKeyInfo: a fixed 12-byte header, then the key.
  static constexpr unsigned char kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                  0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  const auto der = read_file(public_key_file);
  if (!der || der->size() != sizeof kSpkiPrefix + 32 ||
      std::memcmp(der->data(), kSpkiPrefix, sizeof kSpkiPrefix) != 0)
    return fail("not an Ed25519 public key in DER form: " + public_key_file.string());
  cs::PublicKey key{};
  std::memcpy(key.data(), der->data() + sizeof kSpkiPrefix, key.size());

  cs::Manifest manifest;
  manifest.team_id = cs::team_id(key);
  for (const auto& entry : programs) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size())
      return fail("expected NAME=IDENTIFIER: " + entry);
    const std::string name = entry.substr(0, eq);
    const std::string relative =
        name.find('/') == std::string::npos ? std::string(cs::kProgramFolder) + "/" + name : name;
    if (!cs::is_bundle_path(relative)) return fail("not a path in the bundle's Contents folder: " + name);
    const auto bytes = read_file(bundle / relative);
    if (!bytes) return fail("cannot read " + (bundle / relative).string());
    manifest.programs.push_back(
        {relative, entry.substr(eq + 1), elf_hardened(*bytes), virelant::base::sha256_hex(*bytes)});
  }

  const fs::path temporary = out.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << cs::manifest_text(manifest);
    if (!file.flush()) return fail("cannot write " + temporary.string());
  }
  std::error_code ec;
  fs::rename(temporary, out, ec);
  if (ec) return fail("cannot write " + out.string() + ": " + ec.message());
  return 0;
}
