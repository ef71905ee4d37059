# The program's own update: the release manifest, its check and the download of a new version.
packsync_test(self_update_test SOURCES selfupdate/self_update_test.cpp LIBS program packsync_test_server)
target_compile_definitions(self_update_test PRIVATE PACKSYNC_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")

# The program's folder killed and failed at every file operation of an update, of a new version's
# first start and of going back from one: the real launcher's stand-in (packsync-start) and the real
# install (install_driver) under a preloaded shim, with stand-in versions.
add_library(file_op_shim MODULE selfupdate/file_op_shim.cpp)
target_link_libraries(file_op_shim PRIVATE ${CMAKE_DL_LIBS})
packsync_warnings(file_op_shim)
add_library(versions_standin MODULE selfupdate/standin.cpp)
target_link_libraries(versions_standin PRIVATE packsync_versions)
packsync_warnings(versions_standin)
add_executable(install_driver selfupdate/install_driver.cpp)
target_link_libraries(install_driver PRIVATE program)
packsync_warnings(install_driver)
packsync_test(versions_kill_test SOURCES selfupdate/versions_kill_test.cpp)
add_dependencies(versions_kill_test file_op_shim versions_standin install_driver packsync-start)
target_compile_definitions(versions_kill_test PRIVATE PACKSYNC_SOURCE_ROOT="${PROJECT_SOURCE_DIR}"
  PACKSYNC_SHIM="$<TARGET_FILE:file_op_shim>" PACKSYNC_STANDIN="$<TARGET_FILE:versions_standin>"
  PACKSYNC_INSTALL_DRIVER="$<TARGET_FILE:install_driver>" PACKSYNC_LAUNCHER="$<TARGET_FILE:packsync-start>")
