# The error reporter, its POST to the error endpoint, and the launcher's guard around the updater.

packsync_test(reporter_test SOURCES reporter_test.cpp LIBS faultpost packsync_test_server)

# The launcher's guard, run with an updater that fails.
packsync_test(launcher_test SOURCES launcher_test.cpp GUI LIBS packsync_launcher packsync_test_server)

# The same cases with no application object running when the failure arrives, as in the program,
# where the updater has taken its own down: the guard has to start the toolkit for the question.
add_executable(launcher_fresh_test launcher_test.cpp support/gui.cpp)
packsync_warnings(launcher_fresh_test)
target_include_directories(launcher_fresh_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/..)
target_link_libraries(launcher_fresh_test PRIVATE packsync_launcher packsync_test_server GTest::gtest GTest::gtest_main)
gtest_discover_tests(launcher_fresh_test DISCOVERY_MODE PRE_TEST TEST_PREFIX fresh_app.
                     PROPERTIES LABELS gui RUN_SERIAL TRUE TIMEOUT 120)

# The updater's own entry failing without a display; no display is what it needs, so it is no GUI test.
packsync_test(entry_test SOURCES entry_test.cpp LIBS packsync_launcher)

# The real program started where no window system answers (DISPLAY names no server): it says so on
# standard output and exits non-zero, so that a script that started it (scripts/demo) sees it.
add_test(NAME no_window_system_test
         COMMAND sh -c "out=$(env -u WAYLAND_DISPLAY GDK_BACKEND=x11 DISPLAY=:31999 \"$0\" 2>/dev/null); status=$?; \
echo \"status $status, output: $out\"; [ $status -eq 1 ] && \
[ \"$out\" = 'The window system could not be started.' ]" $<TARGET_FILE:packsync>)
set_tests_properties(no_window_system_test PROPERTIES LABELS unit TIMEOUT 60)
