# The sources stand in floors, lowest first; a source includes headers of
# its own floor and of those below it only, so that no floor depends on one
# above it. Fails naming each file that includes a higher floor (or a folder
# that is no floor), with the include.
#
#   cmake -DSOURCE_DIR=<the src directory> -P include_floors.cmake
set(FLOORS base platform screen hostgame economy run)
list(JOIN FLOORS ", " order)

if(NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "SOURCE_DIR is no directory: '${SOURCE_DIR}'")
endif()

# The floor of a path below src/ is its first folder; -1 for none of FLOORS.
function(floor_rank path out_floor out_rank)
  string(REGEX MATCH "^[^/]+" floor "${path}")
  list(FIND FLOORS "${floor}" rank)
  set(${out_floor} "${floor}" PARENT_SCOPE)
  set(${out_rank} ${rank} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
set(faults "")
set(checked 0)
foreach(source IN LISTS sources)
  floor_rank("${source}" floor rank)
  if(rank LESS 0)
    list(APPEND faults "src/${source}: in no floor (floors: ${order})")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
    if(NOT included MATCHES "/")
      set(included "${floor}/${included}")  # beside the source
    endif()
    floor_rank("${included}" included_floor included_rank)
    if(included_rank LESS 0)
      list(APPEND faults "src/${source}: includes \"${included}\", of no floor")
    elseif(included_rank GREATER rank)
      list(APPEND faults "src/${source}: includes \"${included}\" (${included_floor} is above ${floor})")
    endif()
    math(EXPR checked "${checked} + 1")
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no include found under ${SOURCE_DIR}")
endif()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "includes out of the floors' order (floors from the lowest: ${order}):\n  ${text}")
endif()
message(STATUS "${checked} includes, none up a floor")
