# The real packsync binary on the test display, driven by keystrokes against the sample pack server
# (tools/pack_server.py): whole runs checked by their files (e2e_test) and by what a screen reader
# is told (a11y_test) and by what a real screen reader, Orca, says (speech_test), and runs ended by the player against a slow or hanging server (close_test:
# during the pack list; close_update_test: during the update), and a whole run against the static
# pack of the nginx configuration in docs/hosting.md (static_test). The binary must trust a CA that
# the tests make at test time and talk to the server on a port of its own, so both are baked into
# the build:
#   -DPACKSYNC_PACK_HOST=127.0.0.1:PORT -DPACKSYNC_ERROR_HOST=127.0.0.1:PORT
#   -DPACKSYNC_CA_BUNDLE=<build folder>/e2e/ca.pem

set(packsync_e2e_dir ${CMAKE_BINARY_DIR}/e2e)
string(REGEX MATCH "^127\\.0\\.0\\.1:([0-9]+)$" packsync_e2e_host "${PACKSYNC_PACK_HOST}")
if(NOT packsync_e2e_host OR NOT PACKSYNC_ERROR_HOST STREQUAL PACKSYNC_PACK_HOST
   OR NOT PACKSYNC_CA_BUNDLE STREQUAL "${packsync_e2e_dir}/ca.pem")
  message(STATUS "End-to-end tests off: they need PACKSYNC_PACK_HOST and PACKSYNC_ERROR_HOST set to "
                 "127.0.0.1:PORT and PACKSYNC_CA_BUNDLE to ${packsync_e2e_dir}/ca.pem")
  return()
endif()
set(packsync_e2e_port ${CMAKE_MATCH_1})

foreach(check IN ITEMS e2e a11y speech close close_update static rough)
  set(script ${check})
  set(extra)
  if(check STREQUAL "close")
    set(extra --case pack-list)
  elseif(check STREQUAL "close_update")
    set(script close)
    set(extra --case update)
  elseif(check STREQUAL "static" AND PACKSYNC_CRASH_TEST)
    # a build that fails on request: its error report goes through the host's receiver
    set(extra --report)
  endif()
  # dbus-run-session gives each test a private session bus, so the accessibility bus and anything
  # else the program starts through D-Bus ends with the test.
  add_test(NAME ${check}_test
           COMMAND dbus-run-session -- /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/${script}_test.py
                   --binary $<TARGET_FILE:packsync> --certs ${packsync_e2e_dir} --port ${packsync_e2e_port}
                   --shots ${packsync_e2e_dir}/screens ${extra})
  # one display, one focus, one port: these take turns with every other GUI test
  set_tests_properties(${check}_test PROPERTIES LABELS "gui;e2e" RUN_SERIAL TRUE TIMEOUT 300)
endforeach()

# The same program with a game host's minisign key built in, for whole runs against a signed pack
# (signed_test). The key pair is made once per build folder; the test signs with its secret half.
# Only the build settings differ, so the core, the window and the launcher are compiled again
# with the signed build's build_settings.h found first.
set(packsync_signed_dir ${packsync_e2e_dir}/host-key)
if(NOT EXISTS ${packsync_signed_dir}/host.pub OR NOT EXISTS ${packsync_signed_dir}/host.key)
  file(MAKE_DIRECTORY ${packsync_signed_dir})
  execute_process(COMMAND minisign -G -f -W -p ${packsync_signed_dir}/host.pub -s ${packsync_signed_dir}/host.key
                  RESULT_VARIABLE packsync_made_key OUTPUT_QUIET ERROR_QUIET)
  if(NOT packsync_made_key EQUAL 0)
    message(FATAL_ERROR "minisign could not make the test host's key in ${packsync_signed_dir}")
  endif()
endif()

function(packsync_absolute_sources target out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(list)
  foreach(s IN LISTS sources)
    cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} OUTPUT_VARIABLE a)
    list(APPEND list ${a})
  endforeach()
  set(${out} ${list} PARENT_SCOPE)
endfunction()

function(packsync_signed_program)
  file(STRINGS ${packsync_signed_dir}/host.pub key_lines)
  list(GET key_lines 1 PACKSYNC_PACK_KEY)
  set(generated ${CMAKE_BINARY_DIR}/generated-signed)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/build_settings.h.in ${generated}/build_settings.h @ONLY)

  packsync_absolute_sources(packsync_core core)
  add_library(packsync_core_signed OBJECT ${core})
  target_include_directories(packsync_core_signed BEFORE PUBLIC ${generated})
  get_target_property(core_libs packsync_core LINK_LIBRARIES)
  target_link_libraries(packsync_core_signed PUBLIC ${core_libs})
  target_include_directories(packsync_core_signed PUBLIC ${PROJECT_SOURCE_DIR})
  packsync_warnings(packsync_core_signed)

  # the updater's GTK target is its folder's own
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  packsync_absolute_sources(program window)
  add_library(program_signed SHARED ${window})
  get_target_property(program_libs program LINK_LIBRARIES)
  list(TRANSFORM program_libs REPLACE "^packsync_core$" packsync_core_signed)
  target_link_libraries(program_signed PUBLIC ${program_libs})
  packsync_warnings(program_signed)

  packsync_absolute_sources(packsync_launcher guard)
  packsync_absolute_sources(packsync launcher)
  add_executable(packsync_signed ${launcher} ${guard})
  target_include_directories(packsync_signed PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(packsync_signed PRIVATE program_signed faultpost packsync_wx)
  packsync_warnings(packsync_signed)
endfunction()
packsync_signed_program()

add_test(NAME signed_test
         COMMAND dbus-run-session -- /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/signed_test.py
                 --binary $<TARGET_FILE:packsync_signed> --plain-binary $<TARGET_FILE:packsync>
                 --key-dir ${packsync_signed_dir} --certs ${packsync_e2e_dir} --port ${packsync_e2e_port}
                 --shots ${packsync_e2e_dir}/screens)
set_tests_properties(signed_test PROPERTIES LABELS "gui;e2e" RUN_SERIAL TRUE TIMEOUT 600)

# The host's path through the commands of docs/hosting.md (host_path_test): the signed program, and
# the host's check (packsync_check) with the same key.
add_test(NAME host_path_test
         COMMAND dbus-run-session -- /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/host_path_test.py
                 --binary $<TARGET_FILE:packsync_signed> --check-binary $<TARGET_FILE:packsync_check>
                 --key-dir ${packsync_signed_dir} --certs ${packsync_e2e_dir} --port ${packsync_e2e_port}
                 --shots ${packsync_e2e_dir}/screens)
set_tests_properties(host_path_test PROPERTIES LABELS "gui;e2e" RUN_SERIAL TRUE TIMEOUT 600)
