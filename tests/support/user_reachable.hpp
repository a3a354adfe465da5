// Build outputs that a test user runs, where that user can reach them. A
// clone in a private home (root's, 0700) keeps its build folder out of other
// users' reach: its files are then staged in /var/cache/virelant-tests, once
// per build of them and shared by the test processes, each in the same place
// relative to the folder standing for the build folder. Only root owns and
// writes the folders on the way there, as the trusted-program check asks
// (which /tmp, open to all, does not pass).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_user.hpp"

namespace virelant::testkit {

// The folder standing for `root` in which `user` reaches each of `entries`
// (files or folders, relative to `root`): `root` itself when the user
// reaches them there, else a staged copy of just those entries (hard links
// where the file system allows).
std::expected<std::filesystem::path, std::string> reachable_by(
    const TestUser& user, const std::filesystem::path& root,
    const std::vector<std::filesystem::path>& entries);

// Where the copies go: "/var/cache/virelant-tests".
const std::filesystem::path& staging_folder();

}  // namespace virelant::testkit
