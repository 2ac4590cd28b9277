# The front end (apps/desktop/ui): `npm ci` when the lock file changed, the Vite build
# into the build folder, and the embedding of its output as `embedded_front_end()`.
#
# Also runs in script mode (cmake -P ui.cmake) as the `npm ci` step: node_modules is
# installed again only when package-lock.json differs from what was installed last.
if(CMAKE_SCRIPT_MODE_FILE)
  file(SHA256 ${UI_DIR}/package-lock.json lock_hash)
  set(stamp ${UI_DIR}/node_modules/.ondrix-lock-sha256)
  set(installed "")
  if(EXISTS ${stamp})
    file(READ ${stamp} installed)
  endif()
  if(NOT installed STREQUAL lock_hash OR NOT EXISTS ${UI_DIR}/node_modules/vite/package.json)
    execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${UI_DIR}
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
    endif()
    file(WRITE ${stamp} ${lock_hash})
  endif()
  file(TOUCH ${OUT_STAMP})
  return()
endif()

find_program(ONDRIX_NPM npm REQUIRED)
find_program(ONDRIX_NODE node REQUIRED)
set(ONDRIX_UI_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ONDRIX_UI_DIST ${CMAKE_CURRENT_BINARY_DIR}/ui-dist)

add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ui-npm-ci.stamp
  COMMAND ${CMAKE_COMMAND} -DUI_DIR=${ONDRIX_UI_DIR} -DNPM=${ONDRIX_NPM}
          -DOUT_STAMP=${CMAKE_CURRENT_BINARY_DIR}/ui-npm-ci.stamp -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${ONDRIX_UI_DIR}/package.json ${ONDRIX_UI_DIR}/package-lock.json
  COMMENT "npm ci (front end)"
  VERBATIM)

file(GLOB_RECURSE ONDRIX_UI_SOURCES CONFIGURE_DEPENDS
  ${ONDRIX_UI_DIR}/src/*.ts ${ONDRIX_UI_DIR}/src/*.svelte ${ONDRIX_UI_DIR}/src/*.css
  ${ONDRIX_UI_DIR}/locales/*.json)
add_custom_command(
  OUTPUT ${ONDRIX_UI_DIST}/index.html
  COMMAND ${ONDRIX_NODE} ${ONDRIX_UI_DIR}/node_modules/vite/bin/vite.js build
          --outDir ${ONDRIX_UI_DIST} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${ONDRIX_UI_DIR}
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/ui-npm-ci.stamp ${ONDRIX_UI_SOURCES}
          ${ONDRIX_UI_DIR}/index.html ${ONDRIX_UI_DIR}/vite.config.ts ${ONDRIX_UI_DIR}/svelte.config.js
  COMMENT "Vite build (front end)"
  VERBATIM)

ondrix_embed_front_end(ondrix_desktop_front_end ${ONDRIX_UI_DIST} embedded_front_end
  DEPENDS ${ONDRIX_UI_DIST}/index.html)
