/*
 * Checks how the embedded front end is read and served, with a small generated table compared
 * against the fixture files it was made from. A request path is turned into a key, the key is
 * looked up and unpacked, and a path that names no file gets the single page. The policy tests
 * then add the table's script hashes and an optional nonce to the configured policy. The last test
 * repeats the main checks on the real front end when the build has one.
 */
#include "apps/desktop/config/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>

#include "apps/desktop/config/app_config.hpp"
#include "tests/support/sandbox.hpp"

namespace ondrix::main {

const EmbeddedAssets& test_front_end();  // generated from tests/desktop/config/fixtures/front_end

namespace {

// Points into the source tree, so the embedded bytes are compared with the original files and not
// with another copy from the table.
const std::string kFixture = std::string(ONDRIX_SOURCE_DIR) + "/tests/desktop/config/fixtures/front_end";

// Takes a path without a leading slash, which is why callers pass a table key through substr(1).
std::string fixture(const std::string& relative) {
  return ondrix::testing::read_whole_file(kFixture + "/" + relative);
}

// Computes the hash source of a content security policy independently of the table: the SHA-256
// digest in base64, inside single quotes.
std::string sha256_source(const std::string& data) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  // 32 bytes give 44 base64 characters and a closing NUL, which fit in the 64 bytes; the returned
  // length leaves out the NUL.
  const int n = EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

TEST(EmbeddedAssets, TableHoldsEveryFileCompressedUnderItsKey) {
  const auto& assets = test_front_end();
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < assets.file_count; ++i) keys.emplace_back(assets.files[i].path);
  // The order counts as well: the keys come sorted by path.
  EXPECT_EQ(keys, (std::vector<std::string>{"/assets/index-Tst0001.js", "/assets/index-Tst0002.css",
                                            "/index.html", "/progress/index.html"}));
  for (const auto& key : keys) {
    auto bytes = assets.get(key);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(*bytes, fixture(key.substr(1))) << key;
  }
  EXPECT_FALSE(assets.get("/missing.js").has_value());
  EXPECT_FALSE(assets.get("index.html").has_value()) << "keys begin with /";

  // The module script's digest, as the page's policy needs it.
  ASSERT_EQ(assets.global_hash_count, 1u);
  EXPECT_EQ(std::string(assets.global_hashes[0]), sha256_source(fixture("assets/index-Tst0001.js")));
  // 8 characters for 'sha256- with its opening quote, 44 of base64 and the closing quote make 53.
  EXPECT_EQ(assets.global_hashes[0].size(), 53u);
  EXPECT_TRUE(assets.page_hashes("/index.html").empty());
}

TEST(EmbeddedAssets, CorruptDataReadsAsAbsent) {
  const unsigned char garbage[] = {0xff, 0xff, 0xff, 0x00, 0x01};
  // Five bytes that are no valid compressed data, under a key that does exist.
  const EmbeddedFile files[] = {{"/index.html", garbage, sizeof(garbage)}};
  const EmbeddedAssets broken{files, 1, nullptr, 0, nullptr, 0};
  EXPECT_FALSE(broken.get("/index.html").has_value());
  // The request reaches the entry but cannot unpack it. The error says so, which sets a damaged
  // table apart from an asset that is not there.
  auto r = resolve_asset(broken, "/");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("corrupt"), std::string::npos);
}

TEST(ResolveAsset, RequestPathsToFiles) {
  struct Case {
    const char* request;
    const char* key;
    const char* content_type;
  };
  // A key is tried as given, with .html added, or with /index.html added, so /index and /progress
  // both find a page. Double slashes and single dots drop out of the path, and letter case counts,
  // so .JS names no file. The two dots in /../../etc/passwd are not resolved; they match no key
  // and lead to the single page.
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},  // via "/index.html" appended to the empty path
      {"/index", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/assets/index-Tst0001.js", "/assets/index-Tst0001.js", "text/javascript"},
      {"/assets/index-Tst0002.css", "/assets/index-Tst0002.css", "text/css"},
      {"assets//index-Tst0002.css", "/assets/index-Tst0002.css", "text/css"},
      {"/./assets/./index-Tst0001.js", "/assets/index-Tst0001.js", "text/javascript"},
      {"/progress", "/progress/index.html", "text/html"},
      {"/progress/", "/progress/index.html", "text/html"},
      // Anything that names no file is the single page.
      {"/settings", "/index.html", "text/html"},
      {"/no/such/file.js", "/index.html", "text/html"},
      {"/assets/", "/index.html", "text/html"},
      {"/../../etc/passwd", "/index.html", "text/html"},
      {"/assets/index-Tst0001.JS", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto r = resolve_asset(test_front_end(), c.request);
    ASSERT_TRUE(r.ok()) << c.request << ": " << r.error();
    EXPECT_EQ(r->key, c.key) << c.request;
    EXPECT_EQ(r->content_type, c.content_type) << c.request;
    // The page flag must be true exactly for HTML, the content that carries a page policy.
    EXPECT_EQ(r->page, std::string(c.content_type) == "text/html") << c.request;
    EXPECT_EQ(r->bytes, fixture(std::string(c.key).substr(1))) << c.request;
  }
}

