# extract_bench extracts one archive through the library beside unzip of
# the same content and beside bare zlib inflate of the same sectors.
target_link_libraries(extract_bench PRIVATE archive ZLIB::ZLIB)
