# The Windows Installer package (MSI) of a Windows build, made with msitools'
# wixl: `cmake --build --preset release-x64 --target msi` writes
# packages/vmc-updater-VERSION-win64.msi (-win32.msi for release-x86). It holds
# the programs, signed first (the target runs `sign`), each program's man page
# as plain text in English and in Polish, the read-me in both and a Start-menu shortcut to the window; the
# package itself is signed the same way, with the key from the environment
# (cmake/sign.cmake). A package that could not be signed is not left in
# packages/. Included by package.cmake, on Windows only.

# The window, which the Start menu opens.
set(_vmc_window vmc-updater)

# One upgrade code per architecture, the same for every version: Windows
# Installer finds an installed older version by it and replaces it.
if(VMC_MANIFEST_ARCH STREQUAL "amd64")
    set(VMC_MSI_UPGRADE_CODE C03E78E6-951D-4FD1-960D-A0CABCE896F1)
    set(VMC_MSI_PLATFORM x64)
    set(VMC_MSI_PROGRAM_FILES ProgramFiles64Folder)
    set(_win64 yes)
else()
    set(VMC_MSI_UPGRADE_CODE DD4EA735-E54A-42B8-B9C2-9C7F8C01CB58)
    set(VMC_MSI_PLATFORM x86)
    set(VMC_MSI_PROGRAM_FILES ProgramFilesFolder)
    set(_win64 no)
endif()

# Windows Installer compares the first three fields of a version (at most
# 255.255.65535) to tell a newer package from an older one: a version it
# cannot tell apart would install beside the old one or not at all.
if(NOT "${PROJECT_VERSION_TWEAK}" STREQUAL ""
   OR PROJECT_VERSION_MAJOR GREATER 255 OR PROJECT_VERSION_MINOR GREATER 255
   OR PROJECT_VERSION_PATCH GREATER 65535)
    message(FATAL_ERROR "vmc-updater: the installer needs a version MAJOR.MINOR.PATCH "
                        "within 255.255.65535, not ${PROJECT_VERSION}")
endif()
set(VMC_MSI_VERSION ${PROJECT_VERSION})
# One product code per architecture and version, not a new one each build: a
# package rebuilt with the same version is then the same product, which
# Windows Installer refuses to put in a second time, where a fresh code would
# install it beside the first (MajorUpgrade replaces only older versions),
# two entries sharing one folder.
string(UUID VMC_MSI_PRODUCT_CODE NAMESPACE ${VMC_MSI_UPGRADE_CODE} NAME ${PROJECT_VERSION}
       TYPE SHA1 UPPER)

set(_msi_dir ${PROJECT_BINARY_DIR}/msi)
set(_msi_name vmc-updater-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME}.msi)

# Each program: its file and the text of its man page, one component each
# (a file is the key of its component, so Windows Installer tracks each).
# wixl takes the files by names relative to the .wxs: the build gathers them
# in msi/ beside it.
find_program(VMC_GROFF groff)
set(VMC_MSI_COMPONENTS "")
set(VMC_MSI_COMPONENT_REFS "")
set(_msi_texts "")
set(_msi_programs "")
macro(_vmc_msi_component id file)
    string(APPEND VMC_MSI_COMPONENTS
        "      <Component Id=\"c_${id}\" Guid=\"*\" Win64=\"${_win64}\">\n"
        "        <File Id=\"f_${id}\" Name=\"${file}\" Source=\"${ARGV2}\" KeyPath=\"yes\"${ARGV3}\n"
        "      </Component>\n")
    string(APPEND VMC_MSI_COMPONENT_REFS "      <ComponentRef Id=\"c_${id}\" />\n")
