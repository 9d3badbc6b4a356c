# CheckToolIncludes.cmake - refuses a file of tools/ that includes a layer of src/: the
# tools speak to a plug-in as the client's core does, through src/abi alone, which their
# include path holds as "abi/". It refuses too an include between tools/devcore's folders
# that does not run down their stack. Run by the build (cmake -P) with TOOLS_DIR and STAMP
# set, whenever a file of tools/ changes.
set(layers diagnostics binding encodings remoting frame preferences)
list(JOIN layers "|" alternatives)

# tools/devcore's folders, bottom up: a file includes from its own folder or from one of a
# lower rank, never from one beside it or above it; main.cpp, at the top, includes any.
# A new folder takes a rank here before it holds a file.
set(devcore_ranks core=1 documents=1 endpoints=2 description=3 api=4)
set(devcore_folders "")
foreach(entry ${devcore_ranks})
  string(REPLACE "=" ";" pair ${entry})
  list(GET pair 0 folder)
  list(GET pair 1 rank_${folder})
  list(APPEND devcore_folders ${folder})
endforeach()
list(JOIN devcore_folders "|" devcore_alternatives)

file(GLOB_RECURSE sources ${TOOLS_DIR}/*.cpp ${TOOLS_DIR}/*.h)
set(refused "")
set(refused_devcore "")
foreach(source ${sources})
  # The folder of a file of tools/devcore/<folder>/; none for any other file.
  set(folder "")
  file(RELATIVE_PATH relative ${TOOLS_DIR} ${source})
  if(relative MATCHES "^devcore/([^/]+)/")
    set(folder ${CMAKE_MATCH_1})
    if(NOT DEFINED rank_${folder})
      string(APPEND refused_devcore "\n  ${source}: its folder has no rank")
      set(folder "")
    endif()
  endif()
  file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${lines})
    # A layer's folder, or src/ reached by a path of its own.
    if(line MATCHES "[\"</](${alternatives})/" OR line MATCHES "[\"</]src/")
      string(APPEND refused "\n  ${source}: ${line}")
    endif()
    if(folder AND line MATCHES "[\"<](${devcore_alternatives})/")
      set(included ${CMAKE_MATCH_1})
      if(NOT included STREQUAL folder AND NOT rank_${included} LESS rank_${folder})
        string(APPEND refused_devcore "\n  ${source}: ${line}")
      endif()
    endif()
  endforeach()
endforeach()
if(refused)
  message(FATAL_ERROR "tools/ includes nothing of src/ but abi/:${refused}")
endif()
if(refused_devcore)
  message(FATAL_ERROR "a folder of tools/devcore includes only its own files and those of lower folders "
                      "(cmake/CheckToolIncludes.cmake ranks them):${refused_devcore}")
endif()
file(TOUCH ${STAMP})
