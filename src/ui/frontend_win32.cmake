# The Windows front end: the main dialog as a GUI-subsystem program, with its
# dialog template, icon and manifest compiled in by windres.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

if(NOT VMC_MANIFEST_ARCH)
    message(FATAL_ERROR "vmc-updater: VMC_MANIFEST_ARCH (amd64 or x86) is set by the MinGW toolchain file")
endif()

set(_vmc_res_src ${PROJECT_SOURCE_DIR}/resources)
set(_vmc_res_bin ${CMAKE_CURRENT_BINARY_DIR}/resources)

# The icon is drawn by a script, so the artwork lives as source.
add_custom_command(
    OUTPUT ${_vmc_res_bin}/vmc-updater.ico
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_vmc_res_bin}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/make-icon.py ${_vmc_res_bin}/vmc-updater.ico
    DEPENDS ${PROJECT_SOURCE_DIR}/scripts/make-icon.py
    COMMENT "Drawing the updater's icon"
    VERBATIM)

# One manifest per architecture: the assembly identity and the dependency on
# the common controls name the processor the program is built for.
configure_file(${_vmc_res_src}/vmc-updater.manifest.in ${_vmc_res_bin}/vmc-updater.manifest @ONLY)

set_source_files_properties(${_vmc_res_src}/vmc-updater.rc PROPERTIES
    OBJECT_DEPENDS "${_vmc_res_bin}/vmc-updater.ico;${_vmc_res_bin}/vmc-updater.manifest")

add_executable(vmc-updater WIN32 main_win32.cpp dialog_win32.cpp line_win32.cpp ${_vmc_res_src}/vmc-updater.rc)
# windres finds the generated icon and manifest through the include path.
target_include_directories(vmc-updater PRIVATE ${_vmc_res_bin})
target_link_libraries(vmc-updater PRIVATE vmc_app comctl32)
vmc_program(vmc-updater "Firmware updater for the VMC" OWN_MANIFEST)
