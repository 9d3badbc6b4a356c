# The test programs of the x86-64 Windows build run under wine64, in a prefix of the
# build tree. A wineserver kept running across the programs: started cold for each one,
# some runs lost their exit code (a failing program returned 0).
set(VARN_WINE_ENV WINEDEBUG=-all WINEPREFIX=${CMAKE_BINARY_DIR}/wine)
# The server and wine's own services outlive this step: their output goes elsewhere, or
# ctest would wait for them to close it.
add_test(NAME wine_start
  COMMAND sh -c "env ${VARN_WINE_ENV} /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 && env ${VARN_WINE_ENV} ${VARN_WINE} wineboot --init </dev/null >${CMAKE_BINARY_DIR}/wine-start.log 2>&1")
set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 120)
# Ends this prefix's server; its status says nothing of the tests (it is not zero when the
# server was already gone).
add_test(NAME wine_stop COMMAND sh -c "env ${VARN_WINE_ENV} /usr/lib/wine/wineserver -k; exit 0")
set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)

foreach(program diagnostics_tests boundary_tests frame_tests binding_tests preferences_tests
                encodings_tests remoting_tests dispatch_tests service_tests)
  set_tests_properties(${program} PROPERTIES FIXTURES_REQUIRED wine)
endforeach()

# The exit status of a Windows program reaches ctest through wine: a program exiting
# with 3 is seen exiting with 3, so a failing test program cannot pass for a good one.
add_test(NAME wine_keeps_exit_codes
  COMMAND sh -c "env ${VARN_WINE_ENV} ${VARN_WINE} cmd /c exit 3; test $? -eq 3")
set_tests_properties(wine_keeps_exit_codes PROPERTIES FIXTURES_REQUIRED wine)

# The 64-bit twin takes its system libraries as the 32-bit DLL does (check_dll.sh, with
# the 64-bit objdump).
foreach(check system_imports tracing_imported)
  add_test(NAME win64_dll_${check}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_dll.sh ${check} $<TARGET_FILE:plugin>
            x86_64-w64-mingw32-objdump)
endforeach()

# The DLL loaded and unloaded a hundred times (threads allocating through it, a digest):
# the process's handles and heaps come back level.
varn_test(dll_unload_tests
  SOURCES windows/DllUnloadTest.cpp
  LIBS varn_host)
add_dependencies(dll_unload_tests plugin)
target_compile_definitions(dll_unload_tests PRIVATE VARN_PLUGIN_PATH="$<TARGET_FILE:plugin>")
set_tests_properties(dll_unload_tests PROPERTIES FIXTURES_REQUIRED wine)
