# Tests of the program's start and window glue: tray, notifications, quit, single instance
# and progress windows headless, then the real program under a virtual display.
ondrix_test_table(PREFIX desktop_ LIBS ondrix_desktop_main_core ondrix_testsupport TESTS
  notify notify_test.cpp
  quit quit_test.cpp
  tray tray_test.cpp
  single_instance single_instance_test.cpp)

if(ONDRIX_BUILD_GUI)
  # The progress window command over a shell that cannot open it (no display).
  ondrix_test(desktop_progress_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/progress_test.cpp
    LIBS ondrix_desktop_main ondrix_testsupport)

  # The ondrix-desktop program started as a process under a virtual display and a private bus.
  find_program(ONDRIX_XVFB_RUN xvfb-run REQUIRED)
  find_program(ONDRIX_DBUS_RUN dbus-run-session REQUIRED)
  add_executable(desktop_program_test ${CMAKE_CURRENT_LIST_DIR}/program_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_close.cpp)
  ondrix_warnings(desktop_program_test)
  find_package(X11 REQUIRED)
  target_link_libraries(desktop_program_test PRIVATE ondrix_desktop_config ondrix_pipe_name ondrix_base ondrix_testsupport
    X11::X11 GTest::gtest GTest::gtest_main)
  target_compile_definitions(desktop_program_test PRIVATE
    ONDRIX_DESKTOP_PATH="$<TARGET_FILE:ondrix-desktop>" ONDRIX_DESKTOP_ID="${ONDRIX_DESKTOP_ID}")
  add_dependencies(desktop_program_test ondrix-desktop)
  # One entry a case, each under a display and a bus of its own, so that they run side by side.
  foreach(case StartWithoutDisplayIsFatalWithCode101 SecondStartHandsItsLineToTheFirstInstance
               OwnCommandLineIsAppliedAfterStart MinimizedStartKeepsTheWindowHiddenUntilShown
               PlainStartShowsTheMainWindowAtItsConfiguredSize RefusedAddressAddsNothing
               ClosingTheMainWindowQuitsOrHidesAsSet)
    add_test(NAME ProgramTest.${case}
      COMMAND ${ONDRIX_XVFB_RUN} -a ${ONDRIX_DBUS_RUN} -- $<TARGET_FILE:desktop_program_test>
        --gtest_filter=ProgramTest.${case})
    set_tests_properties(ProgramTest.${case} PROPERTIES TIMEOUT 300 LABELS "slow;program"
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/shell/lsan.supp;UBSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/shell/ubsan.supp:halt_on_error=1:print_stacktrace=1")
  endforeach()

  # The start-up step against a recording shell (no display needed).
  ondrix_test(desktop_start_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/start_test.cpp
    LIBS ondrix_desktop_main ondrix_update_settings ondrix_testsupport)
  # Commands and events of the real program through WebKitWebDriver, one scenario a test so
  # that they run side by side.
  find_program(ONDRIX_WEBKIT_WEBDRIVER WebKitWebDriver REQUIRED)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  foreach(scenario events dialog extension)
    add_test(NAME desktop_program_commands.${scenario}
      COMMAND ${ONDRIX_XVFB_RUN} -a ${ONDRIX_DBUS_RUN} -- ${Python3_EXECUTABLE}
        ${PROJECT_SOURCE_DIR}/tests/desktop/commands/program_commands_test.py ${ONDRIX_WEBKIT_WEBDRIVER}
        $<TARGET_FILE:ondrix-desktop> ${scenario})
    set_tests_properties(desktop_program_commands.${scenario} PROPERTIES TIMEOUT 180 LABELS "slow;program"
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/shell/lsan.supp;UBSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/shell/ubsan.supp:halt_on_error=1:print_stacktrace=1")
  endforeach()
  # The tray item, notifications, close and quit of the real program, read over its private
  # session bus (a StatusNotifier watcher of the script and a mock notification server). The
  # system's interpreter: GObject introspection and dbusmock are its packages.
  find_program(ONDRIX_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  foreach(case tray tray-de tray-ar show notify fatal tray-icon runtime-dir data-lock quit-stuck update-failed wayland
               wayland-app-id xembed-tray)
    add_test(NAME desktop_shell_program.${case}
      COMMAND ${ONDRIX_XVFB_RUN} -a ${ONDRIX_DBUS_RUN} -- ${ONDRIX_SYSTEM_PYTHON}
        ${CMAKE_CURRENT_LIST_DIR}/shell_program_test.py $<TARGET_FILE:ondrix-desktop> ${case} ${ONDRIX_DESKTOP_ID})
    set_tests_properties(desktop_shell_program.${case} PROPERTIES TIMEOUT 180 LABELS "slow;program"
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/shell/lsan.supp;UBSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/shell/ubsan.supp:halt_on_error=1:print_stacktrace=1")
  endforeach()
  set_tests_properties(desktop_shell_program.xembed-tray PROPERTIES SKIP_RETURN_CODE 77)
  # The real program killed with SIGKILL while it saves its list or its settings, then
  # started again on the same folders.
  foreach(scenario list settings)
    add_test(NAME desktop_program_kills.${scenario}
      COMMAND ${ONDRIX_XVFB_RUN} -a ${ONDRIX_DBUS_RUN} -- ${Python3_EXECUTABLE}
        ${CMAKE_CURRENT_LIST_DIR}/program_kills_test.py ${ONDRIX_WEBKIT_WEBDRIVER}
        $<TARGET_FILE:ondrix-desktop> ${scenario})
    set_tests_properties(desktop_program_kills.${scenario} PROPERTIES TIMEOUT 180 LABELS "slow;program"
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/shell/lsan.supp;UBSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/shell/ubsan.supp:halt_on_error=1:print_stacktrace=1")
  endforeach()
endif()
