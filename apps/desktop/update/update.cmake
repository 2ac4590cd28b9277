# The update check and installation of ondrix-desktop, and the installer a release ships.
#
# Build settings (never read from the environment): the feed address, the Base64 of the
# minisign public-key file, and an optional PEM file of extra trust anchors that is
# embedded here and trusted by the updater alone.
set(ONDRIX_UPDATE_CA_FILE "" CACHE FILEPATH
    "Optional PEM file embedded as extra trust anchors of the updater")

function(ondrix_check_update_endpoint endpoint)
  if(NOT endpoint MATCHES "^https://[^/]+/(.*/)?update/latest\\.json$")
    message(FATAL_ERROR "the update endpoint must begin with https:// and end with "
                        "/update/latest.json: ${endpoint}")
  endif()
endfunction()
ondrix_check_update_endpoint("${ONDRIX_UPDATE_ENDPOINT}")
# A build with tests starts the program in them: with the placeholder feed it would ask
# the outside network 20 s after each start, so it asks a loopback port where nothing
# listens instead. Release builds set their own address.
set(ONDRIX_UPDATE_PLACEHOLDER "https://updates.ondrix.app/update/latest.json")
set(ONDRIX_UPDATE_EFFECTIVE_ENDPOINT "${ONDRIX_UPDATE_ENDPOINT}")
if(ONDRIX_BUILD_TESTS AND ONDRIX_UPDATE_ENDPOINT STREQUAL ONDRIX_UPDATE_PLACEHOLDER)
  set(ONDRIX_UPDATE_EFFECTIVE_ENDPOINT "https://127.0.0.1:9/update/latest.json")
endif()

# ondrix_update_settings(<target> <endpoint> <key> <ca file or "">): an object library
# defining update::build_settings() and built_in_config() over these values; the program
# links one (objects, so the link order of the static libraries does not matter).
function(ondrix_update_settings target endpoint key ca_file)
  ondrix_check_update_endpoint("${endpoint}")
  set(pem "")
  if(ca_file)
    if(NOT EXISTS "${ca_file}")
      message(FATAL_ERROR "ONDRIX_UPDATE_CA_FILE does not exist: ${ca_file}")
    endif()
    file(READ "${ca_file}" pem)
    if(NOT pem MATCHES "-----BEGIN CERTIFICATE-----")
      message(FATAL_ERROR "ONDRIX_UPDATE_CA_FILE holds no PEM certificate: ${ca_file}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ca_file}")
  endif()
  set(ONDRIX_GEN_ENDPOINT "${endpoint}")
  set(ONDRIX_GEN_KEY "${key}")
  set(ONDRIX_GEN_PEM "${pem}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  configure_file(${ONDRIX_UPDATE_DIR}/build_settings.cpp.in ${out} @ONLY)
  add_library(${target} OBJECT ${out})
  target_link_libraries(${target} PUBLIC ondrix_desktop_update)
endfunction()
set(ONDRIX_UPDATE_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")

ondrix_desktop_module(ondrix_desktop_update
  SOURCES minisign.cpp feed.cpp updater.cpp update.cpp
  LIBS ondrix_desktop_config ondrix_desktop_manager ondrix_desktop_settings ondrix_shell_core ondrix_base
       ondrix_runtime ondrix_httpclient
  PRIVATE_LIBS ondrix_i18n ondrix_platform ondrix_url PkgConfig::SODIUM)

# The program's Host over the manager, the settings store and the window shell.
if(ONDRIX_BUILD_GUI)
  ondrix_desktop_module(ondrix_desktop_update_program SOURCES program_host.cpp
    LIBS ondrix_desktop_update ondrix_desktop_manager ondrix_desktop_settings ondrix_shell)
endif()

ondrix_update_settings(ondrix_update_settings "${ONDRIX_UPDATE_EFFECTIVE_ENDPOINT}" "${ONDRIX_UPDATER_PUBKEY}"
                       "${ONDRIX_UPDATE_CA_FILE}")


# The installer a release ships: `installer` writes ondrix-<version>-linux-<arch>.run into
# the build folder, the installer program followed by this build's programs, and beside
# it the trusted comment to sign it with. Releases sign it with minisign outside the build.
set(ONDRIX_DESKTOP_VERSION 0.3.3)  # app_config()'s version
set(ONDRIX_INSTALLER_NAME "ondrix-${ONDRIX_DESKTOP_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}.run"
    CACHE INTERNAL "")
add_executable(ondrix-installer ${CMAKE_CURRENT_LIST_DIR}/installer.cpp)
ondrix_warnings(ondrix-installer)
target_include_directories(ondrix-installer PRIVATE ${PROJECT_SOURCE_DIR})
add_executable(ondrix_pack_installer ${CMAKE_CURRENT_LIST_DIR}/pack_installer.cpp)
ondrix_warnings(ondrix_pack_installer)
target_include_directories(ondrix_pack_installer PRIVATE ${PROJECT_SOURCE_DIR})

# ondrix_pack_installer_run(<output> <target>...): packs the programs of the targets.
function(ondrix_pack_installer_run output)
  set(entries "")
  foreach(t ${ARGN})
    list(APPEND entries "$<TARGET_FILE_NAME:${t}>=$<TARGET_FILE:${t}>")
  endforeach()
  add_custom_command(OUTPUT ${output}
    COMMAND ondrix_pack_installer $<TARGET_FILE:ondrix-installer> ${output} ${entries}
    DEPENDS ondrix_pack_installer ondrix-installer ${ARGN}
    COMMENT "Packing ${output}"
    VERBATIM)
endfunction()

function(ondrix_add_installer_target)
  if(NOT TARGET ondrix-desktop)
    return()
  endif()
  set(programs ondrix-desktop)
  if(TARGET ondrix-host)
    list(APPEND programs ondrix-host)
  endif()
  ondrix_pack_installer_run(${CMAKE_BINARY_DIR}/${ONDRIX_INSTALLER_NAME} ${programs})
  # The trusted comment its signer gives minisign (-t "$(cat <name>.comment)"): the updater
  # takes an installer only when the comment names the feed's version and its platform.
  file(WRITE ${CMAKE_BINARY_DIR}/${ONDRIX_INSTALLER_NAME}.comment
       "version:${ONDRIX_DESKTOP_VERSION}\tplatform:linux-${CMAKE_SYSTEM_PROCESSOR}")
  add_custom_target(installer DEPENDS ${CMAKE_BINARY_DIR}/${ONDRIX_INSTALLER_NAME})
endfunction()
# At the end of the configure step, once every program target exists.
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL ondrix_add_installer_target)
