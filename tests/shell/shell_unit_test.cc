// Tests of the shell's parts that need no display: the asset server over the
// real embedded page, the page runtime's scripts, drop and address rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/common/asset_server.h"
#include "shell/common/embedded_file.h"
#include "shell/common/external_uri.h"
#include "shell/common/page_runtime.h"
#include "shell/gtk/file_drop.h"

namespace velmorin {
namespace {

TEST(AssetServerTest, EveryEmbeddedPageFileIsServedWithNoCacheHeaders) {
  // The handler is the file server wrapped in the no-cache layer, built the same way in the next
  // test; PageFiles() supplies the embedded page files that both the handler and the path list
  // come from.
  AssetHandler handler = NoCacheMiddleware(FileHandler(PageFiles()));
  // The empty path, "/" and "index.html" without a leading slash are each expected to serve the
  // start page, like "/index.html".
  std::vector<std::string> paths = {"", "/", "index.html"};
  for (const EmbeddedFile& file : PageFiles()) paths.push_back("/" + std::string(file.path));
  // The page's four files are all embedded.
  for (const char* expected :
       {"index.html", "assets/app.js", "assets/style.css", "assets/logo.png"}) {
    // Every expected file must appear among the paths built from PageFiles(); otherwise a missing
    // embed would just shrink the loop below instead of failing.
    EXPECT_NE(std::find(paths.begin(), paths.end(), std::string("/") + expected), paths.end())
        << expected;
  }
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    AssetResponse r = handler(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.body.empty());
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(r.Header("pragma"), "no-cache");
    EXPECT_EQ(r.Header("Expires"), "0");
    // Exactly three headers means the file handler adds none of its own, so only the no-cache
    // layer's three remain.
    EXPECT_EQ(r.headers.size(), 3u);
  }
  // Each extension has its own MIME type; the text types carry a UTF-8 charset and the PNG has
  // none.
  EXPECT_EQ(handler("/").mime, "text/html; charset=utf-8");
  EXPECT_EQ(handler("assets/app.js").mime, "text/javascript; charset=utf-8");
  EXPECT_EQ(handler("assets/style.css").mime, "text/css; charset=utf-8");
  EXPECT_EQ(handler("assets/logo.png").mime, "image/png");
}

TEST(AssetServerTest, UnknownPathsAre404AndStillUncached) {
  AssetHandler handler = NoCacheMiddleware(FileHandler(PageFiles()));
  // A missing file, a path with "..", a folder prefix and a name differing only in case must all
  // miss, so lookup is exact with no normalizing.
  for (const char* path : {"missing.js", "assets/../index.html", "assets/", "INDEX.HTML"}) {
    SCOPED_TRACE(path);
    AssetResponse r = handler(path);
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.body.empty());
    // The no-cache layer also covers error responses.
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache, no-store, must-revalidate");
  }
}

TEST(AssetServerTest, MiddlewareReplacesEarlierValues) {
  AssetHandler inner = [](const std::string&) {
    AssetResponse r;
    // The inner headers use other letter cases: "cache-control" and "EXPIRES" must be replaced,
    // not joined by a second copy, while the unrelated header stays.
    r.headers = {{"cache-control", "max-age=600"}, {"X-Other", "kept"}, {"EXPIRES", "never"}};
    return r;
  };
  AssetResponse r = NoCacheMiddleware(inner)("x");
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(r.Header("Expires"), "0");
  EXPECT_EQ(r.Header("X-Other"), "kept");
  // Four is the three no-cache headers plus X-Other; a duplicated Cache-Control or Expires would
  // make five or six.
  EXPECT_EQ(r.headers.size(), 4u);
}

