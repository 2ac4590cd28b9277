// The batch add of the socket's "add" request (and of the basket's send): each item with
// an http or https address becomes one download of the manager, all in one folder; the
// batch goes to the queue, which is then switched on, or starts at once.
//
// Threads: any thread but an event thread (a runtime thread, the window's): it resolves,
// makes and checks folders on disk, so the socket and the basket's send run it on the
// blocking pool. Every change of the list goes through the manager's own locks. The progress window
// is opened through a callback that must not wait for the window (the program posts it to a task of
// its own).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "apps/desktop/requests/request.hpp"
#include "apps/desktop/manager/item.hpp"
#include "apps/desktop/manager/manager.hpp"
#include "apps/desktop/settings/settings.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace ondrix::ipc {

// The folders in which the socket's requests may save: the download folder and what lies
// below it (the category folders among them), and the folders the user chose in the
// socket's folder dialog during this run. Whatever can speak as the extension reaches the
// socket, so it may not name a folder that nobody chose, such as one the desktop starts
// programs from: below a root no part may be hidden (start with "."), which keeps
// ~/.config and the like out when the download folder is the home folder.
//
// Threads: any; the chosen folders sit behind a lock that no file-system call is made under.
class FolderPolicy {
 public:
  // A folder the user chose in the folder dialog, kept as it resolves now: a link swapped
  // in later does not move what was chosen.
  void allow_chosen(const std::filesystem::path& dir);
  enum class Refusal {
    control_character,  // a folder with a control character (a NUL cuts it short for the system)
    hidden,             // below a root, but through a hidden part
    outside,            // not absolute, not resolvable, or below no root
  };
  // `dir` with its links followed and its ".." taken away, when `dir` is absolute, holds
  // no control character and so resolved is one of `roots` or a chosen folder or lies
  // below one with no hidden part in between. The caller saves in the folder returned,
  // never in `dir` again, so that a link swapped in afterwards is not followed.
  Result<std::filesystem::path, Refusal> allowed(const std::filesystem::path& dir,
                                                 const std::vector<std::filesystem::path>& roots) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> chosen_;
};

struct AddTarget {
  std::shared_ptr<manager::Manager> manager;
  std::shared_ptr<settings::SettingsStore> settings;
  // The user's Downloads folder (else the temporary folder): the folder when neither the
  // request nor the settings name one.
  std::filesystem::path default_dir;
  // Opens the progress window of a download that started alone.
  std::function<void(std::uint64_t id)> open_progress_window;
  // Set for the socket's requests: a folder the request names must be one it allows, with
  // the download folder (the settings', else `default_dir`) as the root.
  std::shared_ptr<const FolderPolicy> folders;
};

// The download kind of an item: "file", "split", "hls" and "page" (exactly so) name
// theirs; anything else follows the address: hls when, cut at its first "?" or "#" and in
// ASCII lower case, it ends with ".m3u8", else file.
manager::ItemKind item_kind(const std::optional<std::string>& kind, std::string_view url);

// The items one request may add: past it the request is refused whole.
inline constexpr std::size_t kMaxAddItems = 10'000;

// Adds the items; the reply is {"count":n,"ok":true}, or {"error": the text of
// "ipc.noValidUrl","ok":false} when nothing was added, of "ipc.tooManyItems" when the
// request holds more than kMaxAddItems items (then nothing is added); with `folders` set, of
// "ipc.controlCharacter" when the folder or an item's file name holds a control character,
// of "ipc.hiddenFolder" when the folder would be hidden below its root, or of
// "ipc.folderRefused" when `folders` does not allow it otherwise (then nothing is added or
// created). An allowed folder is saved in as the policy resolved it.
// Items with another scheme and items whose folder cannot be created are left out
// silently; header pairs holding CR, LF or NUL are dropped. Resolves and makes folders:
// blocking file work, for the blocking pool.
json::Value add_items(const AddTarget& target, const AddRequest& request);

}  // namespace ondrix::ipc
