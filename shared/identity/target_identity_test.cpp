/*
 * Checks the identifier file through its public functions in a temporary folder, comparing both
 * the returned identifier and the exact bytes left on disk. The tests cover first creation,
 * replacement of an older UUID version, files that must be accepted or refused without being
 * rewritten, and failures of reading and locking. A race between threads then checks that
 * simultaneous callers end with one identifier. Most outcomes are compared with `pretty`, which
 * spells out the expected record independently of the code under test.
 */
#include "shared/identity/target_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "shared/base/uuid.hpp"
#include "shared/store/atomic_write.hpp"

namespace virelant::identity {
namespace {

namespace fs = std::filesystem;
using Kind = StoreError::Kind;

// The version is the first digit of the third group: 7 in `7d3a` here and 4 in `4372` below.
constexpr const char* kV7 = "0190f5c2-7b1e-7d3a-9c4f-2a6b8e1d0f37";
constexpr const char* kV4 = "f47ac10b-58cc-4372-a567-0e02b2c3d479";

class TargetIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "virelant-identity-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    file_ = dir_ / "target-identity.json";
  }
  // One test takes all rights from the file and others do not create it at all. The error-code
  // overloads keep clean-up from throwing in either case.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(file_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  void put(std::string_view bytes) const { std::ofstream(file_, std::ios::binary) << bytes; }
  std::string get() const { return store::read_file(file_).value(); }
  // Looks only at entries directly in the test folder, by the `.tmp-` mark in their names.
  bool no_temporaries() const {
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().find(".tmp-") != std::string::npos) return false;
    }
    return true;
  }
  static std::string pretty(std::string_view id) {
    return "{\n  \"version\": 1,\n  \"target_id\": \"" + std::string(id) + "\"\n}";
  }
  // Comparing with to_string() demands the exact form the code generates; parse_uuid also accepts
  // capitals and braces, as the accepted files below show.
  static bool is_lower_v7(const std::string& id) {
    const auto u = base::parse_uuid(id);
    return u && u->version() == 7 && u->to_string() == id;
  }

  fs::path dir_;
  fs::path file_;
};

// Two folder levels are missing at first, so creation has to make both. The second call must find
// the stored identifier and not generate another.
TEST_F(TargetIdentityTest, CreatesOnceThenReadsTheSameId) {
  file_ = dir_ / "nested" / "folder" / "target-identity.json";
  auto first = load_or_create_target_id(file_);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(is_lower_v7(*first)) << *first;
  EXPECT_EQ(get(), pretty(*first));

  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = load_or_create_target_id(file_);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(no_temporaries());
}

TEST_F(TargetIdentityTest, ReplacesAnotherUuidVersionUnderTheLockFile) {
  put(pretty(kV4));
  auto id = load_or_create_target_id(file_);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_NE(*id, kV4);
  EXPECT_TRUE(is_lower_v7(*id));
  EXPECT_EQ(get(), pretty(*id));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "target-identity.identity.lock"));
  // The file now holds a version 7 identifier, so a further call returns it without another
  // replacement.
  EXPECT_EQ(load_or_create_target_id(file_).value(), *id);
  EXPECT_TRUE(no_temporaries());
}

// The identifier is returned as the file spells it, in capitals or braces too, and key order and
// extra keys do not matter. Rewriting it in a uniform form would change an identifier already in
// use.
TEST_F(TargetIdentityTest, AcceptsAVersion7IdAsStored) {
  struct Case {
    std::string content;
    std::string id;
  };
  const Case cases[] = {
      {pretty(kV7), kV7},
      {"{\"target_id\":\"0190F5C2-7B1E-7D3A-9C4F-2A6B8E1D0F37\",\"version\":1}",
       "0190F5C2-7B1E-7D3A-9C4F-2A6B8E1D0F37"},
      {"{\"version\":1,\"target_id\":\"{0190f5c2-7b1e-7d3a-9c4f-2a6b8e1d0f37}\"}",
       "{0190f5c2-7b1e-7d3a-9c4f-2a6b8e1d0f37}"},
      {"{\"version\":1,\"target_id\":\"" + std::string(kV7) + "\",\"extra\":{\"x\":[1]}}", kV7},
  };
  for (const auto& c : cases) {
    put(c.content);
    auto id = load_or_create_target_id(file_);
    ASSERT_TRUE(id) << c.content << ": " << id.error().to_string();
    EXPECT_EQ(*id, c.id);
    EXPECT_EQ(get(), c.content) << "a valid file is never rewritten";
  }
}

