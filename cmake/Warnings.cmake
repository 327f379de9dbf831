# Warnings for the project's own targets: orvane_warnings(target)
function(orvane_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wunused -Woverloaded-virtual -Wnull-dereference -Wformat=2
    -Wno-missing-field-initializers -Wno-multichar)
endfunction()
