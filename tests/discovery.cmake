# Finding the VIPMud folder, listing the local copy and comparing it with the pack list.
packsync_test(discovery_test SOURCES discovery_test.cpp LIBS program)
packsync_test(listing_test SOURCES listing_test.cpp LIBS program)
packsync_test(compare_test SOURCES compare_test.cpp LIBS program)
