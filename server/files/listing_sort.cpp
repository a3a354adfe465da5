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

// Names are unique within a folder, so this order is total and an unstable
// sort gives the stable sort's result.
bool listed_before(int rank_a, std::string_view lower_a, std::string_view name_a, int rank_b,
                   std::string_view lower_b, std::string_view name_b) {
  if (rank_a != rank_b) return rank_a < rank_b;
  // string_view compares as unsigned bytes, shorter first on a common prefix.
  if (const int c = lower_a.compare(lower_b); c != 0) return c < 0;
  return name_a < name_b;
}

}  // namespace

void FolderListing::sort() {
  std::sort(entries.begin(), entries.end(), [this](const ListedEntry& a, const ListedEntry& b) {
    return listed_before(kind_rank(a.kind), lower(a), name(a), kind_rank(b.kind), lower(b), name(b));
  });
}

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
  std::stable_sort(keys.begin(), keys.end(), [&entries](const Key& a, const Key& b) {
    return listed_before(a.rank, a.lower, entries[a.index].name, b.rank, b.lower, entries[b.index].name);
  });
  std::vector<FileEntry> sorted;
  sorted.reserve(entries.size());
  for (auto& k : keys) sorted.push_back(std::move(entries[k.index]));
  entries = std::move(sorted);
}

}  // namespace virelant::files