endmacro()
foreach(_p IN LISTS _vmc_programs)
    string(MAKE_C_IDENTIFIER ${_p} _id)
    if(_p STREQUAL _vmc_window)
        # A plain shortcut to the file (Target), not an advertised one: it
        # starts the program as it is, without Windows Installer checking the
        # package first.
        set(_tail ">\n          <Shortcut Id=\"s_${_id}\" Directory=\"ProgramMenuFolder\"\n"
                  "                    Name=\"${VMC_PRODUCT_NAME}\" Description=\"$<TARGET_PROPERTY:${_p},VMC_DESCRIPTION>\"\n"
                  "                    Target=\"[#f_${_id}]\" WorkingDirectory=\"INSTALLDIR\" />\n"
                  "        </File>")
        string(CONCAT _tail ${_tail})
    else()
        set(_tail " />")
    endif()
    _vmc_msi_component(${_id} ${_p}.exe ${_p}.exe "${_tail}")
    list(APPEND _msi_programs $<TARGET_FILE:${_p}>)

    # The page in English (NAME.txt) and in Polish (NAME.pl.txt, beside it in
    # the folder's order); its header names the project's version.
    foreach(_lang IN ITEMS en pl)
        if(_lang STREQUAL "en")
            set(_page ${PROJECT_SOURCE_DIR}/docs/man/${_p}.1)
            set(_name ${_p})
        else()
            set(_page ${PROJECT_SOURCE_DIR}/docs/man/${_lang}/${_p}.1)
            set(_name ${_p}.${_lang})
        endif()
        configure_file(${_page} ${_msi_dir}/${_name}.1 @ONLY)
        add_custom_command(OUTPUT ${_msi_dir}/${_name}.txt
            COMMAND ${CMAKE_COMMAND} -DVMC_GROFF=${VMC_GROFF} -DVMC_PAGE=${_msi_dir}/${_name}.1
                    -DVMC_TEXT=${_msi_dir}/${_name}.txt -P ${PROJECT_SOURCE_DIR}/cmake/help-text.cmake
            DEPENDS ${_msi_dir}/${_name}.1 ${PROJECT_SOURCE_DIR}/cmake/help-text.cmake
            VERBATIM)
        list(APPEND _msi_texts ${_msi_dir}/${_name}.txt)
        string(MAKE_C_IDENTIFIER ${_name} _name_id)
        _vmc_msi_component(${_name_id}_help ${_name}.txt ${_name}.txt " />")
    endforeach()
endforeach()
_vmc_msi_component(readme README.txt README.txt " />")
_vmc_msi_component(readme_pl README.pl.txt README.pl.txt " />")

configure_file(${PROJECT_SOURCE_DIR}/packaging/vmc-updater.wxs.in ${_msi_dir}/vmc-updater.wxs.gen @ONLY)
file(GENERATE OUTPUT ${_msi_dir}/vmc-updater.wxs INPUT ${_msi_dir}/vmc-updater.wxs.gen)

find_program(VMC_WIXL wixl)
if(NOT VMC_WIXL OR NOT VMC_GROFF)
    add_custom_target(msi
        COMMAND ${CMAKE_COMMAND} -E echo
                "msi: needs wixl (msitools) and groff: scripts/install-deps.sh installs them"
        COMMAND ${CMAKE_COMMAND} -E false
        VERBATIM)
    return()
endif()
add_custom_target(msi
    COMMAND ${CMAKE_COMMAND} -E rm -f ${CPACK_OUTPUT_FILE_PREFIX}/${_msi_name} ${_msi_dir}/${_msi_name}
    COMMAND ${CMAKE_COMMAND} -E copy ${_msi_programs} ${_msi_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt
            ${_msi_dir}/README.txt
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/README-windows.pl.txt
            ${_msi_dir}/README.pl.txt
    COMMAND ${VMC_WIXL} --arch ${VMC_MSI_PLATFORM} -o ${_msi_dir}/${_msi_name} ${_msi_dir}/vmc-updater.wxs
    COMMAND ${CMAKE_COMMAND} -DVMC_SIGN_FILES=${_msi_dir}/${_msi_name}
            "-DVMC_SIGN_DESCRIPTION=${VMC_PRODUCT_NAME}"
            -P ${PROJECT_SOURCE_DIR}/cmake/sign.cmake
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CPACK_OUTPUT_FILE_PREFIX}
    COMMAND ${CMAKE_COMMAND} -E copy ${_msi_dir}/${_msi_name} ${CPACK_OUTPUT_FILE_PREFIX}/
    DEPENDS ${_msi_texts} ${_msi_dir}/vmc-updater.wxs
            ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt
            ${PROJECT_SOURCE_DIR}/packaging/README-windows.pl.txt
    COMMENT "Building and signing ${_msi_name}"
    VERBATIM)
# The programs go in signed.
add_dependencies(msi sign)
