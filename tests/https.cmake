# The HTTPS client, the test server every network test talks to, and the pack list download.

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

packsync_test(https_test SOURCES https_test.cpp LIBS program packsync_test_server)
packsync_test(packlist_test SOURCES packlist_test.cpp LIBS program packsync_test_server)
