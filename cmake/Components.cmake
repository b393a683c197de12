# nd_component(<name> GLOBS <patterns...> [EXCLUDE <regex>] [DEPS <targets...>])
# One object library per component; the core static library and the shared
# library are assembled from these objects (app/CMakeLists.txt).
function(nd_component name)
  cmake_parse_arguments(C "" "EXCLUDE" "GLOBS;DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${C_GLOBS})
  if(C_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${C_EXCLUDE}")
  endif()
  if(NOT srcs)
    # nothing written yet: an empty interface keeps the dependants building
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
    if(C_DEPS)
      target_link_libraries(${name} INTERFACE ${C_DEPS})
    endif()
    return()
  endif()
  add_library(${name} OBJECT ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(${name} PRIVATE
    NATDETECT_SIGN_KEY_DEFAULT="${NATDETECT_SIGN_KEY}"
    NATDETECT_ADDR_URL_DEFAULT="${NATDETECT_ADDR_URL}"
    NATDETECT_CONNECT_URL_DEFAULT="${NATDETECT_CONNECT_URL}"
    NATDETECT_STUN_SERVER_DEFAULT="${NATDETECT_STUN_SERVER}"
    NATDETECT_STUN_FALLBACK_DEFAULT="${NATDETECT_STUN_FALLBACK}"
    NATDETECT_STUN_FALLBACK_IP_DEFAULT="${NATDETECT_STUN_FALLBACK_IP}")
  if(C_DEPS)
    target_link_libraries(${name} PUBLIC ${C_DEPS})
  endif()
  nd_warnings(${name})
endfunction()
