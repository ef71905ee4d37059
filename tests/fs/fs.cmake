# The file-system layer on its own, and the UTF-8 codec that it shares with the pack-list reader.
packsync_test(fs_test SOURCES fs/fs_test.cpp LIBS program)
packsync_test(utf8_test SOURCES fs/utf8_test.cpp)
# The switch between two versions of the program's own files.
packsync_test(swap_test SOURCES fs/swap_test.cpp LIBS program)
