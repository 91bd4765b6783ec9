# Unity builds: the sources of a library that share a folder compile as one
# translation unit, and the test sources in the groups tests/CMakeLists.txt
# names, so that the headers they share are compiled once a group instead
# of once a file; the suite's three builds take half as long. The files of
# one group then must not define the same name in their anonymous
# namespaces: a file that does is left out of its group with
# SKIP_UNITY_BUILD_INCLUSION (next to its target) and compiles on its own.
# -DPELLORIN_UNITY=OFF compiles every file on its own.
option(PELLORIN_UNITY "Compile the sources in unity groups" ON)

function(pellorin_unity_by_folder target)
  if(NOT PELLORIN_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    get_filename_component(folder "${source}" DIRECTORY)
    string(MAKE_C_IDENTIFIER "${target}_${folder}" group)
    set_source_files_properties("${source}" PROPERTIES UNITY_GROUP "${group}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
