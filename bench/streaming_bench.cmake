# The transport benchmark runs against the content-server stand-in, which
# exists only in builds with the tests.
if(TARGET standins)
  target_link_libraries(streaming_bench PRIVATE streaming standins)
else()
  set_target_properties(streaming_bench PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
