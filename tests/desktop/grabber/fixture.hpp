// The crawl's and the grab's tests: a loop with a client on it and a sink that records
// the progress, in English so that error texts compare.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "apps/desktop/grabber/crawl.hpp"
#include "engine/i18n.hpp"
#include "httpclient/client.hpp"
#include "tests/desktop/grabber/site.hpp"
#include "tests/support/loop.hpp"

namespace ondrix::grabber::test {

inline Job job_at(std::string url, std::uint8_t depth, bool same_site = true, std::uint64_t max_pages = 100) {
  Job j;
  j.url = std::move(url);
  j.depth = depth;
  j.same_site = same_site;
  j.max_pages = max_pages;
  return j;
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_language("en"); }
  Context context() {
    Context c;
    c.client = client;
    c.events = &sink;
    return c;
  }

  ondrix::testing::Loop loop;
  std::shared_ptr<httpclient::Client> client = std::make_shared<httpclient::Client>(loop.executor(), httpclient::Options{});
  RecordingSink sink;
};

}  // namespace ondrix::grabber::test
