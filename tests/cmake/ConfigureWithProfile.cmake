# Configures the project in WORK_DIR with a complete shop profile, checks the generated header,
# then configures again with a malformed goods id and expects that to fail naming the variable.

set(profile
    -DMIREVAN_SHOP_BASE_URL=https://shop.example.com
    -DMIREVAN_SHOP_APP_ID=appAbCdEf012345
    -DMIREVAN_TRANSCODER_URL=https://tools.example.com/M3U8
    -DMIREVAN_TRANSCODER_SIZE=123456
    -DMIREVAN_TRANSCODER_SHA256=ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789
    -DMIREVAN_TESTS=OFF)

file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/good" ${profile}
    "-DMIREVAN_GRADE_GOODS_IDS=${GOOD_IDS}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "A complete profile did not configure:\n${output}")
endif()

file(READ "${WORK_DIR}/good/src/generated/support/ShopProfile.h" header)
string(REPLACE ";" "\", \"" ids_in_header "${GOOD_IDS}")
foreach(expected
        "\"https://shop.example.com\""
        "\"appAbCdEf012345\""
        "{\"${ids_in_header}\"}"
        "\"https://tools.example.com/M3U8\""
        "123456u"
        "\"abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789\"")
    string(FIND "${header}" "${expected}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "ShopProfile.h lacks ${expected}:\n${header}")
    endif()
endforeach()

string(REPLACE "p_0123456789abc_AbCd1234" "p_0123456789abc_AbCd12_4" bad_ids "${GOOD_IDS}")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/bad" ${profile}
    "-DMIREVAN_GRADE_GOODS_IDS=${bad_ids}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0 OR NOT output MATCHES "MIREVAN_GRADE_GOODS_IDS: \"p_0123456789abc_AbCd12_4\" is not a goods id")
    message(FATAL_ERROR "A malformed goods id was not refused by name:\n${output}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
