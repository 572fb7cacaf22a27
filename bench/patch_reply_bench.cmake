target_link_libraries(patch_reply_bench PRIVATE bootstrapper EXPAT::EXPAT)
