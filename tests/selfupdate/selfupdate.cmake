# The program's own update: the release manifest, its check and the download of a new version.
packsync_test(self_update_test SOURCES selfupdate/self_update_test.cpp LIBS program packsync_test_server)
target_compile_definitions(self_update_test PRIVATE PACKSYNC_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
