packsync_test(window_test GUI SOURCES window/window_test.cpp)
packsync_test(driver_test GUI SOURCES window/driver_test.cpp LIBS spdlog::spdlog)
packsync_test(exclusion_test GUI SOURCES window/exclusion_test.cpp)
packsync_test(run_test GUI SOURCES window/run_test.cpp LIBS packsync_test_server)
