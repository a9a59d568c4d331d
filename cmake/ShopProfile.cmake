# Compiled-in settings of the shop and of the transcoder download.
#
# Included by the project, and also runnable on its own to check a profile:
#   cmake -DMIREVAN_GRADE_GOODS_IDS="…" -P cmake/ShopProfile.cmake
# Every value is checked for its form, so a deployment typo fails at configure time
# instead of as a login or catalogue error on a user's machine.

set(MIREVAN_SHOP_BASE_URL "http://127.0.0.1:8360"
    CACHE STRING "Origin of the shop on the course platform (scheme and host, no trailing slash)")
set(MIREVAN_SHOP_APP_ID "appMirevanDemo1"
    CACHE STRING "The shop's application id: \"app\" and 12 letters or digits")
set(MIREVAN_GRADE_GOODS_IDS
    "p_6193a0c2e1f01_demoGr01;p_6193a0c2e1f02_demoGr02;p_6193a0c2e1f03_demoGr03;p_6193a0c2e1f04_demoGr04;p_6193a0c2e1f05_demoGr05;p_6193a0c2e1f06_demoGr06"
    CACHE STRING "Goods ids of the course packages of grades 1 to 6 (a list of six)")
set(MIREVAN_TRANSCODER_URL "http://127.0.0.1:8360/tools/M3U8"
    CACHE STRING "Where the transcoder is downloaded from")
set(MIREVAN_TRANSCODER_SIZE ""
    CACHE STRING "Size in bytes of the accepted transcoder; empty: taken from MIREVAN_TRANSCODER_SOURCE")
set(MIREVAN_TRANSCODER_SHA256 ""
    CACHE STRING "SHA-256 of the accepted transcoder; empty: taken from MIREVAN_TRANSCODER_SOURCE")
set(MIREVAN_TRANSCODER_SOURCE ""
    CACHE FILEPATH "File whose size and SHA-256 are accepted when they are not given; empty: the system's ffmpeg")

function(_mirevan_require variable regex description)
    if(NOT "${${variable}}" MATCHES "${regex}")
        message(FATAL_ERROR "${variable} must be ${description}; it is \"${${variable}}\".")
    endif()
endfunction()

# Checks the profile and sets MIREVAN_TRANSCODER_SIZE_VALUE and MIREVAN_TRANSCODER_SHA256_VALUE
# in the caller's scope, and MIREVAN_TRANSCODER_SOURCE_VALUE to the file they came from, if any.
function(mirevan_check_shop_profile)
    _mirevan_require(MIREVAN_SHOP_BASE_URL "^https?://([A-Za-z0-9.-]+|\\[[0-9A-Fa-f:.]+\\])(:[0-9]+)?$"
        "an http or https origin without path or trailing slash, such as https://shop.example.com")
    # CMake's regular expressions have no {n}.
    string(REPEAT "[A-Za-z0-9]" 12 alnum12)
    string(REPEAT "[A-Za-z0-9]" 8 alnum8)
    string(REPEAT "[0-9a-f]" 13 hex13)

    _mirevan_require(MIREVAN_SHOP_APP_ID "^app${alnum12}$" "\"app\" followed by 12 letters or digits")

    list(LENGTH MIREVAN_GRADE_GOODS_IDS count)
    if(NOT count EQUAL 6)
        message(FATAL_ERROR "MIREVAN_GRADE_GOODS_IDS must list six goods ids, grade 1 to 6; it lists ${count}.")
    endif()
    foreach(id IN LISTS MIREVAN_GRADE_GOODS_IDS)
        if(NOT id MATCHES "^p_${hex13}_${alnum8}$")
            message(FATAL_ERROR "MIREVAN_GRADE_GOODS_IDS: \"${id}\" is not a goods id: \"p_\", 13 lower-case hexadecimal digits, \"_\", 8 letters or digits.")
        endif()
    endforeach()

    _mirevan_require(MIREVAN_TRANSCODER_URL "^https?://[^ \t\"\\\\]+$" "an http or https URL")

    set(size "${MIREVAN_TRANSCODER_SIZE}")
    set(sha256 "${MIREVAN_TRANSCODER_SHA256}")
    if(size STREQUAL "" OR sha256 STREQUAL "")
        set(source "${MIREVAN_TRANSCODER_SOURCE}")
        if(source STREQUAL "")
            find_program(_mirevan_ffmpeg ffmpeg)
            set(source "${_mirevan_ffmpeg}")
        endif()
        if(source STREQUAL "" OR source MATCHES "-NOTFOUND$" OR NOT EXISTS "${source}")
            message(FATAL_ERROR "MIREVAN_TRANSCODER_SOURCE (\"${source}\") names no file, and MIREVAN_TRANSCODER_SIZE "
                "and MIREVAN_TRANSCODER_SHA256 are not given: install ffmpeg or give the values.")
        endif()
        file(REAL_PATH "${source}" source)
        set(MIREVAN_TRANSCODER_SOURCE_VALUE "${source}" PARENT_SCOPE)
        if(size STREQUAL "")
            file(SIZE "${source}" size)
        endif()
        if(sha256 STREQUAL "")
            file(SHA256 "${source}" sha256)
        endif()
        if(NOT CMAKE_SCRIPT_MODE_FILE)
            set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
        endif()
    endif()
    if(NOT size MATCHES "^[1-9][0-9]*$")
        message(FATAL_ERROR "MIREVAN_TRANSCODER_SIZE must be a positive number of bytes; it is \"${size}\".")
    endif()
    if(NOT sha256 MATCHES "^[0-9A-Fa-f]+$")
        message(FATAL_ERROR "MIREVAN_TRANSCODER_SHA256 must be 64 hexadecimal digits; it is \"${sha256}\".")
    endif()
    string(LENGTH "${sha256}" length)
    if(NOT length EQUAL 64)
        message(FATAL_ERROR "MIREVAN_TRANSCODER_SHA256 must be 64 hexadecimal digits; it has ${length}.")
    endif()
    string(TOLOWER "${sha256}" sha256)

    set(MIREVAN_TRANSCODER_SIZE_VALUE "${size}" PARENT_SCOPE)
    set(MIREVAN_TRANSCODER_SHA256_VALUE "${sha256}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    mirevan_check_shop_profile()
    message(STATUS "Shop profile accepted (transcoder ${MIREVAN_TRANSCODER_SIZE_VALUE} bytes, ${MIREVAN_TRANSCODER_SHA256_VALUE})")
endif()
