// How the window shell reaches the program's embedded front end and its page
// permissions: the shell knows only a resource resolver and an access test, so it never
// depends on the program.
//
// Threads: the functions it fills read tables that never change; any thread may call them.
#pragma once

#include <string>

#include "apps/desktop/config/assets.hpp"
#include "apps/desktop/config/permissions.hpp"
#include "shell/shell.hpp"

namespace ondrix::main {

// Fills `options.resources` with the files of `assets` (pages with the policy built from
// `content_security_policy`) and `options.access` with the page-permission test.
void serve_front_end(shell::App::Options& options, const EmbeddedAssets& assets, PagePermissions permissions,
                     std::string content_security_policy);

}  // namespace ondrix::main