TEST(ResolveAsset, WithoutAnIndexNothingIsFound) {
  const auto& full = test_front_end();
  // The table is sorted, so its first two entries are the script and the style sheet, and both
  // pages fall outside the count.
  const EmbeddedAssets no_index{full.files, 2, nullptr, 0, nullptr, 0};  // the two assets only
  auto r = resolve_asset(no_index, "/anything");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "asset not found: /anything");
}

TEST(PathKey, ComponentsJoined) {
  // Empty components, single dots and a trailing slash are dropped, while ".." is kept as an
  // ordinary name: "../x" gives "/../x".
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "/index.html"}, {"a//b/", "/a/b"}, {"./a/./b", "/a/b"}, {"", "/"}, {"../x", "/../x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(path_key(in), out) << in;
}

TEST(PagePolicy, ScriptSourcesGetTheHashesAndTheNonce) {
  const auto& assets = test_front_end();
  const std::string hash = std::string(assets.global_hashes[0]);
  const std::string configured = configured_content_security_policy();
  // The configured policy has no script-src, so one is appended that starts with 'self' and then
  // lists the hash.
  EXPECT_EQ(page_policy(configured, assets, "/index.html"), configured + "; script-src 'self' " + hash);
  EXPECT_EQ(page_policy(configured, assets, "/index.html", "abc"),
            configured + "; script-src 'self' " + hash + " 'nonce-abc'");
  // An existing script-src is extended in place and keeps its own sources; no second directive is
  // added.
  EXPECT_EQ(page_policy("default-src 'self'; script-src 'self' blob:", assets, "/index.html"),
            "default-src 'self'; script-src 'self' blob: " + hash);
}

TEST(PagePolicy, NoncesAreFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    const std::string n = make_nonce();
    EXPECT_EQ(n.size(), 24u);
    // insert() reports false for a value already in the set, so one repeat among the 16 fails the
    // test.
    EXPECT_TRUE(seen.insert(n).second) << "repeated nonce " << n;
  }
}

#ifdef ONDRIX_HAVE_FRONT_END
// The program's real front end, as the build embedded it.
TEST(EmbeddedFrontEnd, PageModuleAndStyleSheet) {
  const auto& assets = embedded_front_end();
  auto page = resolve_asset(assets, "/");
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_NE(page->bytes.find("<title>Ondrix</title>"), std::string::npos);
  EXPECT_NE(page->bytes.find("id=\"app\""), std::string::npos);

  // The file names carry a part that changes with the build, so the keys are found by their prefix
  // and ending.
  std::string script_key, style_key;
  for (std::size_t i = 0; i < assets.file_count; ++i) {
    const std::string key(assets.files[i].path);
    if (key.rfind("/assets/index-", 0) == 0 && key.ends_with(".js")) script_key = key;
    if (key.rfind("/assets/index-", 0) == 0 && key.ends_with(".css")) style_key = key;
  }
  ASSERT_FALSE(script_key.empty());
  ASSERT_FALSE(style_key.empty());
  // The page must refer to the very keys in the table, or the browser would ask for files that are
  // not embedded.
  EXPECT_NE(page->bytes.find("src=\"" + script_key + "\""), std::string::npos);
  EXPECT_NE(page->bytes.find("href=\"" + style_key + "\""), std::string::npos);
  auto script = resolve_asset(assets, script_key);
  ASSERT_TRUE(script.ok());
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_FALSE(script->page);
  ASSERT_EQ(assets.global_hash_count, 1u);
  // Hashes the script as it is served; a browser compares that digest with the policy, and a
  // mismatch would block the script.
  EXPECT_EQ(std::string(assets.global_hashes[0]), sha256_source(script->bytes));
  // Only success is checked here for a request with a query.
  EXPECT_EQ(resolve_asset(assets, "/?progress=4").ok(), true);
}
#endif

}  // namespace
}  // namespace ondrix::main
