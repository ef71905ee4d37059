# Finding the VIPMud folder, the pack list download, listing the local copy and comparing it
# with the pack list.
packsync_test(discovery_test SOURCES steps/discovery_test.cpp LIBS program)
packsync_test(listing_test SOURCES steps/listing_test.cpp LIBS program)
packsync_test(compare_test SOURCES steps/compare_test.cpp LIBS program)
packsync_test(packlist_test SOURCES steps/packlist_test.cpp LIBS program packsync_test_server)

# The update pass and the update log file; the pack list from nginx.
packsync_test(logfile_test SOURCES steps/logfile_test.cpp LIBS program)
packsync_test(update_test SOURCES steps/update_test.cpp LIBS program packsync_test_server)
packsync_test(update_servers_test SOURCES steps/update_servers_test.cpp LIBS program packsync_test_server packsync_test_nginx)
# Outages, restarts, redirects and dead routes: the retries of the update pass.
packsync_test(update_retry_test SOURCES steps/update_retry_test.cpp LIBS program packsync_test_server packsync_test_sample)
# The pack list compressed by nginx over HTTP/2.
packsync_test(packlist_servers_test SOURCES steps/packlist_servers_test.cpp LIBS program packsync_test_server packsync_test_nginx)
# The game host's signatures, made by the real minisign tool.
packsync_test(minisign_test SOURCES steps/minisign_test.cpp LIBS program)
# The pack manifest: its text, the hash, the sequence store, and its fetch and check beside the
# pack list (keys made by the real minisign tool).
packsync_test(manifest_test SOURCES steps/manifest_test.cpp LIBS program packsync_test_server)
# Downloads checked by the manifest as they stream, and the comparison by content.
packsync_test(verify_test SOURCES steps/verify_test.cpp LIBS program packsync_test_server)
# The program's own update: the release manifest, its check and the download of a new version.
packsync_test(self_update_test SOURCES steps/self_update_test.cpp LIBS program packsync_test_server)
target_compile_definitions(self_update_test PRIVATE PACKSYNC_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
