# The configuration built into ondrix-desktop: the application configuration, the page
# permissions and the embedded front end, with the generator that embeds a front end.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

# The updater's feed and the public half of the key that signs updates: release builds
# set their own; the default key has no private half anywhere, so nothing verifies.
set(ONDRIX_UPDATE_ENDPOINT "https://updates.ondrix.app/update/latest.json" CACHE STRING
    "Update feed address (HTTPS)")
set(ONDRIX_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEU5RjkxM0QxRTE3ODVDNzgKUldSNFhIamgwUlA1NmJtL3FQZ2J5N0pLSTB4aG0rQ3EvTGJTd2xFQ1NCY3JQbGhVbldpUmJBVSsK"
    CACHE STRING "Base64 of the minisign public-key file that update signatures are checked with")

ondrix_desktop_module(ondrix_desktop_config
  SOURCES app_config.cpp assets.cpp permissions.cpp
  LIBS ondrix_base ondrix_platform
  PRIVATE_LIBS PkgConfig::BROTLIDEC)
# The feed and key reach the program only through the generated update settings
# (ondrix_update_settings in update/update.cmake), which plugins.updater and the updater read.

# Build-time generator that turns a front-end build output folder into a C++ table.
add_executable(ondrix_embed_assets ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cpp)
ondrix_warnings(ondrix_embed_assets)
target_link_libraries(ondrix_embed_assets PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)

# ondrix_embed_front_end(<target> <dist folder> <function> DEPENDS ...): a static library
# holding `const EmbeddedAssets& ondrix::main::<function>()` over the folder's files.
function(ondrix_embed_front_end target dist function)
  cmake_parse_arguments(E "" "" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ondrix_embed_assets ${dist} ${out} ${function}
    DEPENDS ondrix_embed_assets ${E_DEPENDS}
    COMMENT "Embedding ${dist}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC ondrix_desktop_config)
endfunction()
