/*
 * Checks how the hub's launch configuration is built and what a child started from it really sees.
 * The resources mode tests first compare the configuration's fields, then launch a shell script in
 * place of the runtime and read back what it printed. The development mode tests compare the
 * command line, then let a real zsh run it with a fake pnpm under a temporary HOME. Children are
 * waited for before their output is read, since a running child may not have written everything
 * yet.
 */
#include "HubLaunch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "FileHandle.h"
#include "HubProcess.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

// Sets an environment variable for the test's lifetime.
class ScopedEnv {
public:
  // Keeps the pointer, not a copy, so the name must outlive the object; the tests pass literals.
  // The old value is copied because setenv may invalidate what getenv returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was unset before is removed again, which differs from setting it to an empty
  // string.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

private:
  const char* name_;
  std::optional<std::string> old_;
};

void writeExecutable(const fs::path& path, const std::string& script) {
  writeFile(path, script);
  ::chmod(path.c_str(), 0755);
}

// False means that waitUntil gave up while the child was still running.
bool waitForExit(HubProcess& process) {
  return waitUntil([&] { return !process.isRunning(); });
}

}  // namespace

TEST(HubLaunch, ResourcesModeOverridesInheritedEntries) {
  // HOME passes through, both ORVANE entries are replaced, and PATH is extended instead of
  // replaced.
  const std::vector<std::string> appEnvironment = {
      "HOME=/home/u", "ORVANE_PROJECT_ROOT=/somewhere/else", "PATH=/app/bin:/usr/bin", "ORVANE_WEB_DIR=/old/web"};
  const HubLaunchConfig config =
      resourcesModeLaunch("/R", "/home/u/Library/Application Support/Kalvun", appEnvironment);

  EXPECT_EQ(config.executable, "/R/runtime/node");
  EXPECT_EQ(config.arguments, std::vector<std::string>{"/R/hub/dist/audio/index.js"});
  EXPECT_EQ(config.workingDirectory, "/R/hub");
  ASSERT_TRUE(config.environment);
  const auto& env = *config.environment;
  EXPECT_EQ(environmentEntry(env, "HOME"), "/home/u");
  EXPECT_EQ(environmentEntry(env, "ORVANE_PROJECT_ROOT"), "/R/hub");
  EXPECT_EQ(environmentEntry(env, "ORVANE_WEB_DIR"), "/R/hub/web");
  EXPECT_EQ(environmentEntry(env, "ORVANE_DATA_DIR"), "/home/u/Library/Application Support/Kalvun");
  EXPECT_EQ(environmentEntry(env, "ORVANE_AUDIO_ENGINE_BIN"), "/R/bin/orvane-audio-engine");
  // The prefix ends in a colon, so the inherited PATH can follow it directly.
  EXPECT_EQ(environmentEntry(env, "PATH"), std::string(kHubPathPrefix) + "/app/bin:/usr/bin");
  EXPECT_EQ(kHubPathPrefix, "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:");
  // Three inherited entries replaced, two added: one entry per name.
  EXPECT_EQ(env.size(), 6u);
}

TEST(HubLaunch, ResourcesModeWithoutInheritedPath) {
  const HubLaunchConfig config = resourcesModeLaunch("/R/", "/d", {"LANG=C"});
  // With no PATH to extend, the prefix stands alone, its final colon included.
  EXPECT_EQ(environmentEntry(*config.environment, "PATH"), kHubPathPrefix);
  // A trailing separator on R leaves none on the derived paths.
  EXPECT_EQ(config.workingDirectory, "/R/hub");
}

TEST(HubLaunch, ChildRunsWithTheConfiguredDirectoryEnvironmentAndOutput) {
  TempDir dir;
  const fs::path resources = dir / "Resources";
  // A stand-in runtime that records what it was started with.
  writeExecutable(resources / "runtime" / "node",
                  "#!/bin/sh\n"
                  "echo \"cwd=$(pwd)\"\n"
                  "echo \"args=$*\"\n"
                  "echo \"root=$ORVANE_PROJECT_ROOT\"\n"
                  "echo \"engine=$ORVANE_AUDIO_ENGINE_BIN\"\n"
                  "echo \"path=$PATH\"\n"
                  "echo to-stderr >&2\n");
  // This is the child's working directory, so it must exist before the launch.
  fs::create_directories(resources / "hub");
  // The inherited root must lose to the configured one; the script prints the value that won.
  const HubLaunchConfig config =
      resourcesModeLaunch(resources, dir / "data", {"PATH=/usr/bin:/bin", "ORVANE_PROJECT_ROOT=/inherited"});

  const fs::path logPath = dir / "hub.log";
  FileHandle log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  std::string error;
  auto process = HubProcess::launch(config, log.fd(), &error);
  ASSERT_TRUE(process) << error;
  ASSERT_TRUE(waitForExit(*process));

  const std::string output = readFile(logPath);
  const fs::path hub = resources / "hub";
  // The line end in each pattern makes the whole value match, not just the start of a longer path.
  EXPECT_NE(output.find("cwd=" + hub.string() + "\n"), std::string::npos) << output;
  EXPECT_NE(output.find("args=" + (hub / "dist/audio/index.js").string() + "\n"), std::string::npos) << output;
  EXPECT_NE(output.find("root=" + hub.string() + "\n"), std::string::npos) << output;
  EXPECT_NE(output.find("engine=" + (resources / "bin/orvane-audio-engine").string() + "\n"), std::string::npos);
  // The inherited "/usr/bin:/bin" follows the prefix even though the prefix already lists both;
  // duplicates are kept.
  EXPECT_NE(output.find("path=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/usr/bin:/bin\n"),
            std::string::npos);
  // Standard error lands in the same log as standard output.
  EXPECT_NE(output.find("to-stderr\n"), std::string::npos);
}

