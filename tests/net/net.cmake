# The HTTPS client against the test server.
packsync_test(https_test SOURCES net/https_test.cpp LIBS program packsync_test_server)
# HTTP/2 frames ordered as libcurl 7.88 mishandles them, from a python3-h2 server.
packsync_test(http2_order_test SOURCES net/http2_order_test.cpp LIBS program packsync_test_h2)
