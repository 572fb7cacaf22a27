# HCY_SANITIZE applies to everything built in this tree, tests included.
if(HCY_SANITIZE)
  set(_hcy_san_flags -fsanitize=${HCY_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(${_hcy_san_flags})
  add_link_options(${_hcy_san_flags})
endif()
