# The servers the network tests talk to: the HTTPS test server in the test process, nginx in
# front of it, and the project's sample pack server.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)

add_library(packsync_test_server STATIC support/https_server.cpp support/test_certs.cpp)
target_include_directories(packsync_test_server PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
# httplib's compile flags (its SSL and compression switches) must match the library's build.
target_link_libraries(packsync_test_server PUBLIC GTest::gtest PRIVATE PkgConfig::HTTPLIB OpenSSL::SSL
                      OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
packsync_warnings(packsync_test_server)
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
# an HTTP/2 server that orders its frames (tools/h2_order_server.py, python3-h2)
add_library(packsync_test_h2 STATIC support/h2_server.cpp support/test_certs.cpp)
target_include_directories(packsync_test_h2 PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
target_compile_definitions(packsync_test_h2 PRIVATE PACKSYNC_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
target_link_libraries(packsync_test_h2 PRIVATE OpenSSL::SSL OpenSSL::Crypto)
packsync_warnings(packsync_test_h2)
# an HTTP proxy that carries CONNECT tunnels and can answer 502 or refuse, as a player's may
add_library(packsync_test_proxy STATIC support/connect_proxy.cpp)
target_include_directories(packsync_test_proxy PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
target_link_libraries(packsync_test_proxy PRIVATE Threads::Threads)
packsync_warnings(packsync_test_proxy)
