/*
 * Checks where the hub's log is placed, when it is rotated, who may read it, and how folders of an
 * older layout are moved. The log tests put hub.log and hub.log.1 into a temporary directory, open
 * the log and compare both files afterwards; rotation is part of opening, so the files must be in
 * place first. The folder test calls moveLegacyFolders twice on one home, the second time with a
 * log to move.
 */
#include "HubLog.h"
#include "HubFolders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

// A log of `size` bytes that starts with `marker`.
void makeLog(const fs::path& path, const std::string& marker, std::uintmax_t size) {
  writeFile(path, marker);
  // Growing the file fills it with zero bytes behind the marker, so the marker alone tells later
  // which log ended up under which name.
  fs::resize_file(path, size);
}

// Writes through the descriptor, not the path, so reading hub.log afterwards shows which file the
// handle is open on. A failed ASSERT leaves this helper but not the calling test.
void append(const FileHandle& handle, const std::string& text) {
  ASSERT_EQ(::write(handle.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

}  // namespace

TEST(HubLog, LogsDirectoryUnderHome) {
  EXPECT_EQ(hubLogsDir("/home/u", nullptr), "/home/u/.local/state/Kalvun");
  // A relative second argument counts as none: the path falls back to .local/state under home, and
  // only an absolute one replaces that base.
  EXPECT_EQ(hubLogsDir("/home/u", "relative"), "/home/u/.local/state/Kalvun");
  EXPECT_EQ(hubLogsDir("/home/u", "/s"), "/s/Kalvun");
}

TEST(HubLog, FirstUseCreatesDirectoriesAndAnEmptyLog) {
  TempDir home;
  const fs::path logsDir = hubLogsDir(home.path(), nullptr);
  FileHandle handle = openHubLogFile(logsDir);
  ASSERT_TRUE(handle);
  EXPECT_TRUE(fs::is_regular_file(logsDir / "hub.log"));
  EXPECT_EQ(fs::file_size(logsDir / "hub.log"), 0u);
  EXPECT_FALSE(fs::exists(logsDir / "hub.log.1"));
}

TEST(HubLog, LogAtTheThresholdIsAppendedTo) {
  TempDir dir;
  // Exactly the threshold must not rotate yet; one byte more, as in the next test, does.
  makeLog(dir / "hub.log", "old", kHubLogRotationBytes);
  writeFile(dir / "hub.log.1", "older");
  FileHandle handle = openHubLogFile(dir.path());
  ASSERT_TRUE(handle);
  append(handle, "new");
  EXPECT_EQ(fs::file_size(dir / "hub.log"), static_cast<std::uintmax_t>(kHubLogRotationBytes) + 3);
  const std::string content = readFile(dir / "hub.log");
  EXPECT_EQ(content.substr(0, 3), "old");
  EXPECT_EQ(content.substr(content.size() - 3), "new");
  EXPECT_EQ(readFile(dir / "hub.log.1"), "older");
}

TEST(HubLog, OversizedLogReplacesThePreviousGeneration) {
  for (bool olderExists : {true, false}) {
    TempDir dir;
    makeLog(dir / "hub.log", "current", kHubLogRotationBytes + 1);
    if (olderExists) writeFile(dir / "hub.log.1", "older");
    FileHandle handle = openHubLogFile(dir.path());
    ASSERT_TRUE(handle);
    EXPECT_EQ(fs::file_size(dir / "hub.log"), 0u);
    EXPECT_EQ(fs::file_size(dir / "hub.log.1"), static_cast<std::uintmax_t>(kHubLogRotationBytes) + 1);
    EXPECT_EQ(readFile(dir / "hub.log.1").substr(0, 7), "current");
    // After the rotation the handle must be open on the new hub.log; one still on the renamed file
    // would add this text to hub.log.1.
    append(handle, "fresh");
    EXPECT_EQ(readFile(dir / "hub.log"), "fresh");
  }
}

TEST(HubLog, DirectoryInPlaceOfTheLogGivesNoHandle) {
  TempDir dir;
  fs::create_directories(dir / "hub.log");
  EXPECT_FALSE(openHubLogFile(dir.path()));
  EXPECT_TRUE(fs::is_directory(dir / "hub.log"));
}

// The log's folder and both generations are the user's alone, also when an
// earlier version left them open to others.
TEST(HubLog, FolderAndGenerationsAreTheUsersAlone) {
  TempDir home;
  const fs::path logsDir = hubLogsDir(home.path(), nullptr);
  fs::create_directories(logsDir);
  ::chmod(logsDir.c_str(), 0755);
  writeFile(logsDir / "hub.log", "old");
  writeFile(logsDir / "hub.log.1", "older");
  ::chmod((logsDir / "hub.log").c_str(), 0644);
  ::chmod((logsDir / "hub.log.1").c_str(), 0644);
  ASSERT_TRUE(openHubLogFile(logsDir));
  // The mask leaves out the set-id and sticky bits, which a folder can inherit from its parent.
  const auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(logsDir), fs::perms::owner_all);
  EXPECT_EQ(mode(logsDir / "hub.log"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode(logsDir / "hub.log.1"), fs::perms::owner_read | fs::perms::owner_write);

  TempDir fresh;
  const fs::path made = hubLogsDir(fresh.path(), nullptr);
  ASSERT_TRUE(openHubLogFile(made));
  // These are Kalvun, state and .local, all missing from the fresh home before the call.
  for (const fs::path& folder : {made, made.parent_path(), made.parent_path().parent_path()}) {
    EXPECT_EQ(mode(folder), fs::perms::owner_all) << folder;
  }
  EXPECT_EQ(mode(made / "hub.log"), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(HubFolders, OnlyFoldersThatHeldOursAreTidiedAway) {
  TempDir home;
  const fs::path library = home.path() / "Library";
  // Nothing of ours under ~/Library: the user's empty folders stay.
  fs::create_directories(library / "Logs");
  fs::create_directories(library / "Application Support");
  moveLegacyFolders(home.path(), home.path() / "data", home.path() / "logs");
  EXPECT_TRUE(fs::is_directory(library / "Logs"));
  EXPECT_TRUE(fs::is_directory(library / "Application Support"));
  EXPECT_FALSE(fs::exists(home.path() / "data"));

  // Ours there: moved, and the emptied folders go.
  writeFile(library / "Logs" / "Kalvun" / "hub.log", "old");
  moveLegacyFolders(home.path(), home.path() / "data", home.path() / "logs");
  EXPECT_EQ(fs::file_size(home.path() / "logs" / "hub.log"), 3u);
  EXPECT_FALSE(fs::exists(library));
}