// Well-formed records with a wrong version or identifier are Invalid, while text that cannot be
// read into the record is Encoding. In the duplicate-field case, column 22 is the closing quote of
// the second `version` key.
TEST_F(TargetIdentityTest, RefusesBadFilesWithoutRepairingThem) {
  const std::string v7 = kV7;
  struct Case {
    std::string content;
    Kind kind;
    std::string text;  // empty: only the prefix is checked
  };
  const std::string malformed = "invalid reconnect storage: target identity is malformed";
  const std::string encoding = "reconnect storage encoding failed: ";
  const Case cases[] = {
      {"{\"version\":2,\"target_id\":\"" + v7 + "\"}", Kind::Invalid, malformed},
      {"{\"version\":0,\"target_id\":\"" + v7 + "\"}", Kind::Invalid, malformed},
      {"{\"version\":1,\"target_id\":\"not-a-uuid\"}", Kind::Invalid, malformed},
      {"{\"version\":1,\"target_id\":\"\"}", Kind::Invalid, malformed},
      {"not json", Kind::Encoding, encoding + "expected ident at line 1 column 2"},
      {"", Kind::Encoding, encoding + "EOF while parsing a value at line 1 column 0"},
      {"{\"version\":1}", Kind::Encoding, encoding + "missing field `target_id`"},
      {"{\"target_id\":\"" + v7 + "\"}", Kind::Encoding, encoding + "missing field `version`"},
      {"{\"version\":1,\"target_id\":7}", Kind::Encoding,
       encoding + "invalid type: integer `7`, expected a string"},
      {"{\"version\":\"1\",\"target_id\":\"" + v7 + "\"}", Kind::Encoding,
       encoding + "invalid type: string \"1\", expected u8"},
      {"{\"version\":1.0,\"target_id\":\"" + v7 + "\"}", Kind::Encoding, ""},
      {"{\"version\":256,\"target_id\":\"" + v7 + "\"}", Kind::Encoding,
       encoding + "invalid value: integer `256`, expected u8"},
      {"{\"version\":-1,\"target_id\":\"" + v7 + "\"}", Kind::Encoding,
       encoding + "invalid value: integer `-1`, expected u8"},
      {"{\"version\":1,\"version\":1,\"target_id\":\"" + v7 + "\"}", Kind::Encoding,
       encoding + "duplicate field `version` at line 1 column 22"},
      {"[1,\"" + v7 + "\"]", Kind::Encoding, ""},
  };
  for (const auto& c : cases) {
    put(c.content);
    auto id = load_or_create_target_id(file_);
    ASSERT_FALSE(id) << c.content << " gave " << *id;
    EXPECT_EQ(id.error().kind, c.kind) << c.content;
    const std::string text = id.error().to_string();
    if (c.text.empty()) {
      EXPECT_EQ(text.rfind(encoding, 0), 0u) << text;
    } else {
      EXPECT_EQ(text, c.text) << c.content;
    }
    // The bytes must be unchanged after each refusal, so a damaged file stays available for
    // inspection and is not exchanged for a new identifier.
    EXPECT_EQ(get(), c.content);
  }
  EXPECT_TRUE(no_temporaries());
}

