// The client library on its own: without a daemon every call fails quietly
// and promptly, and events behave as reference-counted values.
#include <AppKit/NSPasteboard.h>
#include <ApplicationServices/ApplicationServices.h>
#include <CoreFoundation/CFSupport.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// Checks what callers of the AppKit and ApplicationServices functions get when no daemon answers,
// then tests events and pasteboard items by themselves. The two daemon tests each make a temporary
// folder, point DESKTOP_SERVICES_SOCKET at a path inside it, and only then call the library. The
// variable stays set when a test ends, so a test that depends on it must set its own path first.
class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/desktop-client-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array. The result points into that array and is copied into path_ before the array goes
    // away.
    path_ = mkdtemp(tmpl);
  }
  ~TempFolder() {
    // A bound socket leaves its file behind after close, so the folder may not be empty and has to
    // be removed recursively.
    std::string cmd = "rm -rf '" + path_ + "'";
    (void)!std::system(cmd.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

CFDictionaryRef promptOptions() {
  const void* keys[] = {kAXTrustedCheckOptionPrompt};
  const void* values[] = {kCFBooleanTrue};
  return CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                            &kCFTypeDictionaryValueCallBacks);
}

// Every call that needs the daemon, with the answers a client must get when
// it cannot have one.
void expectEveryCallFails() {
  EXPECT_FALSE(AXIsProcessTrusted());
  CFOwned<CFDictionaryRef> options(promptOptions());
  EXPECT_FALSE(AXIsProcessTrustedWithOptions(options.get()));
  EXPECT_EQ(CGEventSourceCreate(kCGEventSourceStateHIDSystemState), nullptr);
  // Building an event needs no daemon, so this must succeed. Posting returns nothing, so the test
  // can only show that the call comes back.
  CGEventRef event = CGEventCreateKeyboardEvent(nullptr, 9, true);
  ASSERT_NE(event, nullptr);
  CGEventPost(kCGHIDEventTap, event);
  CFRelease(event);

  NSPasteboard* pasteboard = NSPasteboard::generalPasteboard();
  // A failed call gives -1, which cannot be confused with the count 0 of an untouched pasteboard.
  EXPECT_EQ(pasteboard->changeCount(), -1);
  EXPECT_FALSE(pasteboard->pasteboardItems().has_value());
  EXPECT_EQ(pasteboard->clearContents(), -1);
  EXPECT_FALSE(pasteboard->setStringForType("x", NSPasteboardTypeString));
  NSPasteboardItem item;
  item.setStringForType("x", NSPasteboardTypeString);
  EXPECT_FALSE(pasteboard->writeObjects({item}));
  EXPECT_FALSE(pasteboard->stringForType(NSPasteboardTypeString).has_value());
}

// Every call fails; one line, for the whole process, says why.
TEST(DesktopClientTest, NoDaemonMeansFailuresAndOneLine) {
  TempFolder folder;
  const std::string path = folder.path() + "/absent.sock";
  setenv("DESKTOP_SERVICES_SOCKET", path.c_str(), 1);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  expectEveryCallFails();
  expectEveryCallFails();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The folder exists but nothing creates absent.sock, hence the system's text for ENOENT. Both
  // rounds of calls ran under the capture, so a second report would break the equality.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "desktop services not running: no desktop services at " + path + " (No such file or directory)\n");
}

TEST(DesktopClientTest, DaemonThatNeverAnswersIsGivenUpOn) {
  TempFolder folder;
  std::string path = folder.path() + "/mute.sock";
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy is unbounded, so the path must stay short: the template's 26 characters plus the 10
  // of "/mute.sock" fit easily.
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  setenv("DESKTOP_SERVICES_SOCKET", path.c_str(), 1);
  // Connections queue in the backlog and nobody ever answers them.
  EXPECT_FALSE(AXIsProcessTrusted());
  EXPECT_EQ(CGEventSourceCreate(kCGEventSourceStateHIDSystemState), nullptr);
  close(listener);
}

TEST(DesktopClientTest, KeyboardEventsAreReferenceCountedValues) {
  CGEventRef event = CGEventCreateKeyboardEvent(nullptr, 36, false);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(CGEventGetFlags(event), 0u);
  CGEventSetFlags(event, kCGEventFlagMaskCommand);
  EXPECT_EQ(CGEventGetFlags(event), kCGEventFlagMaskCommand);
  CGEventSetFlags(event, 0);
  EXPECT_EQ(CGEventGetFlags(event), 0u);
  // CFRetain returns its argument, so the count covers the creator's reference and this new one.
  // The two releases below balance them.
  EXPECT_EQ(CFGetRetainCount(CFRetain(event)), 2);
  CFRelease(event);
  // An event is no event source.
  EXPECT_EQ(CGEventCreateKeyboardEvent(reinterpret_cast<CGEventSourceRef>(event), 9, true), nullptr);
  CFRelease(event);
}

TEST(DesktopClientTest, PasteboardItemKeepsTypeOrderAndReplaces) {
  NSPasteboardItem item;
  item.setStringForType("a", "public.png");
  item.setDataForType(NSData{0, 255}, "public.tiff");
  // Setting a type again replaces its value but keeps its place, so public.png still comes before
  // public.tiff.
  item.setStringForType("b", "public.png");
  EXPECT_EQ(item.types(), (std::vector<NSPasteboardType>{"public.png", "public.tiff"}));
  EXPECT_EQ(item.stringForType("public.png"), "b");
  EXPECT_EQ(item.dataForType("public.tiff"), (NSData{0, 255}));
  EXPECT_FALSE(item.dataForType(NSPasteboardTypeString).has_value());
}

}  // namespace
