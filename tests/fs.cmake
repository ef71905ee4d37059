# The file-system layer on its own.
packsync_test(fs_test SOURCES fs_test.cpp LIBS program)
