@echo off
rem Removes what install.cmd added: the OPOS device entry and the COM
rem registration of MV_Changer.dll.  Run it as an administrator from the
rem folder that holds MV_Changer.dll.
setlocal
set "HERE=%~dp0"
set "REGSVR32=%SystemRoot%\System32\regsvr32.exe"
set "VIEW="
if exist "%SystemRoot%\SysWOW64\regsvr32.exe" (
    set "REGSVR32=%SystemRoot%\SysWOW64\regsvr32.exe"
    set "VIEW=/reg:32"
)
reg delete "HKLM\SOFTWARE\OLEforRetail\ServiceOPOS\CashChanger\MVChanger.MintVaultSO" /f %VIEW% >nul 2>&1
"%REGSVR32%" /s /u "%HERE%MV_Changer.dll"
if errorlevel 1 (
    echo Unregistering MV_Changer.dll failed: run this as an administrator.
    exit /b 1
)
echo MintVault OPOS service object removed.
exit /b 0
