# The error reporter and its POST to the error endpoint.
if(PACKSYNC_CORE_ONLY)
  return()
endif()

packsync_test(reporter_test SOURCES reporter_test.cpp LIBS faultpost packsync_test_server)
