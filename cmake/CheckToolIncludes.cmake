# CheckToolIncludes.cmake - refuses a file of tools/ that includes a layer of src/: the
# tools speak to a plug-in as the client's core does, through src/abi alone, which their
# include path holds as "abi/". Run by the build (cmake -P) with TOOLS_DIR and STAMP set,
# whenever a file of tools/ changes.
set(layers diagnostics binding encodings remoting frame preferences)
list(JOIN layers "|" alternatives)
file(GLOB_RECURSE sources ${TOOLS_DIR}/*.cpp ${TOOLS_DIR}/*.h)
set(refused "")
foreach(source ${sources})
  file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${lines})
    # A layer's folder, or src/ reached by a path of its own.
    if(line MATCHES "[\"</](${alternatives})/" OR line MATCHES "[\"</]src/")
      string(APPEND refused "\n  ${source}: ${line}")
    endif()
  endforeach()
endforeach()
if(refused)
  message(FATAL_ERROR "tools/ includes nothing of src/ but abi/:${refused}")
endif()
file(TOUCH ${STAMP})
