# Checks the includes of one module's files: the order of its layer folders, and the public
# headers of the modules it uses. The build runs it before compiling the module (see LAYERS and
# PUBLIC in modules.cmake).
#
#   cmake -DMODULE=<name> -DDIR=<its folder> [-DLAYERS=<folder>,...] [-DPUBLIC=<module/header>,...]
#         [-DSTAMP=<file>] -P check_layers.cmake
#
# LAYERS: a file under <DIR>/<folder>/ may include "<MODULE>/<other>/..." only when <other> is
# listed no later than <folder>; a file at the top of DIR sits above every layer, so no layer
# includes it. Every folder of DIR must be listed.
# PUBLIC: includes of a module named there must name one of its listed headers.
# STAMP is touched when every include passes.

cmake_policy(VERSION 3.25)

string(REPLACE "," ";" layers "${LAYERS}")
string(REPLACE "," ";" public "${PUBLIC}")
set(guarded "")
foreach(header IN LISTS public)
  string(REGEX REPLACE "/.*" "" owner "${header}")
  list(APPEND guarded ${owner})
endforeach()
list(LENGTH layers top)

# The rank of a path below the module: its layer's place in LAYERS, `top` for a top-level file,
# -1 for a folder not listed.
function(rank_of path out)
  if(path MATCHES "^([^/]+)/")
    list(FIND layers "${CMAKE_MATCH_1}" r)
  else()
    set(r ${top})
  endif()
  set(${out} ${r} PARENT_SCOPE)
endfunction()

function(layer_name rank out)
  if(rank EQUAL top)
    set(${out} "the top level" PARENT_SCOPE)
  else()
    list(GET layers ${rank} n)
    set(${out} "${n}/" PARENT_SCOPE)
  endif()
endfunction()

set(errors "")
file(GLOB_RECURSE files RELATIVE ${DIR} ${DIR}/*.h ${DIR}/*.cpp)
list(SORT files)
foreach(file IN LISTS files)
  set(where "src/${MODULE}/${file}")
  if(layers)
    rank_of("${file}" own)
    if(own EQUAL -1)
      string(REGEX REPLACE "/.*" "" folder "${file}")
      list(APPEND errors "${where}: the folder ${folder}/ is not among the layers of ${MODULE} (LAYERS in CMakeLists.txt)")
      continue()
    endif()
  endif()
  file(STRINGS ${DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    string(REGEX REPLACE "/.*" "" owner "${header}")
    if(owner STREQUAL MODULE AND layers)
      string(REGEX MATCH "^[^/]+/(.*)" below "${header}")
      rank_of("${CMAKE_MATCH_1}" target)
      if(target EQUAL -1)
        list(APPEND errors "${where}: includes \"${header}\", from a folder that is not a layer of ${MODULE}")
      elseif(target GREATER own)
        layer_name(${own} from)
        layer_name(${target} to)
        list(APPEND errors "${where}: includes \"${header}\", which reaches up from ${from} to ${to}")
      endif()
    elseif(NOT owner STREQUAL MODULE AND owner IN_LIST guarded AND NOT header IN_LIST public)
      list(APPEND errors "${where}: includes \"${header}\", which is not among the public headers of ${owner}")
    endif()
  endforeach()
endforeach()

if(errors)
  list(JOIN errors "\n  " text)
  message(FATAL_ERROR "Includes out of order:\n  ${text}\n")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
