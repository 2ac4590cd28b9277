// The pipelines this build does not carry yet: each answers at once with the
// "not supported" error, touching neither the network nor the folder, so a job of such a
// kind ends in error with a clear text instead of hanging.
#include "media/split.hpp"

namespace ondrix::split {

asio::awaitable<Result<download::Outcome, media::Error>> download(std::shared_ptr<httpclient::Client>, std::string,
                                                                   std::string, std::filesystem::path,
                                                                   std::optional<std::string>,
                                                                   const download::Options&, download::Control,
                                                                   download::ProgressSender) {
  co_return Err{media::Error::unsupported("q.split")};
}

}  // namespace ondrix::split
