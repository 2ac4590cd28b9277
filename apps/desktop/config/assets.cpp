/*
 * Serves the front end from a table of Brotli-compressed files built into the program, and writes
 * the content policy for its pages. resolve_asset turns a request path into candidate keys with
 * path_key, looks each up by binary search and unpacks the first hit. The key it returns also
 * selects the script hashes that page_policy adds to the configured policy. make_nonce supplies
 * random text of the kind page_policy accepts as a script nonce.
 */
#include "apps/desktop/config/assets.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <brotli/decode.h>

namespace ondrix::main {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Encodes three bytes as four characters and pads the last group with "=": 16 bytes give 24
// characters ending in "==".
std::string base64(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    // Bytes past the end count as zero here; the checks below put "=" in their places.
    const unsigned v = (data[i] << 16) | (i + 1 < size ? data[i + 1] << 8 : 0) | (i + 2 < size ? data[i + 2] : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < size ? kAlphabet[v & 63] : '=');
  }
  return out;
}

// Unpacks a whole stream in 16 KiB steps. Gives nothing if the decoder cannot be created or the
// data is damaged, cut short or followed by extra bytes.
std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t in_left = size;
  const uint8_t* in = data;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  char chunk[16384];
  // Continues only while the decoder has more output to give. All input is supplied at the start,
  // so a request for more input means a truncated stream and ends the loop as a failure.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t out_left = sizeof(chunk);
    auto* next_out = reinterpret_cast<uint8_t*>(chunk);
    r = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next_out, nullptr);
    // out_left is what remains free in the chunk, so the difference is what this round wrote.
    out.append(chunk, sizeof(chunk) - out_left);
  }
  // Released before the result is checked, so both returns below leave no decoder state behind.
  BrotliDecoderDestroyInstance(state);
  if (r != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0) return std::nullopt;
  return out;
}

}  // namespace

// Binary search: the table must be sorted by path in the order of `<`, or files that are present
// will not be found. Keys have the form path_key produces, with a leading slash.
const EmbeddedFile* EmbeddedAssets::find(std::string_view key) const {
  const EmbeddedFile* end = files + file_count;
  const EmbeddedFile* it = std::lower_bound(files, end, key,
                                            [](const EmbeddedFile& f, std::string_view k) { return f.path < k; });
  return it != end && it->path == key ? it : nullptr;
}

// Unpacks anew on each call. An empty optional means either an unknown key or data that does not
// unpack; resolve_asset tells them apart by calling find first.
std::optional<std::string> EmbeddedAssets::get(std::string_view key) const {
  const EmbeddedFile* f = find(key);
  if (!f) return std::nullopt;
  return brotli_decode(f->data, f->size);
}

// A page without an entry gets an empty list, so page_policy adds only the global hashes for it.
std::vector<std::string> EmbeddedAssets::page_hashes(std::string_view key) const {
  for (std::size_t i = 0; i < page_count; ++i) {
    if (pages[i].page == key) return {pages[i].hashes, pages[i].hashes + pages[i].count};
  }
  return {};
}

std::vector<std::string> EmbeddedAssets::global_hash_list() const {
  return {global_hashes, global_hashes + global_hash_count};
}

// Drops empty and "." parts and puts one slash before each other part: "a//./b/" becomes "/a/b",
// and "" becomes "/". A ".." part is kept as plain text, since this is a table key and no folder
// is walked.
std::string path_key(std::string_view candidate) {
  std::string key;
  std::size_t start = 0;
  // The bound includes the size itself, so an empty last part is visited and skipped; start then
  // passes the end and the loop stops.
  while (start <= candidate.size()) {
    std::size_t end = candidate.find('/', start);
    if (end == std::string_view::npos) end = candidate.size();
    std::string_view part = candidate.substr(start, end - start);
    if (!part.empty() && part != ".") {
      key.push_back('/');
      key.append(part);
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

std::string_view content_type_for(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".js")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  return "application/octet-stream";
}

Result<Asset, std::string> resolve_asset(const EmbeddedAssets& assets, std::string_view request_path) {
  std::string path;
  if (request_path.empty()) {
    path = "index.html";
  } else {
    path = std::string(request_path.front() == '/' ? request_path.substr(1) : request_path);
  }
  // The order sets the priority. "/about" tries "/about", "/about.html" and "/about/index.html",
  // then falls back to "/index.html", so an unknown path still gets the start page if the table
  // has one.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (const auto& candidate : candidates) {
    std::string key = path_key(candidate);
    if (!assets.find(key)) continue;
    auto bytes = assets.get(key);
    // A file that is present but does not unpack stops the search; going on would hide the damage
    // behind the start page.
    if (!bytes) return Err{"corrupt embedded asset: " + key};
    Asset a;
    // Type and page flag come from the key that matched, not from the request: "/about" served
    // from "/about.html" is an HTML page.
    a.content_type = content_type_for(key);
    a.page = ends_with(key, ".html");
    a.key = std::move(key);
    a.bytes = std::move(*bytes);
    return a;
  }
  return Err{"asset not found: " + std::string(request_path)};
}

// Rebuilds the configured policy directive by directive, trimming spaces and dropping empty ones,
// and adds the script sources. An empty nonce adds no nonce source.
std::string page_policy(std::string_view configured, const EmbeddedAssets& assets,
                        std::string_view page_key, std::string_view script_nonce) {
  std::string sources = "'self'";
  for (const auto& h : assets.global_hash_list()) sources += " " + h;
  for (const auto& h : assets.page_hashes(page_key)) sources += " " + h;
  if (!script_nonce.empty()) sources += " 'nonce-" + std::string(script_nonce) + "'";

  // Extend an existing script-src, else add one (scripts would otherwise fall back to
  // default-src, which knows no hashes).
  std::string out;
  bool merged = false;
  std::size_t start = 0;
  while (start < configured.size()) {
    std::size_t end = configured.find(';', start);
    if (end == std::string_view::npos) end = configured.size();
    std::string_view directive = configured.substr(start, end - start);
    while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
    while (!directive.empty() && directive.back() == ' ') directive.remove_suffix(1);
    if (!directive.empty()) {
      if (!out.empty()) out += "; ";
      // The name must stand alone or be followed by a space, so "script-src-elem" is not taken for
      // script-src.
      if (directive == "script-src" || directive.substr(0, 11) == "script-src ") {
        // The skipped 6 characters are 'self' with its quotes; the space after it remains and
        // separates the added sources.
        out += std::string(directive) + sources.substr(6);  // without the repeated 'self'
        merged = true;
      } else {
        out += directive;
      }
    }
    start = end + 1;
  }
  if (!merged) out += (out.empty() ? "" : "; ") + std::string("script-src ") + sources;
  return out;
}

std::string make_nonce() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until all 16 are filled. Other errors throw, so a partly filled nonce is not returned.
  while (got < sizeof(bytes)) {
    const ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes for a nonce");
    }
    got += static_cast<std::size_t>(n);
  }
  return base64(bytes, sizeof(bytes));
}

}  // namespace ondrix::main
