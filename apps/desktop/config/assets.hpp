// The front end's files compiled into the program (Brotli-compressed, read-only), how a
// request of the private scheme resolves to one of them, and the content policy of pages.
//
// The table is static and read-only: any thread may read it at any time without a lock.
// Each get() decompresses the file afresh.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ondrix::main {

struct EmbeddedFile {
  std::string_view path;  // the path key: "/" + path relative to the build output folder
  const unsigned char* data;
  std::size_t size;  // compressed size
};

struct PageHashes {
  std::string_view page;  // path key of an HTML page
  const std::string_view* hashes;
  std::size_t count;
};

// Written by the generator (embed_assets) over the front end's build output.
struct EmbeddedAssets {
  const EmbeddedFile* files;  // sorted by path key (byte order)
  std::size_t file_count;
  const std::string_view* global_hashes;  // "'sha256-<base64>'" of each module script
  std::size_t global_hash_count;
  const PageHashes* pages;  // sorted by page key
  std::size_t page_count;

  const EmbeddedFile* find(std::string_view key) const;
  // The decompressed bytes, or nothing when the key is absent (or the data is corrupt).
  std::optional<std::string> get(std::string_view key) const;
  // The page's own hashes (empty for a page without any, or an unknown key).
  std::vector<std::string> page_hashes(std::string_view key) const;
  std::vector<std::string> global_hash_list() const;
};

// The front end of ondrix-desktop (linked only when the window shell is built).
const EmbeddedAssets& embedded_front_end();

// The candidate's path components (empty and "." ones dropped), joined by "/" after "/".
std::string path_key(std::string_view candidate);

// "text/html", "text/javascript", "text/css", else "application/octet-stream".
std::string_view content_type_for(std::string_view key);

struct Asset {
  std::string key;
  std::string bytes;
  std::string_view content_type;
  bool page = false;  // an ".html" key: served with a Content-Security-Policy header
};

// Resolves the path of a request (no query or fragment): the path itself, then with
// ".html", then with "/index.html", then "index.html". Fails with "asset not found: <path>"
// when none exists.
Result<Asset, std::string> resolve_asset(const EmbeddedAssets& assets, std::string_view request_path);

// The policy of one page: `configured` with a script-src of 'self', the global hashes,
// the page's own hashes and, when given, 'nonce-<script_nonce>' for a script the shell
// puts into the page. Styles get no nonce: a nonce would switch off the configured
// 'unsafe-inline' that the pages' inline styles need.
std::string page_policy(std::string_view configured, const EmbeddedAssets& assets,
                        std::string_view page_key, std::string_view script_nonce = {});

// A fresh random nonce (base64 of 16 random bytes).
std::string make_nonce();

}  // namespace ondrix::main