TEST(HubLaunch, FailedStartReportsTheCause) {
  TempDir dir;
  HubLaunchConfig config;
  // The executable's directory does not exist, so the start fails with ENOENT, and the system's
  // text for that error must reach the caller.
  config.executable = (dir / "missing" / "node").string();
  std::string error;
  FileHandle null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  EXPECT_FALSE(HubProcess::launch(config, null.fd(), &error));
  EXPECT_EQ(error, "No such file or directory");
}

TEST(HubLaunch, ShellWordQuoting) {
  EXPECT_EQ(quoteShellWord("/a b"), "'/a b'");
  // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one is added
  // and the quote is reopened: it's becomes 'it'\''s'.
  EXPECT_EQ(quoteShellWord("it's"), "'it'\\''s'");
  // Without the quotes an empty word would vanish from the command line.
  EXPECT_EQ(quoteShellWord(""), "''");
  // The root is in single quotes and stays literal, while HOME and PATH are in double quotes so
  // that the shell expands them when it runs. Each && stops the line at the first failure.
  EXPECT_EQ(developmentCommandLine("/r"),
            "cd '/r' && export PATH=\"$HOME/.local/bin:/opt/homebrew/bin:/usr/local/bin:$PATH\" && pnpm dev");
  const HubLaunchConfig config = developmentModeLaunch("/r");
  EXPECT_EQ(config.executable, "/bin/zsh");
  EXPECT_EQ(config.arguments, (std::vector<std::string>{"-lc", developmentCommandLine("/r")}));
  // Both stay unset: the command line does its own cd, and the child inherits this process's
  // environment.
  EXPECT_FALSE(config.workingDirectory);
  EXPECT_FALSE(config.environment);
}

// The development command line run by a real login zsh: it must enter exactly
// the root, whatever characters its name holds, and run `pnpm dev` from the
// PATH it exports ($HOME/.local/bin first).
TEST(HubLaunch, DevelopmentModeEntersRootsWithAwkwardNames) {
  if (!fs::exists("/bin/zsh")) GTEST_SKIP() << "no /bin/zsh";
  TempDir home;
  writeExecutable(home / ".local/bin/pnpm",
                  "#!/bin/sh\npwd > \"$HOME/pnpm-cwd\"\nprintf '%s\\n' \"$@\" > \"$HOME/pnpm-args\"\n");
  // Must be set before the launch, because the child takes HOME from this process and finds the
  // fake pnpm through it.
  ScopedEnv homeEnv("HOME", home.path().string());

  // Names with spaces, quotes, substitutions, a backslash, a glob, a command separator and
  // non-ASCII letters. Most would be split, expanded or run if the root were not quoted.
  const std::string names[] = {"with space", "it's", "a'b' c''", "$(touch pwned)", "`id`", "back\\slash", "*",
                               "semi;colon && x", "汉字 目录"};
  for (const std::string& name : names) {
    const fs::path root = home / "roots" / name;
    fs::create_directories(root);
    // Removes the previous round's result, so a run that never reaches pnpm cannot pass on an old
    // file.
    fs::remove(home / "pnpm-cwd");

    FileHandle null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    std::string error;
    auto process = HubProcess::launch(developmentModeLaunch(root.string()), null.fd(), &error);
    ASSERT_TRUE(process) << error;
    ASSERT_TRUE(waitForExit(*process)) << name;
    EXPECT_EQ(readFile(home / "pnpm-cwd"), root.string() + "\n") << name;
    EXPECT_EQ(readFile(home / "pnpm-args"), "dev\n") << name;
  }
  EXPECT_FALSE(fs::exists(home / "roots" / "pwned"));
}

TEST(HubLaunch, DevelopmentModeStopsWhenTheRootIsMissing) {
  if (!fs::exists("/bin/zsh")) GTEST_SKIP() << "no /bin/zsh";
  TempDir home;
  writeExecutable(home / ".local/bin/pnpm", "#!/bin/sh\ntouch \"$HOME/pnpm-ran\"\n");
  ScopedEnv homeEnv("HOME", home.path().string());
  FileHandle null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  // The launch itself succeeds, because zsh starts; it is the cd inside that fails, and && then
  // skips pnpm. The null pointer shows that a caller may decline the error text.
  auto process = HubProcess::launch(developmentModeLaunch((home / "no such root").string()), null.fd(), nullptr);
  ASSERT_TRUE(process);
  ASSERT_TRUE(waitForExit(*process));
  EXPECT_FALSE(fs::exists(home / "pnpm-ran"));
}
