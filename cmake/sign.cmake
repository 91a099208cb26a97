# Signs the programs with osslsigncode (Authenticode, SHA-256), in place.
#   cmake -DVMC_SIGN_FILES="a.exe|b.exe" -DVMC_SIGN_DESCRIPTION=... -P sign.cmake
# From the environment: VMC_SIGN_PFX (a PKCS#12 file with the key and its
# certificate chain), VMC_SIGN_PASS (its password, may be empty) and
# VMC_SIGN_TIMESTAMP (a time-stamp server's URL, optional).
cmake_minimum_required(VERSION 3.20)

if("$ENV{VMC_SIGN_PFX}" STREQUAL "")
    message(FATAL_ERROR "sign: set VMC_SIGN_PFX to the PKCS#12 file to sign with "
                        "(and VMC_SIGN_PASS to its password)")
endif()
if(NOT EXISTS "$ENV{VMC_SIGN_PFX}")
    message(FATAL_ERROR "sign: VMC_SIGN_PFX names no file: $ENV{VMC_SIGN_PFX}")
endif()
find_program(OSSLSIGNCODE osslsigncode)
if(NOT OSSLSIGNCODE)
    message(FATAL_ERROR "sign: osslsigncode not found (scripts/install-deps.sh installs it)")
endif()
string(REPLACE "|" ";" _files "${VMC_SIGN_FILES}")

# The password goes to osslsigncode in a file only its owner can read, never
# on a command line that every user's ps shows.
string(RANDOM LENGTH 12 _tag)
set(_private "${CMAKE_CURRENT_BINARY_DIR}/sign-${_tag}")
file(MAKE_DIRECTORY "${_private}")
file(CHMOD "${_private}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(WRITE "${_private}/pass" "$ENV{VMC_SIGN_PASS}")

set(_timestamp "")
if(NOT "$ENV{VMC_SIGN_TIMESTAMP}" STREQUAL "")
    set(_timestamp -ts "$ENV{VMC_SIGN_TIMESTAMP}")
endif()

set(_failed "")
foreach(_f IN LISTS _files)
    # A program signed before (a second run) is signed anew, not twice.
    execute_process(COMMAND ${OSSLSIGNCODE} remove-signature -in "${_f}" -out "${_f}.unsigned"
                    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(_rc EQUAL 0)
        file(RENAME "${_f}.unsigned" "${_f}")
    else()
        file(REMOVE "${_f}.unsigned")
    endif()
    execute_process(
        COMMAND ${OSSLSIGNCODE} sign -pkcs12 "$ENV{VMC_SIGN_PFX}" -readpass "${_private}/pass"
                -h sha256 -n "${VMC_SIGN_DESCRIPTION}" ${_timestamp}
                -in "${_f}" -out "${_f}.signed"
        RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
    if(_rc EQUAL 0)
        file(RENAME "${_f}.signed" "${_f}")
        message(STATUS "signed ${_f}")
    else()
        file(REMOVE "${_f}.signed")
        list(APPEND _failed "${_f}")
        message("sign: ${_f}: osslsigncode failed:\n${_out}")
    endif()
endforeach()
file(REMOVE_RECURSE "${_private}")
if(_failed)
    message(FATAL_ERROR "sign: not signed: ${_failed}")
endif()
