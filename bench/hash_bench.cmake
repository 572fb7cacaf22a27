# hash_bench sets our MD5 and SHA-1 beside libcrypto's; only the benchmark
# links libcrypto, never the program.
find_package(OpenSSL QUIET COMPONENTS Crypto)
if(OpenSSL_FOUND)
  target_link_libraries(hash_bench PRIVATE OpenSSL::Crypto)
  target_compile_definitions(hash_bench PRIVATE HCY_BENCH_HAVE_LIBCRYPTO=1)
endif()
