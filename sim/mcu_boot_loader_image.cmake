# The virtual microcontroller's boot loader as a file: ${KELTSIM_MCU_BOOT_LOADER_IMAGE}
# (build/<preset>/sim/mcu_boot_loader.bin). The builds for the virtual controller (the debug,
# asan, tsan and demo presets) name it as the library's KELT_MCU_BOOT_LOADER_IMAGE, which the
# library checks and embeds when it is configured; the file is therefore made at configure time,
# before the library, by a small program built with try_run. Its bytes come from
# i2c/mcu_boot_loader_image.h, which the microcontroller model compares flash block 0 against.
set(KELTSIM_MCU_BOOT_LOADER_IMAGE ${CMAKE_BINARY_DIR}/sim/mcu_boot_loader.bin)
try_run(keltsim_boot_loader_run keltsim_boot_loader_compiled
  ${CMAKE_BINARY_DIR}/sim/mcu_boot_loader_image
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools/mcu_boot_loader_image.cpp
  CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${CMAKE_CURRENT_LIST_DIR}"
  CXX_STANDARD 17
  COMPILE_OUTPUT_VARIABLE keltsim_boot_loader_compile_output
  RUN_OUTPUT_VARIABLE keltsim_boot_loader_run_output
  ARGS ${KELTSIM_MCU_BOOT_LOADER_IMAGE})
if(NOT keltsim_boot_loader_compiled OR NOT keltsim_boot_loader_run EQUAL 0)
  message(FATAL_ERROR "Could not make the virtual microcontroller's boot loader image "
    "${KELTSIM_MCU_BOOT_LOADER_IMAGE}:\n${keltsim_boot_loader_compile_output}"
    "${keltsim_boot_loader_run_output}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/tools/mcu_boot_loader_image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/i2c/mcu_boot_loader_image.h)
