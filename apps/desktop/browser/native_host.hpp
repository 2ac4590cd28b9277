// The native-messaging host manifest that lets Chromium-family browsers start
// ondrix-host for the extension: native-host.json in the program's data folder, and a
// byte-identical app.ondrix.host.json in each browser's per-user host folder under
// $XDG_CONFIG_HOME (else ~/.config), written at every start.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ondrix::ipc {

inline constexpr std::string_view kNativeHostName = "app.ondrix.host";

// The browsers' host folders, relative to the configuration folder, in writing order.
inline constexpr std::array<std::string_view, 4> kNativeHostFolders = {
    "google-chrome/NativeMessagingHosts",
    "microsoft-edge/NativeMessagingHosts",
    "BraveSoftware/Brave-Browser/NativeMessagingHosts",
    "chromium/NativeMessagingHosts",
};

// The identifiers of the browser extension allowed to reach the host, in their fixed
// order: the store listings' (a build setting), then in a build with tests the test
// extension's.
std::vector<std::string_view> extension_ids();

// The manifest text for a host program at `host`: 2-space indented JSON, keys sorted,
// no line break after the closing brace.
std::string native_host_manifest(const std::filesystem::path& host);

// Writes the manifest for ondrix-host beside `program` into `data_dir`/native-host.json,
// then into each browser folder under `config_home`. The error is the system's text,
// "<host> introuvable" when the host program is missing (nothing written), or the text of
// "ipc.registryFailed" with {key} the copy that could not be written (later copies are
// not written).
Result<void, std::string> register_native_host(const std::filesystem::path& data_dir,
                                               const std::filesystem::path& program,
                                               const std::filesystem::path& config_home);

// The same for the running program and the user's configuration folder.
Result<void, std::string> register_native_host(const std::filesystem::path& data_dir);

// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::filesystem::path config_home();

}  // namespace ondrix::ipc
