@echo off
rem Installs the MintVault OPOS service object on a till: registers the
rem 32-bit MV_Changer.dll with the 32-bit regsvr32 and adds the OPOS device
rem entry to the 32-bit registry view.  Run it as an administrator from the
rem folder that holds MV_Changer.dll and MVChanger.reg.  mvlogics.dll goes
rem into the POS program's folder (or a folder on the PATH), where
rem MV_Changer.dll's LoadLibrary finds it.
setlocal
set "HERE=%~dp0"
rem On 64-bit Windows the 32-bit tools live in SysWOW64.
set "REGSVR32=%SystemRoot%\System32\regsvr32.exe"
set "VIEW="
if exist "%SystemRoot%\SysWOW64\regsvr32.exe" (
    set "REGSVR32=%SystemRoot%\SysWOW64\regsvr32.exe"
    set "VIEW=/reg:32"
)
if not exist "%HERE%MV_Changer.dll" (
    echo MV_Changer.dll is not in "%HERE%"
    exit /b 1
)
"%REGSVR32%" /s "%HERE%MV_Changer.dll"
if errorlevel 1 (
    echo Registering MV_Changer.dll failed: run this as an administrator.
    exit /b 1
)
reg import "%HERE%MVChanger.reg" %VIEW%
if errorlevel 1 (
    echo Adding the OPOS device entry failed: run this as an administrator.
    exit /b 1
)
echo mvlogics.dll belongs in the POS program's folder or in a folder on the PATH.
echo MintVault OPOS service object installed (device name MVChanger.MintVaultSO).
exit /b 0
