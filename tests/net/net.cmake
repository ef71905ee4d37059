# The HTTPS client against the test server.
packsync_test(https_test SOURCES net/https_test.cpp LIBS program packsync_test_server)
# HTTP/2 frames ordered as libcurl 7.88 mishandles them, from a python3-h2 server.
packsync_test(http2_order_test SOURCES net/http2_order_test.cpp LIBS program packsync_test_h2)
# The Windows proxy settings' bypass list as libcurl takes it.
packsync_test(proxy_test SOURCES net/proxy_test.cpp LIBS program)
