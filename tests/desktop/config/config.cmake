# Tests of the configuration built in: the application configuration, the page permissions
# and the embedded front end.
ondrix_test(desktop_permissions_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/permissions_test.cpp
  LIBS ondrix_desktop_config)

# A small front end of known content, embedded by the same generator as the real one.
ondrix_embed_front_end(ondrix_desktop_test_front_end ${CMAKE_CURRENT_LIST_DIR}/fixtures/front_end
  test_front_end
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fixtures/front_end/index.html
          ${CMAKE_CURRENT_LIST_DIR}/fixtures/front_end/assets/index-Tst0001.js
          ${CMAKE_CURRENT_LIST_DIR}/fixtures/front_end/assets/index-Tst0002.css
          ${CMAKE_CURRENT_LIST_DIR}/fixtures/front_end/progress/index.html)
# The program's own update settings: plugins.updater and the updater read them.
set(assets_libs ondrix_desktop_test_front_end ondrix_update_settings ondrix_testsupport OpenSSL::Crypto)
set(assets_defs "")
if(ONDRIX_BUILD_GUI)
  list(APPEND assets_libs ondrix_desktop_front_end)
  set(assets_defs ONDRIX_HAVE_FRONT_END=1)
endif()
ondrix_test(desktop_assets_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/assets_test.cpp ${CMAKE_CURRENT_LIST_DIR}/app_config_test.cpp
  LIBS ${assets_libs})
target_compile_definitions(desktop_assets_test PRIVATE ${assets_defs})
