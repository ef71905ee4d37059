# The UTF-8 codec that the pack-list reader and the file-system layer share.
packsync_test(utf8_test SOURCES utf8_test.cpp)
