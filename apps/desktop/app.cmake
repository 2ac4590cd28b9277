# Program start pieces of ondrix-desktop: command line, single instance over the
# per-user socket, page permissions, application configuration and embedded front end.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

# The updater's feed and the public half of the key that signs updates: release builds
# set their own; the default key has no private half anywhere, so nothing verifies.
set(ONDRIX_UPDATE_ENDPOINT "https://updates.ondrix.app/update/latest.json" CACHE STRING
    "Update feed address (HTTPS)")
set(ONDRIX_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEU5RjkxM0QxRTE3ODVDNzgKUldSNFhIamgwUlA1NmJtL3FQZ2J5N0pLSTB4aG0rQ3EvTGJTd2xFQ1NCY3JQbGhVbldpUmJBVSsK"
    CACHE STRING "Base64 of the minisign public-key file that update signatures are checked with")

# The socket's name alone: ondrix-host links this and nothing else of the desktop program.
add_library(ondrix_pipe_name STATIC ${CMAKE_CURRENT_LIST_DIR}/pipe_name.cpp)
ondrix_warnings(ondrix_pipe_name)
target_include_directories(ondrix_pipe_name PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ondrix_pipe_name PUBLIC ondrix_base)

add_library(ondrix_desktop_app STATIC
  ${CMAKE_CURRENT_LIST_DIR}/cli.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ipc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ipc_lines.cpp
  ${CMAKE_CURRENT_LIST_DIR}/single_instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/permissions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/assets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_config.cpp
)
ondrix_warnings(ondrix_desktop_app)
target_include_directories(ondrix_desktop_app PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ondrix_desktop_app PUBLIC ondrix_base ondrix_pipe_name ondrix_platform ondrix_runtime PRIVATE PkgConfig::BROTLIDEC)
include(${CMAKE_CURRENT_LIST_DIR}/browser/browser.cmake)
target_compile_definitions(ondrix_desktop_app PRIVATE
  ONDRIX_UPDATE_ENDPOINT="${ONDRIX_UPDATE_ENDPOINT}"
  ONDRIX_UPDATER_PUBKEY="${ONDRIX_UPDATER_PUBKEY}")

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
  target_link_libraries(${target} PUBLIC ondrix_desktop_app)
endfunction()

if(ONDRIX_BUILD_GUI)
  include(${CMAKE_CURRENT_LIST_DIR}/ui.cmake)
endif()
