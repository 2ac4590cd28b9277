// The HLS pipeline: fetches a playlist's segments into "<output>.ondrix-hls" inside the
// given folder and assembles them into one output file there.
//
// Progress: one download::Progress record every 250 ms (parts = segments done / in all).
// Stop: true on the control channel (or its closing) ends the run with Stopped and the
// output path; what was fetched stays for a later attempt.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "engine/download.hpp"
#include "httpclient/client.hpp"
#include "media/error.hpp"
#include "runtime/asio.hpp"

namespace ondrix::hls_download {

asio::awaitable<Result<download::Outcome, media::Error>> download(std::shared_ptr<httpclient::Client> client,
                                                                   std::string playlist_url,
                                                                   std::filesystem::path dir,
                                                                   std::optional<std::string> file_name,
                                                                   const download::Options& options,
                                                                   download::Control control,
                                                                   download::ProgressSender progress);

}  // namespace ondrix::hls_download
