# Finding the VIPMud folder, the pack list download, listing the local copy and comparing it
# with the pack list.
packsync_test(discovery_test SOURCES steps/discovery_test.cpp LIBS program)
packsync_test(listing_test SOURCES steps/listing_test.cpp LIBS program)
packsync_test(compare_test SOURCES steps/compare_test.cpp LIBS program)
packsync_test(windows_names_test SOURCES steps/windows_names_test.cpp LIBS program)
# What a mark in the review list takes along.
packsync_test(review_test SOURCES steps/review_test.cpp LIBS program)
packsync_test(packlist_test SOURCES steps/packlist_test.cpp LIBS program packsync_test_server)

# The update pass and the update log file; the pack list from nginx.
packsync_test(logfile_test SOURCES steps/logfile_test.cpp LIBS program)
packsync_test(update_test SOURCES steps/update_test.cpp LIBS program packsync_test_server)
packsync_test(update_servers_test SOURCES steps/update_servers_test.cpp LIBS program packsync_test_server packsync_test_nginx)
# Outages, restarts, redirects and dead routes: the retries of the update pass.
packsync_test(update_retry_test SOURCES steps/update_retry_test.cpp LIBS program packsync_test_server packsync_test_sample)
# The pack list compressed by nginx over HTTP/2.
packsync_test(packlist_servers_test SOURCES steps/packlist_servers_test.cpp LIBS program packsync_test_server packsync_test_nginx)
# Odd answers to a resume, busy answers, tries that can never succeed, stalls on every try.
packsync_test(update_resume_test SOURCES steps/update_resume_test.cpp LIBS program packsync_test_server)
# Behind a proxy while the server is away; many partial files waiting at once.
packsync_test(update_waits_test SOURCES steps/update_waits_test.cpp LIBS program packsync_test_server packsync_test_proxy)
# The pack list tried again, its failure box in bounded time, and its caps.
packsync_test(packlist_retry_test SOURCES steps/packlist_retry_test.cpp LIBS program packsync_test_server packsync_test_sample)
# Close during a name lookup that takes 8 s (tests/support/slow_lookup.c, preloaded).
add_library(packsync_slow_lookup SHARED support/slow_lookup.cpp)
target_link_libraries(packsync_slow_lookup PRIVATE ${CMAKE_DL_LIBS})
add_executable(close_lookup_test steps/close_lookup_test.cpp)
packsync_warnings(close_lookup_test)
target_include_directories(close_lookup_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/..)
target_link_libraries(close_lookup_test PRIVATE program packsync_test_server GTest::gtest GTest::gtest_main)
add_dependencies(close_lookup_test packsync_slow_lookup)
gtest_discover_tests(close_lookup_test DISCOVERY_MODE PRE_TEST
                     PROPERTIES LABELS unit TIMEOUT 120 ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:packsync_slow_lookup>")
# The pack manifest fetched and checked beside the pack list (keys made by the real minisign tool).
packsync_test(manifest_fetch_test SOURCES steps/manifest_fetch_test.cpp LIBS program packsync_test_server)
# Downloads checked by the manifest as they stream, and the comparison by content.
packsync_test(verify_test SOURCES steps/verify_test.cpp LIBS program packsync_test_server)
