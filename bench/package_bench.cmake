# The streamed-package road runs against the content-server stand-in, which
# exists only in builds with the tests.
if(TARGET standins)
  target_link_libraries(package_bench PRIVATE streaming standins)
else()
  set_target_properties(package_bench PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
