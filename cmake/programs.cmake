# vmc_program(target "description" [OWN_MANIFEST]): makes a program one of the
# product's. It is then installed, packed and signed with the others; on
# Windows it gets a version resource (file and product version from the
# project's version, the description, the product name) and, unless its own
# resources carry one, a manifest that asks for no elevation.
set_property(GLOBAL PROPERTY VMC_PROGRAMS "")

# The name that the version resources and the packages give the product.
set(VMC_PRODUCT_NAME "VMC COM updater")

function(vmc_program target description)
    cmake_parse_arguments(ARG "OWN_MANIFEST" "" "" ${ARGN})
    set_property(GLOBAL APPEND PROPERTY VMC_PROGRAMS ${target})
    set_property(TARGET ${target} PROPERTY VMC_DESCRIPTION "${description}")
    if(NOT WIN32)
        return()
    endif()
    set(_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
    set(VMC_PROGRAM ${target})
    set(VMC_PROGRAM_DESCRIPTION "${description}")
    set(VMC_PROGRAM_MANIFEST 0)
    if(NOT ARG_OWN_MANIFEST)
        set(VMC_PROGRAM_MANIFEST 1)
        configure_file(${PROJECT_SOURCE_DIR}/resources/program.manifest.in
                       ${_dir}/program.manifest @ONLY)
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/resources/version.rc.in ${_dir}/version.rc @ONLY)
    if(NOT ARG_OWN_MANIFEST)
        set_source_files_properties(${_dir}/version.rc PROPERTIES
            OBJECT_DEPENDS ${_dir}/program.manifest)
    endif()
    target_sources(${target} PRIVATE ${_dir}/version.rc)
    target_include_directories(${target} PRIVATE ${_dir})
endfunction()
