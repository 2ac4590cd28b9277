// The extractor driver this build does not carry yet: each answers at once with the
// "not supported" error, touching neither the network nor the folder, so a job of such a
// kind ends in error with a clear text instead of hanging.
#include "media/ytdlp.hpp"
#include "engine/i18n.hpp"

namespace ondrix::ytdlp {

namespace {
Error unsupported() { return Error::other(i18n::translate(i18n::current_language(), "ipc.unsupportedUrl")); }
}  // namespace

asio::awaitable<Result<std::filesystem::path, Error>> ensure_installed(std::shared_ptr<httpclient::Client>,
                                                                       std::filesystem::path) {
  co_return Err{unsupported()};
}

asio::awaitable<Result<PageChoices, Error>> probe(std::filesystem::path, std::string, Headers) {
  co_return Err{unsupported()};
}

}  // namespace ondrix::ytdlp
