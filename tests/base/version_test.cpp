#include "base/version.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "tavix_test/temp_dir.hpp"

namespace tavix {
namespace {

// The front end's package and its lock file carry the program's version too
// (npm wants one); they must say what project() says.
TEST(Version, TheFrontEndPackageAndItsLockCarryTheProjectVersion) {
  const std::filesystem::path web = TAVIX_WEB_SOURCE_DIR;
  auto package = nlohmann::json::parse(test::read_text(web / "package.json"));
  auto lock = nlohmann::json::parse(test::read_text(web / "package-lock.json"));
  EXPECT_EQ(package.at("version"), kVersion) << "web/package.json";
  EXPECT_EQ(lock.at("version"), kVersion) << "web/package-lock.json";
  EXPECT_EQ(lock.at("packages").at("").at("version"), kVersion) << "web/package-lock.json, packages[\"\"]";
}

}  // namespace
}  // namespace tavix
