// The adds of the download list that the page, the command line and the pipe share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/manager/item.hpp"
#include "apps/desktop/manager/manager.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace ondrix::main {

struct AddRequest {
  std::string url;
  std::string dir;
  std::uint8_t connections = 8;
  manager::HeaderPairs headers;
  std::optional<std::string> filename;
  bool queue = false;
  std::optional<manager::ItemKind> kind;  // absent: from the address
  std::optional<std::string> audio_url;
  bool auto_dir = false;
};

// Checks the address, the folder (created) and the sound address, then adds the
// download; its id, or the check's text.
Result<std::uint64_t, std::string> add_download(manager::Manager& manager, AddRequest request);

struct PlaylistItem {
  std::string url;
  std::string name;
};

// A list of PlaylistItem: each an object with the texts `url` and `name` (other keys
// ignored) or an array of exactly those two texts. The error is the reader's message.
Result<std::vector<PlaylistItem>, std::string> read_playlist_items(const json::Value& v);

// Adds every entry with a web address as a queued page download into `dir` (checked,
// created) and turns the queue on; the count, or app.noVideoSelected when none was added.
Result<std::uint64_t, std::string> add_playlist_items(manager::Manager& manager, std::uint8_t connections,
                                                      const std::vector<PlaylistItem>& items,
                                                      const std::string& quality, const std::string& dir,
                                                      const manager::HeaderPairs& headers);

}  // namespace ondrix::main
