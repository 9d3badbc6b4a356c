# The 32-bit DLL, the file the client loads, checked statically: one row per property,
# each a check of tests/windows/check_dll.sh on the built file.
set(VARN_DLL_CHECKS
  file_name         # zup-be-pex-player-preferences.dll
  pe32              # optional header magic 010b: a PE32 file, not PE32+
  machine_i386      # built for 32-bit x86
  one_export        # exactly one export, load_pex_player_preferences, undecorated
  system_imports    # imports only KERNEL32.dll, msvcrt.dll, bcrypt.dll and ADVAPI32.dll
  tracing_imported  # event tracing imported from ADVAPI32.dll, not loaded at run time
)
foreach(check ${VARN_DLL_CHECKS})
  add_test(NAME win32_dll_${check}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_dll.sh ${check} $<TARGET_FILE:plugin>)
endforeach()
