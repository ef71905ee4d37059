# The HTTPS client against the test server.
packsync_test(https_test SOURCES net/https_test.cpp LIBS program packsync_test_server)
packsync_test(proxy_test SOURCES net/proxy_test.cpp LIBS program)
