/*
 * Checks how the bundle, its resources and a development checkout are located from paths. The
 * bundle layout and last-component tests work on path text alone, while the resource and project
 * root tests build a tree in a temporary directory, change it step by step and ask again after
 * each change.
 */
#include "ResourcePaths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

// The mode is set after writing because a newly written file gets no execute bit; chmod also
// ignores the umask, so the tests get exactly the mode they name.
void makeRuntime(const fs::path& resources, mode_t mode) {
  writeFile(resources / "runtime" / "node", "#!/bin/sh\n");
  ::chmod((resources / "runtime" / "node").c_str(), mode);
}

void makeEntryScript(const fs::path& resources) { writeFile(resources / "hub" / "dist" / "audio" / "index.js", ""); }

}  // namespace

TEST(ResourcePaths, BundleLayout) {
  // The bundle is found by going up from the executable past MacOS and Contents; Resources is the
  // sibling of MacOS.
  const MainBundle inApp = mainBundleForExecutable("/x/apps/OrvaneAudio.app/Contents/MacOS/OrvaneAudio");
  EXPECT_EQ(inApp.bundlePath, "/x/apps/OrvaneAudio.app");
  EXPECT_EQ(inApp.resourcesDir, fs::path("/x/apps/OrvaneAudio.app/Contents/Resources"));
  // Without the bundle layout around it, the executable's own directory serves as both results.
  const MainBundle bare = mainBundleForExecutable("/usr/local/bin/OrvaneAudio");
  EXPECT_EQ(bare.bundlePath, "/usr/local/bin");
  EXPECT_EQ(bare.resourcesDir, fs::path("/usr/local/bin"));
}

TEST(ResourcePaths, ResourcesNeedExecutableRuntimeAndEntryScript) {
  TempDir dir;
  const fs::path resources = dir / "Resources";
  fs::create_directories(resources);
  EXPECT_EQ(bundledResourcesDir(std::nullopt), std::nullopt);
  EXPECT_EQ(bundledResourcesDir(resources), std::nullopt);

  // Entry script present, runtime not executable: still none.
  makeEntryScript(resources);
  // 0644 has no execute bit, so the runtime exists but does not qualify.
  makeRuntime(resources, 0644);
  EXPECT_EQ(bundledResourcesDir(resources), std::nullopt);

  // Made executable later: the next read sees it.
  ::chmod((resources / "runtime" / "node").c_str(), 0755);
  // The same path gave no result a moment ago, so an answer remembered between calls would fail
  // here.
  EXPECT_EQ(bundledResourcesDir(resources), resources);

  // Entry script removed again: none.
  fs::remove(resources / "hub" / "dist" / "audio" / "index.js");
  EXPECT_EQ(bundledResourcesDir(resources), std::nullopt);

  // A directory named like the runtime is no runtime.
  makeEntryScript(resources);
  // The regular file has to go first, since a directory cannot be created over it.
  fs::remove(resources / "runtime" / "node");
  // Directories normally carry execute bits too, so a test of permissions alone would accept this
  // one.
  fs::create_directories(resources / "runtime" / "node");
  EXPECT_EQ(bundledResourcesDir(resources), std::nullopt);
}

// A non-empty value is returned as text: the path need not exist or be absolute, and its trailing
// separator stays.
TEST(ResourcePaths, ProjectRootFromEnvironmentIsVerbatim) {
  EXPECT_EQ(devProjectRoot("/does/not/exist/", "/x/a/b/c/App.app"), "/does/not/exist/");
  EXPECT_EQ(devProjectRoot("relative root", "/x/a/b/c/App.app"), "relative root");
}

TEST(ResourcePaths, ProjectRootIsTheBundlesFourthAncestorWithPackageJson) {
  TempDir dir;
  const fs::path root = dir / "check out";
  // Going up from OrvaneAudio.app: apps, bundle, build, then "check out" as the fourth ancestor.
  const fs::path bundle = root / "build" / "bundle" / "apps" / "OrvaneAudio.app";
  fs::create_directories(bundle);
  // A null and an empty environment value both count as unset and lead to the search from the
  // bundle.
  for (const char* empty : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_EQ(devProjectRoot(empty, bundle), std::nullopt);
  }
  writeFile(root / "package.json", "{}");
  for (const char* empty : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_EQ(devProjectRoot(empty, bundle), root.string());
  }
  // A trailing separator on the bundle path changes nothing.
  EXPECT_EQ(devProjectRoot(nullptr, bundle.string() + "/"), root.string());
}

// A trailing separator does not count as a component, unlike in std::filesystem's parent_path,
// which would turn "/a/b/c/" into "/a/b/c". The root is its own parent.
TEST(ResourcePaths, RemovingLastPathComponent) {
  EXPECT_EQ(removingLastPathComponent("/a/b/c"), "/a/b");
  EXPECT_EQ(removingLastPathComponent("/a/b/c/"), "/a/b");
  EXPECT_EQ(removingLastPathComponent("/a"), "/");
  EXPECT_EQ(removingLastPathComponent("/"), "/");
}
