@echo off
setlocal
rem Quorvane with a simulated module: the simulator in a window of its own, its
rem drive on a fixed loopback port, and the dialog told where to find it. The
rem simulator serves only clients with the secret it keeps in
rem %LOCALAPPDATA%\Quorvane\sim-47190.secret, which the dialog reads by itself.
rem In the dialog pick Usb, then Connect. Closing the dialog ends the simulator
rem too; while it runs, "quorvane-sim ctl --tcp 47191 help" lists what it can
rem be told.
start "Quorvane simulator" /min "%~dp0quorvane-sim.exe" --usb-tcp 47190 --ctl-tcp 47191
set QUORVANE_VIRTUAL_USB=tcp:127.0.0.1:47190
echo The demo runs until the Quorvane dialog closes.
start "" /wait "%~dp0quorvane.exe"
rem A clean stop, not a kill: the simulator removes its secret files itself.
"%~dp0quorvane-sim.exe" ctl --tcp 47191 quit >nul 2>&1
