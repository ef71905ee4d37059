packsync_test(window_test GUI SOURCES window_test.cpp)
packsync_test(driver_test GUI SOURCES driver_test.cpp)
packsync_test(exclusion_test GUI SOURCES exclusion_test.cpp)
