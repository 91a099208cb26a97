# Installing, packing and signing the product's programs (vmc_program):
# `cmake --install`, `cpack` (a ZIP for Windows, a .deb for Linux) and, on
# Windows, `cmake --build --target sign` and `--target msi` (the installer).
get_property(_vmc_programs GLOBAL PROPERTY VMC_PROGRAMS)

# The list for the release checks: one line per program, its name and file.
set(_vmc_program_lines "")
foreach(_p IN LISTS _vmc_programs)
    string(APPEND _vmc_program_lines "${_p} $<TARGET_FILE:${_p}>\n")
endforeach()
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/programs.txt CONTENT "${_vmc_program_lines}")

set(CPACK_PACKAGE_NAME vmc-updater)
set(CPACK_PACKAGE_VENDOR "Sylvo")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "VMC service <service@example.com>" CACHE STRING
    "Maintainer named in the packages")
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)

if(WIN32)
    # The ZIP: the programs and a short read-me, in English and in Polish, in one folder.
    install(TARGETS ${_vmc_programs} RUNTIME DESTINATION .)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt DESTINATION . RENAME README.txt)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/README-windows.pl.txt DESTINATION .
            RENAME README.pl.txt)
    set(CPACK_GENERATOR ZIP)
    if(VMC_MANIFEST_ARCH STREQUAL "amd64")
        set(CPACK_SYSTEM_NAME win64)
    else()
        set(CPACK_SYSTEM_NAME win32)
    endif()
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

    # Signing reads the key's file and password from the environment when it
    # runs, so they never land in the cache or the repository.
    set(_vmc_sign_files "")
    foreach(_p IN LISTS _vmc_programs)
        list(APPEND _vmc_sign_files "$<TARGET_FILE:${_p}>")
    endforeach()
    add_custom_target(sign
        COMMAND ${CMAKE_COMMAND} "-DVMC_SIGN_FILES=$<JOIN:${_vmc_sign_files},|>"
                "-DVMC_SIGN_DESCRIPTION=${VMC_PRODUCT_NAME}"
                -P ${PROJECT_SOURCE_DIR}/cmake/sign.cmake
        DEPENDS ${_vmc_programs}
        COMMENT "Signing ${_vmc_programs}"
        VERBATIM)
    include(${PROJECT_SOURCE_DIR}/cmake/msi.cmake)
else()
    include(GNUInstallDirs)
    install(TARGETS ${_vmc_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # A man page each, in English (man1) and in Polish (pl/man1, where man
    # looks for a Polish locale's pages), gzip'd as Debian keeps them.
    find_program(VMC_GZIP gzip REQUIRED)
    foreach(_lang en pl)
        if(_lang STREQUAL "en")
            set(_from ${PROJECT_SOURCE_DIR}/docs/man)
            set(_to ${PROJECT_BINARY_DIR}/man)
            set(_dest ${CMAKE_INSTALL_MANDIR}/man1)
        else()
            set(_from ${PROJECT_SOURCE_DIR}/docs/man/${_lang})
            set(_to ${PROJECT_BINARY_DIR}/man/${_lang})
            set(_dest ${CMAKE_INSTALL_MANDIR}/${_lang}/man1)
        endif()
        set(_vmc_pages "")
        foreach(_p IN LISTS _vmc_programs)
            set(_page ${_from}/${_p}.1)
            if(NOT EXISTS ${_page})
                message(FATAL_ERROR "vmc-updater: every program has a man page in each language: ${_page} is missing")
            endif()
            # The page's header names the project's version.
            configure_file(${_page} ${_to}/${_p}.1 @ONLY)
            set(_gz ${_to}/${_p}.1.gz)
            add_custom_command(OUTPUT ${_gz}
                COMMAND ${VMC_GZIP} -9 -n -c ${_to}/${_p}.1 > ${_gz}
                DEPENDS ${_to}/${_p}.1
                VERBATIM)
            list(APPEND _vmc_pages ${_gz})
        endforeach()
        add_custom_target(man-pages-${_lang} ALL DEPENDS ${_vmc_pages})
        install(FILES ${_vmc_pages} DESTINATION ${_dest})
    endforeach()
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/README.Debian
            DESTINATION ${CMAKE_INSTALL_DOCDIR})

    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    # The long description, below the summary line.
    set(CPACK_PACKAGE_DESCRIPTION
        "vmc-updater updates the firmware of the VMC on a serial port with the\n\
firmware that the update server gives for it; vmc-ymodem sends and\n\
receives files with YMODEM on the same link. Serial ports belong to the\n\
group dialout: add the technician's account to it (adduser NAME dialout).")
endif()

include(CPack)
