# The front end's tests: Vitest, the type check and the built page in Chromium.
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
        ENVIRONMENT "ONDRIX_UI_DIST=${CMAKE_BINARY_DIR}/apps/desktop/ui-dist;ONDRIX_PAGE_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts/page;ONDRIX_CHROMIUM=${ONDRIX_CHROMIUM};ONDRIX_APP_CONFIG=${PROJECT_SOURCE_DIR}/apps/desktop/config/app_config.cpp")
    endforeach()
  endif()
endif()
