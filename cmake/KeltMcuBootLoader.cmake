# The PoE microcontroller's boot loader that libKELTHAL writes at the microcontroller's flash
# offset 0 before it stores new firmware (only where the flash holds another one). It is a build
# setting: KELT_MCU_BOOT_LOADER_IMAGE names a file whose bytes are embedded into the library.
# Empty (the default): the library carries no boot loader and refuses microcontroller firmware
# updates before touching the board.
#
# Included by hal/CMakeLists.txt (kelt_mcu_boot_loader_source, one generated source per library
# linked from the HAL's objects); also run as a script at build time
# (cmake -DIMAGE=... -DOUTPUT=... -P KeltMcuBootLoader.cmake) to write the generated source, so a
# changed image file is embedded again.

# The image must end below the microcontroller's serial-number record (block 0x8000; the file
# table follows at 0xC000).
set(KELT_MCU_BOOT_LOADER_MAX_BYTES 32768)

# Fails with a message naming the setting when the image cannot be used.
function(kelt_check_mcu_boot_loader image)
  if(NOT EXISTS "${image}" OR IS_DIRECTORY "${image}")
    message(FATAL_ERROR "KELT_MCU_BOOT_LOADER_IMAGE: cannot read the file \"${image}\"")
  endif()
  file(SIZE "${image}" size)
  if(size EQUAL 0)
    message(FATAL_ERROR "KELT_MCU_BOOT_LOADER_IMAGE: the file \"${image}\" is empty")
  endif()
  if(size GREATER KELT_MCU_BOOT_LOADER_MAX_BYTES)
    message(FATAL_ERROR "KELT_MCU_BOOT_LOADER_IMAGE: the file \"${image}\" has ${size} bytes; "
      "a boot loader must fit in ${KELT_MCU_BOOT_LOADER_MAX_BYTES} bytes, below the "
      "microcontroller's serial-number record")
  endif()
endfunction()

# Writes the C++ source that defines KELT_HAL::BuiltInMcuBootLoader() with the image's bytes
# (none when image is empty).
function(kelt_write_mcu_boot_loader_source image output)
  set(text "// Generated from the build setting KELT_MCU_BOOT_LOADER_IMAGE")
  string(APPEND text " (cmake/KeltMcuBootLoader.cmake): do not edit.\n")
  string(APPEND text "#include \"mcu_boot_loader.h\"\n\nnamespace KELT_HAL {\n\n")
  if(image STREQUAL "")
    string(APPEND text "McuBootLoaderImage BuiltInMcuBootLoader() { return {nullptr, 0}; }\n")
  else()
    kelt_check_mcu_boot_loader("${image}")
    file(READ "${image}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REPEAT "0x..," 16 line)
    string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
    string(APPEND text "namespace {\n\nconst uint8_t kImage[] = {\n    ${bytes}\n};\n\n")
    string(APPEND text "} // namespace\n\n")
    string(APPEND text "McuBootLoaderImage BuiltInMcuBootLoader() { return {kImage, sizeof kImage}; }\n")
  endif()
  string(APPEND text "\n} // namespace KELT_HAL\n")
  # Rewritten only when it changes, so an unchanged image compiles nothing again.
  if(EXISTS "${output}")
    file(READ "${output}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${output}" "${text}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  kelt_write_mcu_boot_loader_source("${IMAGE}" "${OUTPUT}")
  return()
endif()

# Adds to target the generated source that embeds image (empty: none); checks the image now, so
# that a wrong path fails the configure step.
function(kelt_mcu_boot_loader_source target image)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}_mcu_boot_loader_image.cpp)
  set(depends ${CMAKE_CURRENT_FUNCTION_LIST_FILE})
  if(NOT image STREQUAL "")
    kelt_check_mcu_boot_loader("${image}")
    list(APPEND depends ${image})
  endif()
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DIMAGE=${image} -DOUTPUT=${output}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${depends}
    COMMENT "Embedding the microcontroller boot loader of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
