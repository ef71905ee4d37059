# The file-system layer on its own, and the UTF-8 codec that it shares with the pack-list reader.
packsync_test(fs_test SOURCES fs/fs_test.cpp LIBS program)
packsync_test(utf8_test SOURCES fs/utf8_test.cpp)
# The program's own file: its folder's probe and the start of another program.
packsync_test(program_test SOURCES fs/program_test.cpp LIBS program)
# The versions in the program's folder: the pointer's lines and what a start makes of them.
packsync_test(versions_test SOURCES fs/versions_test.cpp LIBS packsync_versions)
