#include "tests/support/curl_fetch.hpp"

#include <algorithm>
#include <cctype>

namespace ondrix::testing::selftest {

namespace {

std::size_t append_to(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string Fetched::header(const std::string& name) const {
  // Only the last block counts (after redirects and 1xx answers).
  std::size_t block = head.rfind("\r\n\r\n", head.size() >= 4 ? head.size() - 5 : 0);
  std::string last = block == std::string::npos ? head : head.substr(block + 4);
  std::string found;
  const std::string wanted = lower(name) + ":";
  std::size_t pos = 0;
  while (pos < last.size()) {
    std::size_t end = last.find("\r\n", pos);
    if (end == std::string::npos) end = last.size();
    std::string line = last.substr(pos, end - pos);
    if (lower(line.substr(0, wanted.size())) == wanted) {
      std::string value = line.substr(wanted.size());
      value.erase(0, value.find_first_not_of(" \t"));
      found = value;
    }
    pos = end + 2;
  }
  return found;
}

bool Fetched::has_header(const std::string& name) const {
  std::size_t block = head.rfind("\r\n\r\n", head.size() >= 4 ? head.size() - 5 : 0);
  std::string last = lower(block == std::string::npos ? head : head.substr(block + 4));
  return last.find("\r\n" + lower(name) + ":") != std::string::npos;
}

Fetched fetch_with(CURL* easy, const std::string& url, const FetchOptions& options) {
  Fetched out;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_to);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, append_to);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &out.head);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, options.timeout_ms);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  // Never pick up a proxy from the environment: only loopback, only what the test says.
  curl_easy_setopt(easy, CURLOPT_PROXY, options.proxy.c_str());
  if (!options.proxy_userpwd.empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXYUSERPWD, options.proxy_userpwd.c_str());
  }
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& h : options.headers) list.reset(curl_slist_append(list.release(), h.c_str()));
  if (list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());
  if (options.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (options.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, options.post_body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(options.post_body.size()));
  } else if (!options.method.empty()) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  }
  if (!options.accept_encoding.empty()) {
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, options.accept_encoding.c_str());
  }
  if (options.follow) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  }
  if (!options.ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  }
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   options.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  out.code = curl_easy_perform(easy);
  out.error = error[0] != '\0' ? error : curl_easy_strerror(out.code);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &out.http_version);
  char* effective = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    out.effective_url = effective;
  }
  return out;
}

Fetched fetch(const std::string& url, const FetchOptions& options) {
  EasyPtr easy(curl_easy_init());
  return fetch_with(easy.get(), url, options);
}

}  // namespace ondrix::testing::selftest
