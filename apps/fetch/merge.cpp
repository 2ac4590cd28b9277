/*
 * Runs one mux job on the runtime's blocking pool while the calling thread waits on a future, then
 * reports the result as a single JSON line.
 */
#include <string>
#include <string_view>

#include "apps/fetch/modes.hpp"
#include "apps/fetch/output.hpp"
#include "base/json.hpp"
#include "media/error.hpp"
#include "media/mux_job.hpp"
#include "runtime/runtime.hpp"

namespace ondrix::fetch {

int merge_main(int argc, char** argv) {
  // The count is exact because main takes --lang out first: program name, flag and three paths
  // make 5.
  if (argc != 5 || std::string_view(argv[1]) != "--merge")
    return fail("usage: ondrix-fetch --merge VIDEO AUDIO OUT [--lang CODE]");
  const std::string video = argv[2], audio = argv[3], output = argv[4];

  runtime::Runtime rt(1, 1);
  auto result = asio::co_spawn(rt.executor(), mux::merge_on(rt.blocking_pool(), video, audio, output),
                               asio::use_future)
                    .get();
  // Stopped before the result is read, so the error return also leaves a stopped runtime.
  rt.stop();
  if (!result) return fail(media::Error::mux(std::move(result).error()).text());
  json::Value v = json::Value::object();
  v["outcome"] = "completed";
  v["path"] = output;
  print_line(v);
  return 0;
}

}  // namespace ondrix::fetch
