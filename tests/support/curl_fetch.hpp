// libcurl easy-API fetches for the fixtures' own tests: an independent client, so the
// fixtures are checked against something other than the code they will test.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

namespace ondrix::testing::selftest {

struct FetchOptions {
  std::vector<std::string> headers;  // "Name: value"
  std::string method;                // "HEAD", "POST", ... ; empty: GET
  std::string post_body;
  std::string accept_encoding;  // non-empty: CURLOPT_ACCEPT_ENCODING (curl decodes)
  bool follow = false;
  std::string ca_file;  // with verification on
  std::string proxy;    // "http://127.0.0.1:p", "socks5h://user:pass@127.0.0.1:p"
  std::string proxy_userpwd;
  long timeout_ms = 10000;
  bool http2 = false;
};

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string head;  // raw header block(s) as received
  std::string effective_url;
  long http_version = 0;
  std::string error;

  // Value of the last header of that name in the last header block, "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using EasyPtr = std::unique_ptr<CURL, CurlDeleter>;

// Runs one transfer on `easy` (reused for keep-alive checks), resetting its options first.
Fetched fetch_with(CURL* easy, const std::string& url, const FetchOptions& options = {});
Fetched fetch(const std::string& url, const FetchOptions& options = {});

}  // namespace ondrix::testing::selftest
