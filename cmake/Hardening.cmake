# The distribution's hardening (what Debian's dpkg-buildflags gives with
# hardening=+all, less PIE, which CMAKE_POSITION_INDEPENDENT_CODE covers), on
# every program and library of the tree: stack protector, checked libc
# calls, stack clash and control-flow protection, read-only relocations bound
# at start. The sanitizer and fuzzer trees go without: their runtimes do the
# checking and some of these get in their way.
if(ORVANE_SANITIZE OR ORVANE_FUZZ)
  return()
endif()
add_compile_options(-fstack-protector-strong -fstack-clash-protection -Wformat -Werror=format-security)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|i.86")
  add_compile_options(-fcf-protection)
endif()
# _FORTIFY_SOURCE needs the optimiser; a debug build goes without it.
add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
add_link_options(LINKER:-z,relro LINKER:-z,now)
