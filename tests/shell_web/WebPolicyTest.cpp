/*
 * Checks the decisions about web content by calling them directly: the tests hand literal URLs,
 * host names, file names or messages to a function and compare what it returns, and no web view is
 * created. Most rules live in table rows, and the loops print the row on failure, so a new case is
 * usually just a new row. The download tests belong together: a suggestion is first reduced to the
 * page's own name or to nothing, and with nothing left the default name follows the data URL's
 * media type. The folder test works on real directories because its answer depends on which ones
 * exist.
 */
#include "WebPolicy.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

struct NavigationCase {
  const char* name;
  // True settles the matter alone: a plain hub link and a request without any URL are both
  // expected to download.
  bool shouldPerformDownload;
  std::optional<std::string> url;
  NavigationPolicy expected;
};

TEST(WebPolicy, NavigationPolicyTable) {
  const NavigationCase cases[] = {
    {"download attribute on a hub link", true, "http://127.0.0.1:8444/report.csv", NavigationPolicy::download},
    {"download verdict without a URL", true, std::nullopt, NavigationPolicy::download},
    {"data URL", false, "data:image/png;base64,iVBORw0KGgo=", NavigationPolicy::download},
    {"data URL in upper case", false, "DATA:text/plain,hello", NavigationPolicy::download},
    {"data URL in mixed case", false, "DaTa:,x", NavigationPolicy::download},
    {"hub page", false, "http://127.0.0.1:8444/", NavigationPolicy::allow},
    {"remote https in the main frame", false, "https://example.com/docs", NavigationPolicy::allow},
    {"blob without download attribute", false, "blob:http://127.0.0.1:8444/3f1c", NavigationPolicy::allow},
    {"about:blank", false, "about:blank", NavigationPolicy::allow},
    {"no URL", false, std::nullopt, NavigationPolicy::allow},
    {"empty URL", false, "", NavigationPolicy::allow},
    {"no scheme", false, "/relative/path", NavigationPolicy::allow},
    {"scheme-like text that is not one", false, "da ta:x", NavigationPolicy::allow},
    {"scheme that only starts with data", false, "database:x", NavigationPolicy::allow},
    {"data inside the path, not the scheme", false, "http://host/data:x", NavigationPolicy::allow},
  };
  for (const auto& c : cases) {
    // The view borrows the string held in the table row, which outlives the call. A missing URL
    // stays missing here instead of turning into an empty one.
    const auto url = c.url ? std::optional<std::string_view>(*c.url) : std::nullopt;
    EXPECT_EQ(decideNavigationPolicy(c.shouldPerformDownload, url), c.expected) << c.name;
  }
}

