# The whole road of a package of real size, against the content-server
# stand-in and with the packages the vlq tool makes: both exist only in
# builds with the tests.
if(TARGET standins_road)
  target_link_libraries(road_bench PRIVATE bootstrapper standins_road ZLIB::ZLIB)
  add_dependencies(road_bench vlq)
else()
  set_target_properties(road_bench PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
