// The pieces of the extractor's installation that are decided without the network.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "httpclient/client.hpp"
#include "media/ytdlp.hpp"
#include "runtime/asio.hpp"
#include "runtime/shared_gate.hpp"

namespace ondrix::ytdlp {

// The release folder: the environment's ONDRIX_YTDLP_RELEASE_URL when set, else the
// build's; without a trailing "/".
std::string release_url();

// The scheme, host and "/" of `address`: what the self-update's proxy is decided for.
std::string root_address(std::string_view address);

// The digest the checksum list gives for the program (lower-case), or none. A line is a
// digest, white space, optional "*" marks and a file name matched exactly.
std::optional<std::string> expected_digest(std::string_view list);

inline constexpr std::chrono::seconds kUpdatePeriod{604800};
// A self-update that did not succeed (failed, killed at its limit, ended with the
// process) is tried again this long after it started.
inline constexpr std::chrono::seconds kUpdateRetry{86400};

// True when a program modified at `modified` is due for its self-update at `now`: strictly
// more than a week later (a time in the future is never due).
bool update_due(std::filesystem::file_time_type modified, std::filesystem::file_time_type now);

// The hold a run keeps on the program file while the program runs: a shared hold of the
// process's program gate. Python reopens the program file by path for each import, so a
// running analysis must never see that file replaced: the self-update works on a copy
// and renames it in under the gate's exclusive hold, which it gets at the first moment
// no run holds the program; a run that starts while the swap waits waits for it, so runs
// that keep overlapping cannot postpone it for ever.
asio::awaitable<runtime::SharedGate::Hold> use_program();

// SHA-256 of a file's bytes, lower-case hex; the error is the system's text.
Result<std::string, std::string> sha256_file(const std::filesystem::path& file);

// One GET without extra headers; every failure is an install error. A request that
// fails carries the network error (its known cause shown in the user's language); a
// status outside 2xx is the text "<address> : <code> <reason>". From an https address no
// redirect to http is followed ("<address> : redirect from https to http refused"); an
// http address (a release on loopback) may go anywhere the client goes.
asio::awaitable<Result<httpclient::Response, Error>> fetch(std::string address,
                                                           std::shared_ptr<httpclient::Client> client);

}  // namespace ondrix::ytdlp
