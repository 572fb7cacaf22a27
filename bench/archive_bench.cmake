# archive_bench sets the codec dispatcher beside the bare zlib, bzip2 and
# liblzma calls on the same blocks.
target_link_libraries(archive_bench PRIVATE archive ZLIB::ZLIB BZip2::BZip2 PkgConfig::LZMA)
