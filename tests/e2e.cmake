# The real packsync binary on the test display, driven by keystrokes against the sample pack server
# (tools/pack_server.py): whole runs checked by their files (e2e_test) and by what a screen reader
# is told (a11y_test), and runs ended by the player against a slow or hanging server (close_test:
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

foreach(check IN ITEMS e2e a11y close close_update static)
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
