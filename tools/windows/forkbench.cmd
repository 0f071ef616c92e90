@echo off
rem forkbench on a Windows machine: runs every program of this package once
rem a pass, each pass in an order of its own, each from run_measured.exe (a
rem job object, its time, its CPU time and memory, what else the machine did
rem meanwhile), and keeps each run's files, each written whole as the run ends. Run it again and it
rem goes on where it stopped; run it with more passes than it began with and
rem it adds them. Its one argument: the number of passes (8).
rem
rem The launcher does the work, so that this folder's name is read only as
rem %~dp0, quoted, with delayed expansion off: a name holding ! % & or ^ is
rem taken as it is, never run.
setlocal EnableExtensions DisableDelayedExpansion
if "%~1"=="/?" (
    echo forkbench.cmd [PASSES]: runs every program of this package PASSES times ^(8 if not given^),
    echo each pass in an order of its own, and keeps each run in the folder "results". Run it again
    echo to go on where it stopped, with more passes to add passes, or delete "results" to start over.
    exit /b 0
)
"%~dp0run_measured.exe" script "%~dp0." "%~1"
if errorlevel 2 (
    call :done 2
    exit /b 2
)
rem Whatever ended the runs (the launcher killed included), the last line
rem says what is made.
"%~dp0run_measured.exe" status "%~dp0."
if errorlevel 1 (
    call :done 1
    exit /b 1
)
call :done 0
exit /b 0

rem Started by a double-click, the window would close before its last lines
rem are read: then it waits for a key.
:done
setlocal EnableDelayedExpansion
set "LINE=!CMDCMDLINE!"
if defined FORKBENCH_NO_PAUSE exit /b %1
if not defined LINE exit /b %1
if not "!LINE:%~nx0=!"=="!LINE!" pause
exit /b %1
