/*
 * Fills the shell's two callbacks from the program's tables: one turns a path into an embedded
 * file, the other decides whether a page may run a command. Both closures stay in the options
 * after this call returns, so what they capture has to last as long as they do.
 */
#include "apps/desktop/main/shell_bridge.hpp"

#include <memory>

namespace ondrix::main {

static_assert(kLocalOrigin == shell::kLocalOrigin, "the shell serves the origin the permissions grant");

void serve_front_end(shell::App::Options& options, const EmbeddedAssets& assets, PagePermissions permissions,
                     std::string content_security_policy) {
  // Only the address is captured, so `assets` must outlive the callback.
  const EmbeddedAssets* table = &assets;
  options.resources = [table, policy = std::move(content_security_policy)](
                          std::string_view path) -> Result<shell::Resource, std::string> {
    auto asset = resolve_asset(*table, path);
    if (!asset) return Err{asset.error()};
    shell::Resource out;
    out.content_type = std::string(asset->content_type);
    if (asset->page) out.content_security_policy = page_policy(policy, *table, asset->key);
    out.bytes = std::move(asset->bytes);
    return out;
  };
  // Copies of the callback share this one constant table, which lives as long as the last of them.
  auto shared = std::make_shared<const PagePermissions>(std::move(permissions));
  options.access = [shared](std::string_view command, std::string_view window,
                            std::string_view page_url) -> Result<void, std::string> {
    auto access = check_access(*shared, command, window, window, Origin::of_page(page_url));
    if (!access) return Err{access.error()};
    return {};
  };
}

}  // namespace ondrix::main
