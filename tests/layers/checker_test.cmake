# Runs cmake/CheckLayers.cmake on small source trees, each the clean tree
# below plus one file (or one changed arrow), and compares its verdict.
#
#   cmake -DCHECKER=<CheckLayers.cmake> -DWORK=<scratch dir> -P checker_test.cmake

cmake_minimum_required(VERSION 3.25)

# util <- pg (links libpq) <- checks <- cli
set(clean_table [[
set(LAYERS util pg checks cli)
set(USES_pg util)
set(LIBS_pg PkgConfig::LIBPQ)
set(USES_checks util pg)
set(USES_cli util checks)
]])
set(clean_files
  "util/text.h|#pragma once"
  "pg/conn.h|#pragma once"
  "pg/conn.cpp|#include <libpq-fe.h>\n#include \"pg/conn.h\"\n#include \"util/text.h\""
  "checks/check.h|#pragma once\n#include \"pg/conn.h\""
  "checks/check.cpp|#include \"checks/check.h\"\n#include \"util/text.h\""
  "cli/run.h|#pragma once"
  "cli/run.cpp|#include \"run.h\"\n#include \"checks/check.h\"\n#include \"util/text.h\"")

set(failures 0)

# expect(NAME [FILE path TEXT text] [TABLE extra-lines] VERDICT "ok" | regex)
function(expect name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FILE;TEXT;TABLE;VERDICT" "")
  set(root ${WORK}/${name})
  file(REMOVE_RECURSE ${root})
  foreach(entry IN LISTS clean_files)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 path)
    list(GET parts 1 text)
    file(WRITE ${root}/src/${path} "${text}\n")
  endforeach()
  if(arg_FILE)
    file(WRITE ${root}/src/${arg_FILE} "${arg_TEXT}\n")
  endif()
  file(WRITE ${root}/layers.cmake "${clean_table}${arg_TABLE}\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${root}/src -DLAYER_TABLE=${root}/layers.cmake
            -P ${CHECKER}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(arg_VERDICT STREQUAL "ok")
    if(status EQUAL 0)
      return()
    endif()
  elseif(NOT status EQUAL 0 AND out MATCHES "${arg_VERDICT}")
    return()
  endif()
  message(NOTICE "FAIL ${name}: want ${arg_VERDICT}, got status ${status}:\n${out}")
  math(EXPR n "${failures} + 1")
  set(failures ${n} PARENT_SCOPE)
endfunction()

expect(clean VERDICT ok)
expect(commented_include FILE checks/note.cpp TEXT "// #include \"cli/run.h\"" VERDICT ok)
expect(checks_includes_cli FILE checks/bad.cpp TEXT "#include \"cli/run.h\""
       VERDICT "checks/bad.cpp: includes cli/run.h, but checks/CMakeLists.txt does not declare cli")
expect(upward_by_relative_path FILE checks/bad.h TEXT "  #  include \"../cli/run.h\""
       VERDICT "checks/bad.h: includes ../cli/run.h, but checks/CMakeLists.txt does not declare cli")
expect(libpq_outside_pg FILE checks/bad.cpp TEXT "#include <libpq-fe.h>"
       VERDICT "checks/bad.cpp: includes libpq-fe.h, but checks/CMakeLists.txt does not declare PkgConfig::LIBPQ")
expect(libpq_by_prefixed_path FILE util/bad.h TEXT "#include \"postgresql/libpq-fe.h\""
       VERDICT "util/bad.h: includes postgresql/libpq-fe.h, but util/CMakeLists.txt does not declare PkgConfig::LIBPQ")
expect(arrow_without_include TABLE "list(APPEND USES_cli pg)"
       VERDICT "cli/CMakeLists.txt declares pg, but no file of cli includes it")
expect(library_without_include TABLE "set(LIBS_checks nlohmann_json::nlohmann_json)"
       VERDICT "checks/CMakeLists.txt declares nlohmann_json::nlohmann_json, but no file of checks includes it")

if(failures)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
