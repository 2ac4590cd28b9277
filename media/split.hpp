// Separate picture and sound streams: both fetched into "<output>.ondrix-mux" inside the
// given folder ("video.mp4", "audio.m4a"), merged into one MP4 file that takes the output
// name under a free name in the folder; the work folder is then removed.
//
// Progress: one download::Progress record for both streams together.
// Stop: true on the control channel (or its closing) ends the run with Stopped.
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

namespace ondrix::split {

asio::awaitable<Result<download::Outcome, media::Error>> download(std::shared_ptr<httpclient::Client> client,
                                                                   std::string video_url, std::string audio_url,
                                                                   std::filesystem::path dir,
                                                                   std::optional<std::string> file_name,
                                                                   const download::Options& options,
                                                                   download::Control control,
                                                                   download::ProgressSender progress);

}  // namespace ondrix::split
