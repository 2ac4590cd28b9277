// Real HLS streams for the tests, made by ffmpeg's hls muxer on first use and shared by
// every test process of the build (a lock file keeps parallel processes from making
// them twice), and the means to serve them from the scripted test server.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "media/hls_playlist.hpp"
#include "tests/support/test_server.hpp"

namespace ondrix::testing::hls {

// Runs a program from an argument vector; its exit status (-1 when it could not run).
int run_tool(const std::vector<std::string>& argv, const std::filesystem::path& output = "/dev/null");

// The folder holding:
//   ts/index.m3u8       MPEG-TS segments seg0.ts, seg1.ts, ...
//   fmp4/index.m3u8     fMP4 segments with EXT-X-MAP init.mp4
//   single/index.m3u8   one all.ts addressed by byte ranges (single_file)
//   multi/master.m3u8   two picture variants and a separate sound rendition (agroup)
// Throws std::runtime_error when ffmpeg fails.
const std::filesystem::path& fixtures();

// Runs `make` on `dir` once per build: the first process to take the folder's lock makes
// the files and leaves `marker` behind; the others wait for it and find them made.
std::filesystem::path made_once(const std::filesystem::path& dir, const std::string& marker,
                                const std::function<void(const std::filesystem::path&)>& make);

// Serves every file under `folder` at `prefix` + its relative path.
void serve_folder(TestServer& server, const std::filesystem::path& folder, const std::string& prefix,
                  Resource base = {});

// The media playlist `folder`/`name`, read as if fetched from `url`.
hls_download::MediaPlaylist read_media(const std::filesystem::path& folder, std::string_view name,
                                       const std::string& url);

// What the download must produce: the init section, then every segment's bytes or
// range, in playlist order, each address taken from `folder` by its last path piece.
std::string expected_output(const hls_download::MediaPlaylist& media, const std::filesystem::path& folder);

// The Range header each ranged entry must be fetched with, in playlist order.
std::vector<std::string> expected_ranges(const hls_download::MediaPlaylist& media);

}  // namespace ondrix::testing::hls
