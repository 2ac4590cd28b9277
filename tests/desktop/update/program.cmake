# The real program's update against a loopback feed: a test build of ondrix-desktop whose
# feed, key and extra trust anchor are made here, when the tests are configured. Each
# test runs in a network namespace of its own, so the feed's fixed port is never shared.
# The real program runs under its own display and session bus; found here too, since this file
# may be read before the other program tests.
find_program(ONDRIX_XVFB_RUN xvfb-run REQUIRED)
find_program(ONDRIX_DBUS_RUN dbus-run-session REQUIRED)
find_program(ONDRIX_UNSHARE unshare REQUIRED)
find_program(ONDRIX_OPENSSL openssl REQUIRED)
find_program(ONDRIX_MINISIGN minisign REQUIRED)
set(loop_dir ${CMAKE_CURRENT_BINARY_DIR}/update-loop)
set(loop_port 47443)
file(MAKE_DIRECTORY ${loop_dir})
if(NOT EXISTS ${loop_dir}/cert.pem)
  execute_process(COMMAND ${ONDRIX_OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
      -keyout ${loop_dir}/key.pem -out ${loop_dir}/cert.pem -days 3650 -subj /CN=localhost
      -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" -addext "basicConstraints=critical,CA:TRUE"
      -addext "keyUsage=critical,digitalSignature,keyCertSign"
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl could not make the update test's certificate")
  endif()
endif()
if(NOT EXISTS ${loop_dir}/minisign.pub)
  execute_process(COMMAND ${ONDRIX_MINISIGN} -G -W -p ${loop_dir}/minisign.pub -s ${loop_dir}/minisign.key
    INPUT_FILE /dev/null RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "minisign could not make the update test's key")
  endif()
endif()
execute_process(COMMAND ${ONDRIX_OPENSSL} base64 -A -in ${loop_dir}/minisign.pub
  OUTPUT_VARIABLE loop_key OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the update test's key could not be read")
endif()

ondrix_update_settings(ondrix_update_settings_loop "https://127.0.0.1:${loop_port}/update/latest.json"
                       "${loop_key}" "${loop_dir}/cert.pem")
add_executable(update_loop_desktop ${PROJECT_SOURCE_DIR}/apps/desktop/main/main.cpp)
ondrix_warnings(update_loop_desktop)
target_link_libraries(update_loop_desktop PRIVATE ondrix_desktop_main ondrix_update_settings_loop)
set_target_properties(update_loop_desktop PROPERTIES OUTPUT_NAME ondrix-desktop
  RUNTIME_OUTPUT_DIRECTORY ${loop_dir}/bin)

add_executable(desktop_program_update_test ${CMAKE_CURRENT_LIST_DIR}/program_update_test.cpp)
ondrix_warnings(desktop_program_update_test)
target_link_libraries(desktop_program_update_test PRIVATE ondrix_pipe_name ondrix_base ondrix_testsupport
  PkgConfig::SODIUM GTest::gtest GTest::gtest_main)
target_compile_definitions(desktop_program_update_test PRIVATE
  ONDRIX_LOOP_DESKTOP="$<TARGET_FILE:update_loop_desktop>"
  ONDRIX_LOOP_SECRET_KEY="${loop_dir}/minisign.key"
  ONDRIX_LOOP_CERT="${loop_dir}/cert.pem"
  ONDRIX_LOOP_KEY="${loop_dir}/key.pem"
  ONDRIX_LOOP_PORT=${loop_port}
  ONDRIX_FAKE_INSTALLER="$<TARGET_FILE:update_fake_installer>"
  ONDRIX_REAL_INSTALLER="${CMAKE_BINARY_DIR}/${ONDRIX_INSTALLER_NAME}"
  ONDRIX_DESKTOP_PROGRAM="$<TARGET_FILE:ondrix-desktop>"
  ONDRIX_HOST_PROGRAM="$<TARGET_FILE:ondrix-host>")
add_dependencies(desktop_program_update_test update_loop_desktop update_fake_installer installer)
foreach(test IdleProgramInstallsTheUpdateAndEnds ABadSignatureIsReportedAndTheProgramRunsOn
             TheRealInstallerReplacesTheProgramsAndStartsTheNewOne)
  add_test(NAME ProgramUpdate.${test}
    COMMAND ${ONDRIX_UNSHARE} -rn sh -c "ip link set lo up && exec \"$0\" -a \"$1\" -- \"$2\" --gtest_filter=ProgramUpdate.${test}"
      ${ONDRIX_XVFB_RUN} ${ONDRIX_DBUS_RUN} $<TARGET_FILE:desktop_program_update_test>)
  set_tests_properties(ProgramUpdate.${test} PROPERTIES TIMEOUT 420 LABELS slow
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/shell/lsan.supp;UBSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/shell/ubsan.supp:halt_on_error=1:print_stacktrace=1")
endforeach()
