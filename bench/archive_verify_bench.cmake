# archive_verify_bench sets the checksum layer beside the bare zlib CRC-32
# and core MD5 calls, and the aligned-unit stack beside plain file writes.
target_link_libraries(archive_verify_bench PRIVATE archive ZLIB::ZLIB)
