/*
 * Checks how the hub's secret is generated and under which conditions a stored one is read back.
 * Each case puts something named hub-secret into a fresh directory and calls readHubSecret on that
 * directory, which gives the secret or nothing.
 */
#include "HubSecret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TempDir.h"

namespace fs = std::filesystem;

TEST(HubSecret, FreshSecretsAreWellFormedAndDiffer) {
  const auto first = makeHubSecret();
  const auto second = makeHubSecret();
  // Both optionals are dereferenced below, so the test must stop here if either is empty.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_TRUE(isWellFormedHubSecret(*first));
  EXPECT_NE(*first, *second);
}

// Only a private regular file of this user holding a well-formed secret is
// believed: anything else may have been put there by someone else.
TEST(HubSecret, ReadsOnlyAPrivateFileOfThisUser) {
  const std::string secret(64, 'c');
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> make;
    bool believed;
  };
  // Returns a function that writes the content and then narrows the file to 0600. The content is
  // captured by copy because the returned function outlives this call.
  const auto privateFile = [](const std::string& content) {
    return [content](const fs::path& file) {
      writeFile(file, content);
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    };
  };
  // The link points to a file that would be accepted by itself, so it is the link that is refused.
  // Opening a FIFO for reading normally blocks until a writer comes, so that case also shows that
  // the read returns.
  const std::vector<Case> cases = {
      {"0600 with a line end", privateFile(secret + "\n"), true},
      {"0600 without a line end", privateFile(secret), true},
      {"readable by others", [&](const fs::path& file) { writeFile(file, secret); fs::permissions(file, fs::perms(0644)); }, false},
      {"too short", privateFile(std::string(16, 'c')), false},
      {"not hexadecimal", privateFile(std::string(64, 'z')), false},
      {"two lines", privateFile(secret + "\n" + secret + "\n"), false},
      {"a link to a private file",
       [&](const fs::path& file) {
         privateFile(secret)(file.parent_path() / "elsewhere");
         fs::create_symlink(file.parent_path() / "elsewhere", file);
       },
       false},
      {"a directory", [](const fs::path& file) { fs::create_directories(file); }, false},
      {"a FIFO", [](const fs::path& file) { ::mkfifo(file.c_str(), 0600); }, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    c.make(dir / "hub-secret");
    const auto read = readHubSecret(dir.path());
    EXPECT_EQ(read.has_value(), c.believed) << c.name;
    if (c.believed && read) {
      EXPECT_EQ(*read, secret) << c.name;
    }
  }

  TempDir empty;
  EXPECT_FALSE(readHubSecret(empty.path()));
  // Only root can give a file away, so this check is left out for ordinary users. The file is
  // private and well formed, which leaves its owner as the reason for refusal.
  if (::geteuid() == 0) {
    TempDir dir;
    privateFile(secret)(dir / "hub-secret");
    ASSERT_EQ(::chown((dir / "hub-secret").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(readHubSecret(dir.path())) << "another user's file";
  }
}
