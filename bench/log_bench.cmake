target_link_libraries(log_bench PRIVATE log)
