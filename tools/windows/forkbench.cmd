@echo off
rem forkbench on a Windows machine: runs every program of this package once
rem a pass, round-robin, each from run_measured.exe (a job object, its time,
rem its CPU time and memory, what else the machine did meanwhile), and keeps
rem each run's files, each written whole as the run ends. Run it again and it
rem goes on where it stopped; run it with more passes than it began with and
rem it adds them. Its one argument: the number of passes (8).
setlocal EnableExtensions EnableDelayedExpansion
set "HERE=%~dp0"
set "OUT=%HERE%results"
if "%~1"=="/?" (
    echo forkbench.cmd [PASSES]: runs every program of this package PASSES times ^(8 if not given^),
    echo round-robin, and keeps each run in the folder "results". Run it again to go on where it
    echo stopped, with more passes to add passes, or delete "results" to start over.
    exit /b 0
)
set "ASKED=%~1"
set "PASSES=%~1"
if "%PASSES%"=="" set "PASSES=8"
for /f "delims=0123456789" %%x in ("%PASSES%") do (
    echo forkbench: the one argument is the number of passes, a whole number such as 8, not "%PASSES%"
    exit /b 2
)
if %PASSES% LSS 1 (
    echo forkbench: the number of passes is at least 1
    exit /b 2
)
if not exist "%OUT%" mkdir "%OUT%"
if not exist "%OUT%" (
    echo forkbench: cannot make the folder %OUT%; unpack the package where you may write
    exit /b 1
)
if exist "%OUT%\plan.txt" (
    for /f "usebackq tokens=1,2 delims==" %%a in ("%OUT%\plan.txt") do if "%%a"=="passes" set "PLANNED=%%b"
    set "PASSES=!PLANNED!"
    set "MORE=no"
    if defined ASKED if !ASKED! GTR !PLANNED! set "MORE=yes"
    if "!MORE!"=="yes" (
        > "%OUT%\plan.tmp" echo passes=!ASKED!
        for /f "usebackq tokens=1,2 delims==" %%a in ("%OUT%\plan.txt") do if "%%a"=="program" >> "%OUT%\plan.tmp" echo program=%%b
        move /y "%OUT%\plan.tmp" "%OUT%\plan.txt" > nul
        set "PASSES=!ASKED!"
        echo forkbench: adding passes to the comparison in !OUT!: !PLANNED! made or planned, now !ASKED!
    ) else (
        echo forkbench: going on with the comparison in !OUT!, !PASSES! passes
    )
) else (
    > "%OUT%\plan.tmp" echo passes=%PASSES%
    for /f "usebackq" %%n in ("%HERE%programs.txt") do >> "%OUT%\plan.tmp" echo program=%%n
    copy /y "%HERE%deliverables.tsv" "%OUT%\deliverables.tsv" > nul
    copy /y "%HERE%build_info.json" "%OUT%\build_info.json" > nul
    move /y "%OUT%\plan.tmp" "%OUT%\plan.txt" > nul
)
if not exist "%OUT%\machine.txt" (
    "%HERE%run_measured.exe" describe "%OUT%\machine.txt"
    if errorlevel 1 exit /b 1
)
set "COUNT=0"
for /f "usebackq tokens=1 delims==" %%a in ("%OUT%\plan.txt") do if "%%a"=="program" set /a COUNT+=1
for /L %%p in (1,1,%PASSES%) do (
    if not exist "%OUT%\pass%%p" mkdir "%OUT%\pass%%p"
    set "PLACE=0"
    for /f "usebackq tokens=1,2 delims==" %%a in ("%OUT%\plan.txt") do if "%%a"=="program" (
        set /a PLACE+=1
        if not exist "%OUT%\pass%%p\%%b.report" (
            echo [pass %%p/%PASSES%, !PLACE!/!COUNT!] %%b
            "%HERE%run_measured.exe" run 600 "%HERE%programs\%%b.exe" "%OUT%\pass%%p\%%b"
            if errorlevel 1 (
                echo forkbench: the launcher failed; run this again to go on
                call :done 1
                exit /b 1
            )
            "%HERE%run_measured.exe" left "%OUT%" %PASSES% !COUNT!
        )
    )
)
echo forkbench: every run is made. Bring the folder back:
echo     %OUT%
echo and on the Linux machine: ./forkbench compare --import DIR
call :done 0
exit /b 0

rem Started by a double-click, the window would close before its last lines
rem are read: then it waits for a key.
:done
set "LINE=!CMDCMDLINE!"
if defined FORKBENCH_NO_PAUSE exit /b %1
if not defined LINE exit /b %1
if not "!LINE:%~nx0=!"=="!LINE!" pause
exit /b %1
