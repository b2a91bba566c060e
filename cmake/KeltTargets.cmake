# Helpers shared by the per-folder build files.

# A library whose sources are still being written gets one empty translation
# unit, so that the tree configures at every stage.
function(kelt_sources_or_empty var)
  if(NOT ${var})
    set(_empty ${CMAKE_BINARY_DIR}/kelt_empty.cpp)
    if(NOT EXISTS ${_empty})
      file(WRITE ${_empty} "// intentionally empty\n")
    endif()
    set(${var} ${_empty} PARENT_SCOPE)
  endif()
endfunction()
