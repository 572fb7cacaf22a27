# archive_backup_bench: the write-cache backup of a small change to a signed
# and an unsigned archive.
target_link_libraries(archive_backup_bench PRIVATE archive)
