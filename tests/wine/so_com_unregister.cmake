# Unregisters MV_Changer.dll with regsvr32 /u and checks that the ProgID and
# the CLSID are gone from the prefix's registry.
#   cmake -DWINE=<wine64> -DDLL=<windows path of MV_Changer.dll> -P so_com_unregister.cmake
execute_process(COMMAND ${WINE} regsvr32 /s /u ${DLL} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "regsvr32 /u ${DLL} failed: ${result}")
endif()
foreach(key "HKCR\\MVChanger.MintVaultSO" "HKCR\\CLSID\\{E9C00F66-5F2D-419F-9F4F-59D05B4DA45C}")
  execute_process(COMMAND ${WINE} reg query ${key} RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(result EQUAL 0)
    message(FATAL_ERROR "${key} is still in the registry after regsvr32 /u")
  endif()
endforeach()
message(STATUS "unregistered: the ProgID and the CLSID are gone")