TEST(AssetServerTest, PagePathFromUri) {
  struct Case {
    const char* uri;
    bool ok;
    const char* path;
  };
  // Only host "app" on this scheme is accepted, and "apple" shows the host is not prefix-matched.
  // Query and fragment are dropped, escapes are decoded (%2F becomes a slash), and a malformed
  // escape such as %zz is kept as it stands.
  const Case cases[] = {
      {"velmorin://app/index.html", true, "/index.html"},
      {"velmorin://app", true, ""},
      {"velmorin://app/", true, "/"},
      {"velmorin://app/assets/app.js?v=2#top", true, "/assets/app.js"},
      {"velmorin://app/a%20b%2Fc", true, "/a b/c"},
      {"velmorin://app/bad%zz", true, "/bad%zz"},
      {"velmorin://apple/index.html", false, ""},
      {"velmorin://other/index.html", false, ""},
      {"https://app/index.html", false, ""},
      {"about:blank", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // The sentinel is checked only on success, so what the call leaves in path on failure is not
    // tested.
    std::string path = "unchanged";
    EXPECT_EQ(PagePathFromUri(c.uri, &path), c.ok);
    if (c.ok) {
      EXPECT_EQ(path, c.path);
    }
  }
}

TEST(FileDropTest, PathsFromUriList) {
  // A CRLF-separated list: "#" comments, blank lines, other schemes and file URIs with a remote
  // host are skipped, "localhost" counts as local, the last line needs no line end, and escapes
  // decode to raw UTF-8 bytes.
  std::string list =
      "# a comment\r\n"
      "file:///tmp/plain.txt\r\n"
      "file:///tmp/with%20space%20and%20%C3%BC.bin\r\n"
      "\r\n"
      "https://example.invalid/not-a-file\r\n"
      "file://localhost/tmp/local-host\r\n"
      "file://elsewhere.invalid/tmp/remote\r\n"
      "file:///tmp/last-without-newline";
  EXPECT_EQ(PathsFromUriList(list),
            (std::vector<std::string>{"/tmp/plain.txt", "/tmp/with space and \xC3\xBC.bin",
                                      "/tmp/local-host", "/tmp/last-without-newline"}));
  // Empty input gives no paths.
  EXPECT_TRUE(PathsFromUriList("").empty());
}

TEST(ExternalUriTest, OnlyWebAndMailAddressesLeave) {
  struct Case {
    const char* uri;
    bool allowed;
  };
  // Allowed: http or https with a host, in any letter case, and mailto with something after the
  // colon. Rejected: other schemes, https without a host, any text with a line break, and empty
  // text.
  const Case cases[] = {
      {"https://www.velmorin.example/download", true},
      {"HTTP://example.invalid/", true},
      {"mailto:?subject=a%20b&body=x", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"velmorin://app/index.html", false},
      {"smb://host/share", false},
      {"https:no-host", false},
      {"https://example.invalid/\nsecond", false},
      {"mailto:", false},
      {"", false},
      {"no scheme at all", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(IsAllowedExternalUri(c.uri), c.allowed);
  }
}

TEST(PageRuntimeTest, ScriptsCarryValidJsonOnly) {
  // A reply that is not valid JSON would break the page's script: it is
  // turned into a rejection.
  EXPECT_EQ(ReplyScript(7, true, "{\"a\":1}"),
            "window.__velmorin && window.__velmorin.reply(7, true, {\"a\":1});");
  // The fallback message is itself a JSON string, so the injected script still parses.
  EXPECT_EQ(ReplyScript(8, true, "{oops"),
            "window.__velmorin && window.__velmorin.reply(8, false, \"invalid reply from the "
            "backend\");");
  // Event arguments are always a list; no arguments is an empty list.
  EXPECT_EQ(EmitScript("confirm-close-transfer", nullptr),
            "window.__velmorin && window.__velmorin.emit(\"confirm-close-transfer\", []);");
  // Arguments are serialized compactly, with quotes inside strings escaped.
  EXPECT_EQ(EmitScript("x", nlohmann::ordered_json::array({1, "a\"b"})),
            "window.__velmorin && window.__velmorin.emit(\"x\", [1,\"a\\\"b\"]);");
  // Bytes that are not UTF-8 do not throw.
  EXPECT_NO_THROW(EmitScript("x", nlohmann::ordered_json::array({std::string("\xff")})));
  // The runtime is a filled-in template: the method names appear as a JSON array and neither
  // placeholder may be left behind.
  std::string runtime = BuildPageRuntime({"GetAppVersion", "UploadFile"});
  EXPECT_NE(runtime.find("[\"GetAppVersion\",\"UploadFile\"]"), std::string::npos);
  EXPECT_EQ(runtime.find("__METHODS__"), std::string::npos);
  EXPECT_EQ(runtime.find("__HANDLER__"), std::string::npos);
}

}  // namespace
}  // namespace velmorin
