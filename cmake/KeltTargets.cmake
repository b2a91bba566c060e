# Helpers shared by the per-folder build files.

# The one include directory of the build tree that applications see: it offers only the public
# headers (NUV_Interface.h with its two sub-headers, ZEM_CameraInterface.h). Each entry is a
# forwarding header that includes the source file by its absolute path, so the sources stay
# where they are and every route to a header ends in the same file (one #pragma once).
set(KELT_PUBLIC_INCLUDE_DIR ${CMAKE_BINARY_DIR}/include)

# kelt_public_headers(<target> <header>...): offers the headers (paths relative to the calling
# folder) in the public include directory and makes that directory the target's public include
# path in the build tree ($<INSTALL_INTERFACE:include> once installed).
function(kelt_public_headers target)
  foreach(header ${ARGN})
    get_filename_component(source ${header} ABSOLUTE)
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "Public header ${source} of ${target} does not exist")
    endif()
    get_filename_component(name ${header} NAME)
    file(CONFIGURE OUTPUT ${KELT_PUBLIC_INCLUDE_DIR}/${name}
         CONTENT "// Generated: forwards to the source tree's public header.\n#pragma once\n#include \"${source}\"\n"
         @ONLY)
  endforeach()
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${KELT_PUBLIC_INCLUDE_DIR}>
                                              $<INSTALL_INTERFACE:include>)
endfunction()
