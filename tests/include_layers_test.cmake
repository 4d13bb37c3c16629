# Cases of cmake/check_layers.cmake: each writes one file into a small module "m" whose layers
# are lo then hi (or into a module "user" that may reach m through m/top.h only), runs the check
# on it, and compares the verdict: "ok", or a piece of the error it must print.
#
#   cmake -DCHECK=<check_layers.cmake> -DWORK=<scratch folder> -P include_layers_test.cmake

cmake_policy(VERSION 3.25)

# what the case shows | [user:]file | its include line | verdict
set(cases
  "own folder|lo/a.cpp|#include \"m/lo/b.h\"|ok"
  "a folder listed before|hi/a.cpp|#include \"m/lo/b.h\"|ok"
  "top level over every folder|top.cpp|#include \"m/hi/b.h\"|ok"
  "another module is no layer|lo/a.cpp|#include \"core/x/y.h\"|ok"
  "a folder listed after|lo/a.cpp|#include \"m/hi/b.h\"|reaches up from lo/ to hi/"
  "the top level from a folder|hi/a.cpp|#include \"m/top.h\"|reaches up from hi/ to the top level"
  "a spaced directive|lo/a.h|  #  include \"m/hi/b.h\"|reaches up from lo/ to hi/"
  "a file deeper in a folder|lo/deep/a.cpp|#include \"m/hi/b.h\"|reaches up from lo/ to hi/"
  "a folder left out of the layers|odd/a.cpp|#include \"m/lo/b.h\"|the folder odd/ is not among the layers of m"
  "an include of such a folder|hi/a.cpp|#include \"m/odd/b.h\"|from a folder that is not a layer of m"
  "a public header from outside|user:x.cpp|#include \"m/top.h\"|ok"
  "an inner header from outside|user:x.cpp|#include \"m/lo/b.h\"|which is not among the public headers of m"
)

set(failed "")
set(n 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 what)
  list(GET parts 1 file)
  list(GET parts 2 line)
  list(GET parts 3 verdict)
  math(EXPR n "${n} + 1")
  set(root ${WORK}/case${n})
  file(REMOVE_RECURSE ${root})
  if(file MATCHES "^user:(.*)")
    set(module user)
    set(file ${CMAKE_MATCH_1})
    set(args -DLAYERS= -DPUBLIC=m/top.h)
  else()
    set(module m)
    set(args -DLAYERS=lo,hi -DPUBLIC=)
  endif()
  file(WRITE ${root}/${module}/${file} "// ${what}\n${line}\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DMODULE=${module} -DDIR=${root}/${module} ${args}
            -DSTAMP=${root}/stamp -P ${CHECK}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(verdict STREQUAL "ok")
    if(NOT rc EQUAL 0 OR NOT EXISTS ${root}/stamp)
      list(APPEND failed "${what}: refused\n${err}")
    endif()
  else()
    string(FIND "${err}" "${verdict}" at)
    if(rc EQUAL 0 OR EXISTS ${root}/stamp)
      list(APPEND failed "${what}: passed")
    elseif(at EQUAL -1)
      list(APPEND failed "${what}: refused without \"${verdict}\"\n${err}")
    endif()
  endif()
endforeach()

if(failed)
  list(JOIN failed "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "${n} cases as expected")
