// The listing order: folders, files, links, each by full Unicode
// lower-cased name.
#include <algorithm>
#include <numeric>

#include "server/files/file_service.hpp"
#include "server/files/unicode_case.hpp"

namespace virelant::files {
namespace {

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
  const UnicodeLowerCaser caser;

  struct Key {
    int rank;
    std::string lower;
    std::size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    keys.push_back(Key{kind_rank(entries[i].kind), caser.lower(entries[i].name), i});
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
