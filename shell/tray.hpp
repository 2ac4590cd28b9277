// The tray icon: a StatusNotifierItem (libayatana-appindicator3) with a menu of entries
// that report their id when chosen. The indicator has no left-click event; a secondary
// activation (middle click) chooses the entry named as its target.
//
// A session without a tray host still gets its icon object (the indicator waits for a
// host); only an indicator that cannot be made fails create(). A desktop with an XEmbed
// tray alone gets a GtkStatusIcon of ours: a click shows the menu, a middle click chooses
// the target.
//
// Threads: everything here belongs to the main thread; the handler runs there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace ondrix::shell {

// One menu entry; an empty id is a separator.
struct MenuEntry {
  std::string id;
  std::string label;
};

struct TrayOptions {
  std::string id;     // the indicator's own name on the bus
  std::string title;  // shown by hosts instead of a tooltip
  std::string icon;   // an icon name of the theme
  // A folder of icons of our own that holds `icon` (hosts look there first); empty: the
  // desktop's themes alone.
  std::string icon_theme_path;
  std::vector<MenuEntry> menu;
  // The menu's reading direction: tray hosts lay it out from the right when set.
  bool right_to_left = false;
  std::string secondary_target;  // the id a middle click chooses; empty: none
  std::function<void(const std::string& id)> on_menu;
};

class Tray {
 public:
  static Result<std::unique_ptr<Tray>, std::string> create(TrayOptions options);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Replaces the menu (same handler and secondary target) and its reading direction; the old
  // one stays on error.
  Result<void, std::string> set_menu(const std::vector<MenuEntry>& menu, bool right_to_left);

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondrix::shell
