# Tests of the program start pieces (command line, per-user socket, permissions, assets).
ondrix_test(desktop_cli_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_test.cpp
  LIBS ondrix_desktop_app)

ondrix_test(desktop_ipc_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ipc_lines_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/single_instance_test.cpp
  LIBS ondrix_desktop_app ondrix_testsupport)

include(${CMAKE_CURRENT_LIST_DIR}/browser/browser.cmake)

ondrix_test(desktop_permissions_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/permissions_test.cpp
  LIBS ondrix_desktop_app)

# A small front end of known content, embedded by the same generator as the real one.
ondrix_embed_front_end(ondrix_desktop_test_front_end ${CMAKE_CURRENT_LIST_DIR}/fixtures/front_end
  test_front_end
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fixtures/front_end/index.html
          ${CMAKE_CURRENT_LIST_DIR}/fixtures/front_end/assets/index-Tst0001.js
          ${CMAKE_CURRENT_LIST_DIR}/fixtures/front_end/assets/index-Tst0002.css
          ${CMAKE_CURRENT_LIST_DIR}/fixtures/front_end/progress/index.html)
set(assets_libs ondrix_desktop_test_front_end ondrix_testsupport OpenSSL::Crypto)
set(assets_defs "")
if(ONDRIX_BUILD_GUI)
  list(APPEND assets_libs ondrix_desktop_front_end)
  set(assets_defs ONDRIX_HAVE_FRONT_END=1)
endif()
ondrix_test(desktop_assets_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/assets_test.cpp ${CMAKE_CURRENT_LIST_DIR}/app_config_test.cpp
  LIBS ${assets_libs})
target_compile_definitions(desktop_assets_test PRIVATE ${assets_defs})

if(ONDRIX_BUILD_GUI)
  # The front end's own tests (Vitest), over the node_modules the build installed.
  add_test(NAME desktop_ui_vitest
    COMMAND ${ONDRIX_NODE} ${PROJECT_SOURCE_DIR}/apps/desktop/ui/node_modules/vitest/vitest.mjs run
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/apps/desktop/ui)
  set_tests_properties(desktop_ui_vitest PROPERTIES TIMEOUT 300)
  # The page's types: Vite strips them without checking.
  add_test(NAME desktop_ui_typecheck
    COMMAND ${ONDRIX_NODE} ${PROJECT_SOURCE_DIR}/apps/desktop/ui/node_modules/svelte-check/bin/svelte-check
            --tsconfig ./tsconfig.json --threshold error --output machine
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/apps/desktop/ui)
  set_tests_properties(desktop_ui_typecheck PROPERTIES TIMEOUT 300)
endif()

if(ONDRIX_BUILD_GUI)
  # The built page in Chromium with a fake bridge, on loopback; screenshots land in
  # test-artifacts/page of the build folder.
  find_program(ONDRIX_CHROMIUM chromium)
  if(ONDRIX_CHROMIUM)
    # One test per page file: they run side by side, and each has its own time limit
    # (all of them in one run took longer than any sensible limit on a busy machine).
    file(GLOB ondrix_page_files CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/apps/desktop/ui
         ${PROJECT_SOURCE_DIR}/apps/desktop/ui/tests/page/*.test.ts)
    foreach(page_file IN LISTS ondrix_page_files)
      get_filename_component(page_name ${page_file} NAME)
      string(REPLACE ".test.ts" "" page_name ${page_name})
      add_test(NAME desktop_ui_page.${page_name}
        COMMAND ${ONDRIX_NODE} ${PROJECT_SOURCE_DIR}/apps/desktop/ui/node_modules/vitest/vitest.mjs run
                --config vitest.page.config.ts ${page_file}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/apps/desktop/ui)
      set_tests_properties(desktop_ui_page.${page_name} PROPERTIES TIMEOUT 600 LABELS "page;slow"
        ENVIRONMENT "ONDRIX_UI_DIST=${CMAKE_BINARY_DIR}/apps/desktop/ui-dist;ONDRIX_PAGE_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts/page;ONDRIX_CHROMIUM=${ONDRIX_CHROMIUM};ONDRIX_APP_CONFIG=${PROJECT_SOURCE_DIR}/apps/desktop/app_config.cpp")
    endforeach()
  endif()
endif()
