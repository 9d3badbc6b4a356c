# The test programs of the Windows builds run under wine (the 32-bit ones under the
# layout of scripts/setup), in a prefix of the build tree. A wineserver kept running
# across the programs: started cold for each one, some runs lost their exit code (a
# failing program returned 0).
# One string, as the shell commands below take it (a list would reach them joined by
# ";", which ends the env command there).
set(VARN_WINE_ENV "WINEDEBUG=-all WINEPREFIX=${CMAKE_BINARY_DIR}/wine")
# The server and wine's own services outlive this step: their output goes elsewhere, or
# ctest would wait for them to close it. The server starts only in a prefix folder that
# exists; one still running from an earlier run (its -p then fails) serves as well.
add_test(NAME wine_start
  COMMAND sh -c "mkdir -p ${CMAKE_BINARY_DIR}/wine && { env ${VARN_WINE_ENV} ${VARN_WINESERVER} -p </dev/null >/dev/null 2>&1 || true; } && env ${VARN_WINE_ENV} ${VARN_WINE} wineboot --init </dev/null >${CMAKE_BINARY_DIR}/wine-start.log 2>&1")
# A new 32-bit prefix takes some 30 s under qemu-i386 on an idle machine.
set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
# Ends this prefix's server; its status says nothing of the tests (it is not zero when the
# server was already gone).
add_test(NAME wine_stop COMMAND sh -c "env ${VARN_WINE_ENV} ${VARN_WINESERVER} -k; exit 0")
set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)

foreach(program diagnostics_tests boundary_tests frame_tests binding_tests preferences_tests
                encodings_tests remoting_tests dispatch_tests service_tests)
  set_tests_properties(${program} PROPERTIES FIXTURES_REQUIRED wine)
endforeach()
foreach(case ${VARN_PEAK_TESTS})
  set_tests_properties(service_peak_tests_${case} PROPERTIES FIXTURES_REQUIRED wine)
endforeach()

# The exit status of a Windows program reaches ctest through wine: a program exiting
# with 3 is seen exiting with 3, so a failing test program cannot pass for a good one.
add_test(NAME wine_keeps_exit_codes
  COMMAND sh -c "env ${VARN_WINE_ENV} ${VARN_WINE} cmd /c exit 3; test $? -eq 3")
set_tests_properties(wine_keeps_exit_codes PROPERTIES FIXTURES_REQUIRED wine)

# The same through a program of this build itself (PE32 in the 32-bit one, whose cmd is
# wine's 64-bit one): its exit code, and abort()'s 3, arrive unchanged. The program
# says it ran before it ends: once, on a loaded machine, wine ended in 10 ms without
# starting it and with another status, which says nothing of the status path. Such a
# run (no line from the program) is tried again, twice at most; a run of the program
# whose status differs fails at once.
add_executable(exit_with windows/ExitWith.cpp)
foreach(row "1:1" "3:3" "255:255" "abort:3")
  string(REPLACE ":" ";" row ${row})
  list(GET row 0 argument)
  list(GET row 1 status)
  add_test(NAME wine_keeps_exit_codes_${argument}
    COMMAND sh -c "for run in 1 2 3; do out=$(env ${VARN_WINE_ENV} ${VARN_WINE} '$<TARGET_FILE:exit_with>' ${argument}); status=$?; case \"$out\" in *'exit_with ran'*) echo \"status $status\"; test $status -eq ${status}; exit $?;; esac; echo \"run $run: the program did not start (wine ended with $status)\"; done; exit 1")
  set_tests_properties(wine_keeps_exit_codes_${argument} PROPERTIES FIXTURES_REQUIRED wine)
endforeach()

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # The tests whose threads race, ten times in a row, a process each (their counters are
  # the process's, so not --gtest_repeat): on the emulated CPU of the 32-bit build, with
  # the 32-bit runtime's locks and thread exits, an interleaving that goes wrong once in
  # a few runs shows here.
  foreach(row
      "diagnostics_tests|Platform.ThreadExitSlotReleasesWhenTheThreadEnds:MemoryCounters.BlocksOutliveTheirThreads:MemoryCounters.TwoThreads"
      "frame_tests|PluginLogTarget.DestroyedWhileAnotherThreadLogs:ResourceEventsTest.ConcurrentDeliveries"
      "dispatch_tests|DispatcherTest.ConcurrentDispatch"
      "service_tests|ServiceTest.ConcurrentFetches")
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 program)
    list(GET row 1 filter)
    add_test(NAME ${program}_concurrent_ten_times
      COMMAND sh -c "for run in 1 2 3 4 5 6 7 8 9 10; do env ${VARN_WINE_ENV} ${VARN_WINE} '$<TARGET_FILE:${program}>' --gtest_filter=${filter} --gtest_brief=1 || { status=$?; echo \"run $run failed (wine ended with $status)\"; exit 1; }; done")
    set_tests_properties(${program}_concurrent_ten_times PROPERTIES FIXTURES_REQUIRED wine)
  endforeach()
else()
  # The 64-bit twin takes its system libraries as the 32-bit DLL does (check_dll.sh, with
  # the 64-bit objdump).
  foreach(check system_imports tracing_imported)
    add_test(NAME win64_dll_${check}
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_dll.sh ${check} $<TARGET_FILE:plugin>
              x86_64-w64-mingw32-objdump)
  endforeach()
endif()

# The DLL loaded and unloaded a hundred times (threads allocating through it, a digest):
# the process's handles, heaps and TLS slots come back level. The 32-bit DLL's start-up
# registers the unwinder's tables without a record of the loading thread
# (src/diagnostics/FrameTablesWin32.cpp); before, each of its loads kept one.
varn_test(dll_unload_tests
  SOURCES windows/DllUnloadTest.cpp
  LIBS varn_host)
add_dependencies(dll_unload_tests plugin)
target_compile_definitions(dll_unload_tests PRIVATE VARN_PLUGIN_PATH="$<TARGET_FILE:plugin>")
set_tests_properties(dll_unload_tests PROPERTIES FIXTURES_REQUIRED wine)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # The release's zip as a Windows developer gets it (check_release.sh): its files and
  # their hashes, the stripped DLL and its debug link, the static checks, and the DLL
  # loaded through the test host, its version resource read.
  add_executable(release_check windows/ReleaseCheck.cpp)
  target_link_libraries(release_check PRIVATE varn_host version)
  add_test(NAME release_zip
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_release.sh ${VARN_RELEASE_ZIP}
            $<TARGET_FILE:release_check> ${VARN_RELEASE_VERSION} ${VARN_PLUGIN_API_VERSION}
            env WINEDEBUG=-all WINEPREFIX=${CMAKE_BINARY_DIR}/wine ${VARN_WINE})
  set_tests_properties(release_zip PROPERTIES FIXTURES_REQUIRED wine)
  # The release made twice from one commit is the same zip, byte for byte
  # (check_release_repeatable.sh), the second time after a source of the DLL is touched,
  # and names none of the folders of this build. It builds in this tree and rewrites the
  # DLL that the other tests load: it runs alone.
  add_test(NAME release_zip_repeatable
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_release_repeatable.sh ${CMAKE_BINARY_DIR}
            ${VARN_RELEASE_ZIP} ${PROJECT_SOURCE_DIR}/src/preferences/Export.cpp
            ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${VARN_YAML_PREFIX})
  set_tests_properties(release_zip_repeatable PROPERTIES RUN_SERIAL TRUE TIMEOUT 600)
endif()
