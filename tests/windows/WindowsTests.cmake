# The test programs of the x86-64 Windows build run under wine64, in a prefix of the
# build tree. A wineserver kept running across the programs: started cold for each one,
# some runs lost their exit code (a failing program returned 0).
set(VARN_WINE_ENV WINEDEBUG=-all WINEPREFIX=${CMAKE_BINARY_DIR}/wine)
add_test(NAME wine_start
  COMMAND sh -c "env ${VARN_WINE_ENV} /usr/lib/wine/wineserver -p && env ${VARN_WINE_ENV} ${VARN_WINE} wineboot --init")
set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 120)
add_test(NAME wine_stop COMMAND env ${VARN_WINE_ENV} /usr/lib/wine/wineserver -k)
set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)

foreach(program diagnostics_tests boundary_tests frame_tests binding_tests preferences_tests
                encodings_tests remoting_tests dispatch_tests service_tests)
  set_tests_properties(${program} PROPERTIES FIXTURES_REQUIRED wine)
endforeach()
