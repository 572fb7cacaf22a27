# Warning flags shared by every target of the project.
add_library(hcy_warnings INTERFACE)
target_compile_options(hcy_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Woverloaded-virtual
  -Wcast-align -Wformat=2 -Wimplicit-fallthrough
  $<$<BOOL:${HCY_WERROR}>:-Werror>)
