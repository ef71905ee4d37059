# The update pass and the update log file.
packsync_test(logfile_test SOURCES logfile_test.cpp LIBS program)
packsync_test(update_test SOURCES update_test.cpp LIBS program packsync_test_server)
