# The update pass and the update log file; the pack list from nginx.
packsync_test(logfile_test SOURCES logfile_test.cpp LIBS program)
packsync_test(update_test SOURCES update_test.cpp LIBS program packsync_test_server)
# nginx (HTTP/2) in front of the test server, and the test server alone (HTTP/1.1)
add_library(packsync_test_nginx STATIC support/nginx.cpp)
target_include_directories(packsync_test_nginx PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
target_link_libraries(packsync_test_nginx PRIVATE packsync_test_server)
packsync_warnings(packsync_test_nginx)
# the project's sample pack server (tools/pack_server.py), which can be stopped and started again
add_library(packsync_test_sample STATIC support/sample_server.cpp)
target_include_directories(packsync_test_sample PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
target_compile_definitions(packsync_test_sample PRIVATE PACKSYNC_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
target_link_libraries(packsync_test_sample PRIVATE packsync_test_server)
packsync_warnings(packsync_test_sample)
packsync_test(update_servers_test SOURCES update_servers_test.cpp LIBS program packsync_test_server packsync_test_nginx)
# Outages, restarts, redirects and dead routes: the retries of the update pass.
packsync_test(update_retry_test SOURCES update_retry_test.cpp LIBS program packsync_test_server packsync_test_sample)
# The pack list compressed by nginx over HTTP/2.
packsync_test(packlist_servers_test SOURCES packlist_servers_test.cpp LIBS program packsync_test_server packsync_test_nginx)