TEST_F(TargetIdentityTest, ReadFailuresAreIoErrors) {
  fs::create_directory(file_);  // a folder where the file should be
  auto as_dir = load_or_create_target_id(file_);
  ASSERT_FALSE(as_dir);
  EXPECT_EQ(as_dir.error().kind, Kind::Io);
  EXPECT_EQ(as_dir.error().to_string(),
            "storage I/O failed: " + std::make_error_code(std::errc::is_a_directory).message());
  fs::remove(file_);

  // Here the parent of the identity file is itself a plain file, so the path can be neither read
  // nor created.
  std::ofstream(dir_ / "plain") << "x";
  auto under_file = load_or_create_target_id(dir_ / "plain" / "target-identity.json");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind, Kind::Io);

  if (::geteuid() != 0) {  // root reads anything
    put(pretty(kV7));
    fs::permissions(file_, fs::perms::none);
    auto unreadable = load_or_create_target_id(file_);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind, Kind::Io);
  }
}

// The version 4 identifier forces the path through `replace`, the only one that takes the lock.
TEST_F(TargetIdentityTest, ReplacementRefusesASymlinkedLockFile) {
  put(pretty(kV4));
  fs::create_symlink(dir_ / "elsewhere", dir_ / "target-identity.identity.lock");
  auto id = load_or_create_target_id(file_);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind, Kind::Io);
  EXPECT_EQ(id.error().to_string(), "storage I/O failed: lock file is a symbolic link");
  // The link's target does not exist beforehand. Opening the lock through the link with creation
  // allowed would have made it, so its absence shows the link was not followed.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_EQ(get(), pretty(kV4));
}

TEST_F(TargetIdentityTest, ConcurrentCallersAgreeOnOneId) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 15;
  for (int round = 0; round < kRounds; ++round) {
    // Each round gets its own folder, so no identifier is carried over from an earlier one.
    file_ = dir_ / ("round-" + std::to_string(round)) / "target-identity.json";
    // Odd rounds race on replacing an old version 4 id, even ones on creating.
    if (round % 2 == 1) {
      fs::create_directories(file_.parent_path());
      put(pretty(kV4));
    }
    // The barrier holds the threads until all eight are ready, which makes their first reads
    // overlap as far as possible.
    std::barrier start(kThreads);
    std::vector<std::string> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        auto id = load_or_create_target_id(file_);
        // Each thread writes only its own element of a vector sized beforehand, so no mutex is
        // needed. A failure is stored as text, which then breaks the comparison or the version 7
        // check below.
        ids[t] = id ? *id : "error: " + id.error().to_string();
      });
    }
    for (auto& th : threads) th.join();
    const std::set<std::string> distinct(ids.begin(), ids.end());
    ASSERT_EQ(distinct.size(), 1u) << "round " << round << ": " << ids[0] << " / " << *distinct.rbegin();
    EXPECT_TRUE(is_lower_v7(ids[0])) << ids[0];
    EXPECT_EQ(get(), pretty(ids[0]));
    for (const auto& entry : fs::directory_iterator(file_.parent_path())) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
  }
}

TEST_F(TargetIdentityTest, ReplaceWritesThePrettyRecordOrNothing) {
  // The file does not exist yet, so replacing also works as a first write.
  ASSERT_TRUE(atomic_replace_identity(file_, InstallationIdentity{1, kV7}));
  EXPECT_EQ(get(), pretty(kV7));

  // Text that is not UTF-8 cannot be written as JSON: the old file stays.
  auto bad = atomic_replace_identity(file_, InstallationIdentity{1, "\xff\xfe"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::Encoding);
  EXPECT_EQ(get(), pretty(kV7));

  // Unlike load_or_create_target_id, this function does not make the missing folder, so the write
  // fails with an Io error.
  auto no_folder = atomic_replace_identity(dir_ / "missing" / "id.json", InstallationIdentity{1, kV7});
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind, Kind::Io);
  EXPECT_TRUE(no_temporaries());
}

}  // namespace
}  // namespace virelant::identity
