// The listing order, with ICU's full Unicode lower-casing (locale-free,
// final sigma and multi-character mappings included).
#include <unicode/ucasemap.h>

#include <algorithm>
#include <memory>
#include <numeric>

#include "server/files/file_service.hpp"

namespace virelant::files {
namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

std::string lower_case(UCaseMap* map, const std::string& name) {
  const bool ascii =
      std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii || map == nullptr) {
    std::string out = name;
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string out(name.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t needed = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()),
                                                name.data(), static_cast<int32_t>(name.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(needed), '\0');
      continue;
    }
    if (U_FAILURE(status)) return name;
    out.resize(static_cast<std::size_t>(needed));
    return out;
  }
  return name;
}

int kind_rank(EntryKind kind) {
  switch (kind) {
    case EntryKind::Directory:
      return 0;
    case EntryKind::File:
      return 1;
    case EntryKind::Symlink:
      return 2;
  }
  return 3;
}

}  // namespace

void sort_entries(std::vector<FileEntry>& entries) {
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: the same mapping whatever the process's locale is.
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) map.reset();

  struct Key {
    int rank;
    std::string lower;
    std::size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    keys.push_back(Key{kind_rank(entries[i].kind), lower_case(map.get(), entries[i].name), i});
  }
  // std::string compares as unsigned bytes, shorter first on a common prefix.
  std::stable_sort(keys.begin(), keys.end(), [&entries](const Key& a, const Key& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (const int c = a.lower.compare(b.lower); c != 0) return c < 0;
    return entries[a.index].name < entries[b.index].name;
  });
  std::vector<FileEntry> sorted;
  sorted.reserve(entries.size());
  for (auto& k : keys) sorted.push_back(std::move(entries[k.index]));
  entries = std::move(sorted);
}

}  // namespace virelant::files
