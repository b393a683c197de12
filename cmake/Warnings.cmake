# Warnings for the project's own targets: nd_warnings(<target>)
include(CheckCXXCompilerFlag)
# gcc warns of a local that hides another local; clang's nearest is
# -Wshadow-uncaptured-local (it does not know -Wshadow=local)
check_cxx_compiler_flag(-Wshadow=local ND_HAS_WSHADOW_LOCAL)
if(ND_HAS_WSHADOW_LOCAL)
  set(ND_SHADOW_WARNING -Wshadow=local)
else()
  set(ND_SHADOW_WARNING -Wshadow-uncaptured-local)
endif()

function(nd_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wformat=2 ${ND_SHADOW_WARNING})
  if(NATDETECT_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(NATDETECT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# The fuzz build: every target carries libFuzzer's coverage instrumentation and
# the sanitizers, so the fuzzer sees the branches of the code it drives, not
# just those of the entry file. The fuzz targets themselves link libFuzzer
# (nd_fuzz in tests/CMakeLists.txt).
if(NATDETECT_LIBFUZZER)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "NATDETECT_LIBFUZZER needs clang: -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