// This is an allow-list: http and https pass in any letter case, and whatever else comes is
// refused, including a URL that is missing, empty or without a scheme. "httpx" shows that a
// matching start is not enough.
TEST(WebPolicy, NewWindowRequestsReachTheBrowserOnlyForWebSchemes) {
  const struct {
    std::optional<std::string> url;
    bool opens;
  } cases[] = {
    {"https://example.com/", true},
    {"http://example.com/page?q=1", true},
    {"HTTPS://EXAMPLE.COM/", true},
    {"Http://example.com/", true},
    {"mailto:someone@example.com", false},
    {"file:///etc/passwd", false},
    {"data:text/html,<p>x</p>", false},
    {"javascript:alert(1)", false},
    {"about:blank", false},
    {"httpx://example.com/", false},
    {"//example.com/", false},
    {"", false},
    {std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto url = c.url ? std::optional<std::string_view>(*c.url) : std::nullopt;
    // The message tests the optional first, since dereferencing an empty one is undefined.
    EXPECT_EQ(shouldOpenNewWindowInBrowser(url), c.opens) << (c.url ? *c.url : "<no URL>");
  }
}

TEST(WebPolicy, OnlyTheTwoLocalHostTextsAreTrusted) {
  EXPECT_TRUE(trustsServerCertificateForHost("127.0.0.1"));
  EXPECT_TRUE(trustsServerCertificateForHost("localhost"));
  // The host is compared as exact text, without resolving it or folding its case. Other spellings
  // of the loopback address fail for that reason, and "127.0.0.1.example.com" would slip through a
  // comparison of the start alone.
  for (const char* host : {"127.0.0.2", "127.1", "::1", "[::1]", "LOCALHOST", "Localhost", "localhost.",
                            "localhost.localdomain", "127.0.0.1.example.com", "example.com", ""}) {
    EXPECT_FALSE(trustsServerCertificateForHost(host)) << host;
  }
}

TEST(WebPolicy, UrlSchemeIsLowerCasedAndNeedsValidSyntax) {
  EXPECT_EQ(urlScheme("HTTPS://x"), "https");
  // '-', '+' and '.' may follow the first letter. The result ends before the first colon and does
  // not include it.
  EXPECT_EQ(urlScheme("view-source+x.y:z"), "view-source+x.y");
  EXPECT_EQ(urlScheme("mailto:a@b"), "mailto");
  // No value comes back when nothing stands before the colon, when the first character is a digit,
  // or when there is no colon.
  EXPECT_EQ(urlScheme(":nothing"), std::nullopt);
  EXPECT_EQ(urlScheme("1http://x"), std::nullopt);
  EXPECT_EQ(urlScheme("no colon at all"), std::nullopt);
}

TEST(WebPolicy, SaveDialogNameFallsBackOnlyWhenTheSuggestionIsEmpty) {
  EXPECT_EQ(defaultDownloadName(""), "kalvun-export.png");
  EXPECT_EQ(defaultDownloadName("", "data:image/png;base64,AAAA"), "kalvun-export.png");
  EXPECT_EQ(defaultDownloadName("report.csv"), "report.csv");
  // Only emptiness counts, not blankness: a single space is kept as a name and not trimmed.
  EXPECT_EQ(defaultDownloadName(" "), " ");
  EXPECT_EQ(defaultDownloadName("图像.png"), "图像.png");
}

// Suggestions observed from the engine for data URLs without a name of their
// own, beside names that the page chose.
TEST(WebPolicy, EngineInventedNamesForDataUrlsCountAsNoSuggestion) {
  // The invented names follow the text after the last slash of the decoded URL, with some
  // characters turned into '_' and sometimes an extension added. "a%20b/c%2Fd" decodes to "a
  // b/c/d" and leaves "d"; in "data:image/png;base64,..." the last slash is the one in the media
  // type, which leaves "png;base64,..." plus ".png".
  const struct {
    const char* url;
    const char* suggestion;
    // Empty means that the page chose no name. The ".tar.gz" row starts like an invented name but
    // is kept, so the extension matters too. Outside data URLs the suggestion passes unchanged,
    // even "3f1c", the last segment of its own blob URL.
    const char* expected;
  } cases[] = {
    {"data:image/png;base64,iVBORw0KGgo=", "png;base64,iVBORw0KGgo=.png", ""},
    {"data:,hello", "data_,hello", ""},
    {"data:text/plain;base64,aGk/Pz8/Pz8=", "Pz8=", ""},
    {"data:text/plain,a%20b/c%2Fd", "d", ""},
    {"data:application/octet-stream,abc", "octet-stream,abc", ""},
    {"DATA:image/png;base64,AAAA", "png;base64,AAAA.png", ""},
    {"data:image/png;base64,iVBORw0KGgo=", "", ""},
    {"data:image/svg+xml;utf8,<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\"/>", "_.svg", ""},
    {"data:image/svg+xml,%3Csvg%20xmlns%3D%22http%3A%2F%2Fwww.w3.org%2F2000%2Fsvg%22%3E%3C%2Fsvg%3E", "svg_", ""},
    {"data:application/json,%7B%22x%22%3A1%2C%22y%22%3A%5B2%5D%7D", "json,{_x__1,_y__[2]}.json", ""},
    {"data:application/json,{\"x\":1,\"y\":\"a/b\",\"z\":\"y\"}", "b_,_z___y_}.json", ""},
    {"data:text/html,<b>x</b>", "b_.html", ""},
    {"data:text/plain;charset=utf-8,%E4%BD%A0%E5%A5%BD%2F%E4%B8%96%E7%95%8C%3F*%7C", "世界___", ""},
    {"data:text/plain;charset=utf-8,%E4%BD%A0%E5%A5%BD/%E4%B8%96%E7%95%8C?", "世界", ""},  // '?' ends the path
    {"data:image/png;base64,iVBORw0KGgo=", "报告.png", "报告.png"},
    {"data:application/json,{\"a\":\"b/c\"}", "file.json", "file.json"},
    {"data:image/png;base64,iVBORw0KGgo=", "x.png", "x.png"},
    {"data:image/png;base64,iVBORw0KGgo=", "kalvun-chart.png", "kalvun-chart.png"},
    {"data:image/png;base64,iVBORw0KGgo=", "png;base64,iVBORw0KGgo=.tar.gz", "png;base64,iVBORw0KGgo=.tar.gz"},
    {"http://127.0.0.1:8444/file.txt", "file.txt", "file.txt"},
    {"blob:http://127.0.0.1:8444/3f1c", "3f1c", "3f1c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pageSuggestedFileName(c.url, c.suggestion), c.expected) << c.url << " / " << c.suggestion;
    // A name that was kept must also survive the next step unchanged. Rows expecting nothing are
    // left out because their final name depends on the media type, which the next test covers.
    if (*c.expected) {
      EXPECT_EQ(defaultDownloadName(pageSuggestedFileName(c.url, c.suggestion), c.url), c.expected);
    }
  }
}

// The type ends at the first ';' or ',', so "data:text/csv,a,b" is text/csv. The extension is not
// simply the subtype: jpeg gives "jpg", svg+xml gives "svg" and plain gives "txt".
TEST(WebPolicy, DataUrlsWithoutANameGetTheExtensionOfTheirMediaType) {
  const struct {
    const char* url;
    const char* expected;
  } cases[] = {
      {"data:image/png;base64,iVBORw0KGgo=", "kalvun-export.png"},
      {"data:application/json,{\"x\":1}", "kalvun-export.json"},
      {"data:text/plain;charset=utf-8,hi", "kalvun-export.txt"},
      {"data:text/csv,a,b", "kalvun-export.csv"},
      {"data:application/pdf;base64,JVBERi0=", "kalvun-export.pdf"},
      {"data:image/svg+xml;utf8,<svg/>", "kalvun-export.svg"},
      {"DATA:Image/SVG+XML;base64,PHN2Zy8+", "kalvun-export.svg"},  // letter case of scheme and type
      {"data:image/jpeg;base64,/9j/", "kalvun-export.jpg"},
      {"data:,hello", "kalvun-export.txt"},  // no type: text/plain
      {"data:;base64,aGk=", "kalvun-export.txt"},
      {"data:application/x-unheard-of,abc", "kalvun-export.png"},  // unknown: the default name
      {"data:application/octet-stream,abc", "kalvun-export.png"},
      {"http://127.0.0.1:8444/export", "kalvun-export.png"},  // not a data URL
      {"", "kalvun-export.png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(defaultDownloadName("", c.url), c.expected) << c.url;
    EXPECT_EQ(defaultDownloadName("报告.csv", c.url), "报告.csv") << c.url;  // a name of the page's wins
  }
}

TEST(WebPolicy, SaveDialogStartsInTheLastFolderElseDownloadsElseHome) {
  const TempDir dir;
  const std::string last = (dir / "last").string();
  const std::string downloads = (dir / "下载").string();
  const std::string home = dir.path().string();
  // Never created, so this path stands for a folder that has since disappeared.
  const std::string gone = (dir / "gone").string();
  std::filesystem::create_directory(last);
  std::filesystem::create_directory(downloads);
  EXPECT_EQ(downloadStartFolder("", downloads, home), downloads);
  EXPECT_EQ(downloadStartFolder(last, downloads, home), last);
  EXPECT_EQ(downloadStartFolder(gone, downloads, home), downloads);  // the last folder was removed
  EXPECT_EQ(downloadStartFolder(gone, gone, home), home);            // no downloads folder either
  // An empty string is passed over just like a folder that does not exist.
  EXPECT_EQ(downloadStartFolder("", "", home), home);
}

TEST(WebPolicy, ThemeMessagesPinOnlyTheExactWords) {
  EXPECT_EQ(appearanceForThemeMessage("light"), Appearance::Light);
  EXPECT_EQ(appearanceForThemeMessage("dark"), Appearance::Dark);
  // Neither case nor surrounding spaces are forgiven. "system" is no special word here: it ends at
  // System the same way as "auto" or an empty message.
  for (const char* other : {"Dark", "LIGHT", "system", "", " dark", "dark ", "auto"}) {
    EXPECT_EQ(appearanceForThemeMessage(other), Appearance::System) << '"' << other << '"';
  }
}

}  // namespace

// Navigations to the hub's port over HTTP become the shell's scheme; other
// ports, hosts and schemes stay as they are.
TEST(WebPolicy, TheHubsHttpAddressesBecomeTheShellsScheme) {
  const struct {
    const char* url;
    std::optional<std::string> address;
  } cases[] = {
    {"http://127.0.0.1:8444/", "ombrel://hub/"},
    {"http://127.0.0.1:8444", "ombrel://hub/"},
    {"HTTP://LocalHost:8444/api/status?x=1#top", "ombrel://hub/api/status?x=1#top"},
    {"http://127.0.0.1:8444?after-auth", "ombrel://hub/?after-auth"},
    {"http://127.0.0.1:8445/", std::nullopt},
    {"http://127.0.0.2:8444/", std::nullopt},
    {"http://user@127.0.0.1:8444/", std::nullopt},
    {"https://127.0.0.1:8444/", std::nullopt},
    {"ombrel://hub/", std::nullopt},
    {"http://127.0.0.1:84444/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hubSchemeAddressFor(c.url, 8444), c.address) << c.url;
}
